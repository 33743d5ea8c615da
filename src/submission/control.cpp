#include "submission/control.hpp"

#include "transfer_commands/upload/registries.hpp"
#include "transfers/recorder.hpp"

namespace pmf::submission {

command::CmdError cancelled_error() {
  return command::CmdError(bridge::kCancelledCode, "the submission was cancelled — no render job was made");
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
