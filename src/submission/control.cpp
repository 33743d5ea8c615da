#include "submission/control.hpp"

#include "context/app_context.hpp"
#include "submission/submission_registry.hpp"
#include "transfer_commands/upload/boot_resume.hpp"
#include "transfer_commands/upload/registries.hpp"
#include "transfer_commands/upload/upload_commands.hpp"
#include "transfers/recorder.hpp"

namespace pmf::submission {

command::CmdError cancelled_error() {
  return command::CmdError(bridge::kCancelledCode, "the submission was cancelled — no render job was made");
}

namespace {

// The render job the signed-in account's submission of that id became.
std::optional<std::int64_t> made_job(const SubmissionRegistry& registry, const std::string& id) {
  const auto user = registry.signed_in_user();
  for (const auto& s : registry.snapshot())
    if (s.submission_id == id && s.job_id && s.state == SubmissionState::submitted &&
        (!s.owner_user_id || s.owner_user_id == user))
      return s.job_id;
  return std::nullopt;
}

void throw_if_made(const SubmissionRegistry& registry, const std::string& id) {
  const auto job = made_job(registry, id);
  if (!job) return;
  throw command::CmdError(
      command::Code::render_cancel_too_late,
      "this submission is already render job " + std::to_string(*job) + " — it can no longer be cancelled")
      .with_params(util::Json{{"detail", "made"}, {"job", *job}});
}

}  // namespace

void cancel_upload_or_submission(context::AppContext& ctx, const SubmissionRegistry& registry, const std::string& id) {
  // A run being taken up is the row's once it is registered.
  transfer_commands::upload::await_upload_take_up(ctx.upload_take_up_registering);
  // A job made is too late whether or not its run has left the list yet.
  throw_if_made(registry, id);
  transfer_commands::upload::upload_cancel(ctx.engine_owners, ctx.api.get(), ctx.running_uploads, id);
  // Nothing ran to stop: its run may have ended as a job meanwhile.
  throw_if_made(registry, id);
}

void pause_upload_or_submission(context::AppContext& ctx, SubmissionRegistry& registry, const std::string& id) {
  // A run being taken up is the row's once it is registered.
  transfer_commands::upload::await_upload_take_up(ctx.upload_take_up_registering);
  transfer_commands::upload::upload_pause(context::transfer_control(ctx), id);
  registry.set_submission_paused(id, true);
}

void resume_upload_or_submission(const std::shared_ptr<context::AppContext>& ctx, SubmissionRegistry& registry,
                                 const std::string& id) {
  // A run being taken up is the row's once it is registered.
  transfer_commands::upload::await_upload_take_up(ctx->upload_take_up_registering);
  transfer_commands::upload::upload_resume(
      context::transfer_control(*ctx), *ctx->pause_switches,
      [&ctx] { transfer_commands::upload::boot_resume_uploads(ctx, nullptr); }, id);
  registry.set_submission_paused(id, false);
}

SubmissionControl::SubmissionControl(ControlRegistries registries, std::string sid,
                                     const std::optional<std::string>& account_key, std::string label, bool held)
    : registries_(std::move(registries)), sid_(std::move(sid)) {
  if (account_key) transfers::remember_engine_owner(registries_.owners, sid_, *account_key);
  pause_.emplace(
      transport::PauseSwitchRegistry::acquire(registries_.switches, transport::TransferFamily::upload, sid_));
  if (held) pause_->sw()->set(true);
  entry_ = transfer_commands::upload::running_entry(std::stop_source(), {}, std::move(label));
  transfer_commands::upload::register_running_upload(registries_.runs, sid_, entry_);
  // Listed after the sign-out's stop went round: it stops by itself.
  if (registries_.signing_out.load()) {
    entry_->stopped_by_sign_out.store(true);
    entry_->cancel.request_stop();
  }
}

SubmissionControl::~SubmissionControl() {
  transfer_commands::upload::forget_running_upload(registries_.runs, registries_.channels, sid_);
  pause_.reset();
}

void SubmissionControl::set_keys(std::vector<std::string> keys) {
  // Read by the resume of uploads under the registry's lock.
  auto runs = registries_.runs.lock();
  entry_->keys = std::move(keys);
}

void SubmissionControl::check_not_cancelled() const {
  if (entry_->cancelled_by_user()) throw cancelled_error();
}

void SubmissionControl::pass_cancel_point() const {
  if (!entry_->pass_cancel_point()) throw cancelled_error();
}

}  // namespace pmf::submission
