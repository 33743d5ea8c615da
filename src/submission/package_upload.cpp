/*
 * Uploads the files of a package plan under the project's shared lease and turns the end of the
 * run into a plain return or an exception. The plan becomes file specs, the lease is joined, and
 * an orchestrator runs the specs while a heartbeat works beside it; the lease is dealt with before
 * any result is thrown. A guard covers exceptions thrown while the lease is held, and the ordinary
 * path gives the lease back itself. A failed run throws a CmdError, while one that merely stopped
 * short throws UploadUnfinished, whose recorded reason is later mapped to the condition to wait
 * for.
 */
#include "submission/package_upload.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "api/cmd.hpp"
#include "api/endpoints.hpp"
#include "api/errors.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "state/scene_folders.hpp"
#include "submission/control.hpp"
#include "submission/types.hpp"
#include "transfer_commands/upload/farm_seam.hpp"
#include "transfer_commands/upload/keys.hpp"
#include "transfer_commands/upload/upload_start.hpp"
#include "transport/upload/shared_lease.hpp"
#include "util/count_text.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace pmf::submission {

namespace up = transport::upload;
using Kind = up::UploadRunState::Kind;

namespace {

constexpr const char* kTransportLogTarget = "pmf_desktop_lib::transport::cmd";

using command::Code;

command::CmdError err(Code code, std::string message) { return command::CmdError(code, std::move(message)); }

// Whole seconds are shown as such: 5000 ms gives "5s", while 1500 ms stays "1500ms".
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

// Before any byte moves, so that the objects of a run cut short are marked
// too. Without a user id to scope them by, nothing is marked.
void record_scene_folders(const PackageUploadCtx& ctx, const std::vector<PlanEntry>& entries) {
  const auto& account = ctx.client.pinned_account_key();
  const auto owner = account ? api::parse_sub_user_id(*account) : std::nullopt;
  if (!owner) return;
  // A set, because many files share a top folder and each folder needs recording once.
  std::set<std::string> folders;
  for (const auto& e : entries)
    if (auto f = transfer_commands::upload::top_folder_key(ctx.project_prefix, e.key)) folders.insert(*f);
  // The marks only affect how folders are listed, so a failure is logged and the upload goes on.
  try {
    state::record_scene_folders(ctx.app.resume_store.pool(), *owner, folders);
  } catch (const std::exception& e) {
    log::warn(kLogTarget,
              "plugin submit: the scene folders could not be recorded — the cloud space lists them among "
              "the user's own",
              {log::display("error", util::error_chain_text(e))});
  }
}

// A run a sign-out stopped: the record shows what the farm keeps for the
// next run, not the bodies the stop cut on the wire.
void tell_bytes_held(const PackageUploadCtx& ctx, const std::vector<up::UploadFileSpec>& planned,
                     std::uint64_t total_bytes, const up::UploadRunResult& result) {
  transport::ProgressEvent held;
  held.bytes_completed = up::bytes_held(ctx.app.resume_store, planned, result);
  held.total_bytes = total_bytes;
  held.total_files = static_cast<std::uint32_t>(planned.size());
  // Adds 1 for each file whose outcome is complete and 0 for the others.
  for (const auto& [_, out] : result.outcomes) held.files_completed += out.kind == up::FileOutcome::Kind::complete;
  held.eta_seconds = -1;
  held.finished = true;
  held.outcome = transport::UploadOutcome::failed;
  ctx.progress(held);
}

// A run that ended unconfirmed and alone on the lease gives it back at once.
void give_back_early(const PackageUploadCtx& ctx, const up::SharedLeaseHolder& holder) {
  // Others joined to the same lease may still be uploading under it, so it is released only when
  // no one else holds it.
  if (!holder.is_sole_lease_holder()) return;
  // Without a token there is no lease to name in a release.
  auto token = holder.cell()->get();
  if (!token) return;
  // The wait ends at release_limit, so a farm that does not answer cannot hold up the submission's
  // own error. An engaged `released` means the call came back; the flag inside is only logged.
  auto out =
      release_lease_bounded(ctx.client, api::ensure_trailing_slash(ctx.project_prefix), *token, ctx.release_limit);
  if (out.released)
    log::info(kTransportLogTarget, "terminal without finalize: project lease given back early (B2806)",
              {log::text("space_prefix", ctx.project_prefix), log::flag("released", *out.released)});
  else
    log::warn(kTransportLogTarget, "terminal without finalize: lease release failed — the 300 s TTL still frees it",
              {log::text("space_prefix", ctx.project_prefix), log::display("error", out.error)});
}

// Steered from its row as any upload: its own pause and its cancel.
// Answers the specs it sends, for what a cancel sets aside.
std::vector<up::UploadFileSpec> steer_from_row(up::UploadOrchestrator& orch, SubmissionControl* control,
                                               const std::vector<up::UploadFileSpec>& specs) {
  // Has to run before the upload starts, since it replaces the orchestrator's cancel source with
  // the one the row controls. Without a control the answer is empty, which is enough: the later
  // uses of these specs all require a control.
  if (!control) return {};
  orch.cancel = control->cancel_source();
  up::with_own_pause(orch, control->own_pause());
  std::vector<std::string> keys;
  for (const auto& s : specs) keys.push_back(s.key);
  control->set_keys(std::move(keys));
  return specs;
}

}  // namespace

// Answers nullopt for a complete run alone. A failed run with a recognised reason gets its own
// code and text, and any other failure falls back to render_not_packaged.
std::optional<command::CmdError> upload_run_error(const up::UploadRunResult& r) {
  const std::optional<Code> reason = command::recorded_code(r.failed_reason);
  switch (r.state.kind) {
    case Kind::complete:
      return std::nullopt;
    case Kind::failed:
      // Asked ahead of the wider unauthenticated group, so that a change of account keeps its own
      // message whether or not it belongs to that group.
      if (reason == Code::auth_account_changed)
        return err(Code::render_owner_changed,
                   "another account signed in while this submission was uploading — nothing was sent under it");
      if (reason && in_group(*reason, command::Group::unauthenticated))
        return err(Code::render_upload_auth,
                   "the app could not authenticate while the upload was running — make sure you are signed in to the "
                   "app");
      // The cause is the user's to mend: it is said as it is.
      if (reason == Code::transfers_data_disk_full)
        return err(Code::transfers_data_disk_full, "the disk of the application's data is full — the upload stopped");
      if (reason == Code::uploads_poisoned)
        return err(Code::render_upload_poisoned,
                   "most of the upload failed before the files were confirmed — the connection or the storage "
                   "endpoint gave out mid-upload");
      return err(Code::render_not_packaged, "the package upload failed");
    default:
      break;
  }
  // Reached by runs that neither completed nor failed. The lock is asked first, because it
  // explains the stop better than a count of unfinished files would.
  if (reason == api::kProjectLockedCode)
    return err(Code::render_upload_locked,
               "another upload to your PMFSpaces is still in progress, or stopped less than 5 minutes ago — this "
               "submit was not sent to the render farm");
  if (r.state.kind == Kind::incomplete_retryable)
    return err(Code::render_upload_incomplete,
               util::count_text(r.state.failed, "file", "files") + " did not finish uploading");
  if (r.state.kind == Kind::sync_deferred)
    return err(Code::render_upload_incomplete, "the files are uploaded but the render farm has not confirmed them yet");
  return err(Code::render_upload_incomplete, "the upload stopped before it finished");
}

// A timeout waits as a slow network, and a busy farm or storage trouble as a busy service.
// Everything else, a run without a recorded reason included, waits as unreachable.
command::Code unfinished_waits_for(const UploadUnfinished& e) {
  const std::optional<Code> reason = e.run_reason;
  if (reason == Code::transfers_timed_out || reason == Code::net_slow) return Code::net_slow;
  if (reason && (in_group(*reason, command::Group::farm_busy) || reason == Code::transfers_storage_busy ||
                 reason == Code::transfers_storage_error))
    return Code::api_busy;
  return Code::net_unreachable;
}

// Runs the release as a task on the shared runtime and waits for it up to the limit. A timeout
// does not cancel the call: it may still free the lease after this has returned.
ReleaseOutcome release_lease_bounded(const api::ApiClient& client, const std::string& prefix_with_slash,
                                     const std::string& token, std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    ReleaseOutcome out;
  };
  // Owned by both the caller and the task, because after a timeout the task still locks the mutex
  // and writes its result here. The client, prefix and token are captured by value for the same
  // reason.
  auto s = std::make_shared<Shared>();
  util::Runtime::shared().spawn([s, client, prefix_with_slash, token] {
    // Filled before the mutex is taken, so the network call does not run under the lock. An
    // exception leaves `released` empty and its text in `error`.
    ReleaseOutcome out;
    try {
      out.released = api::release_upload_lease(client, prefix_with_slash, token);
    } catch (const std::exception& e) {
      out.error = util::error_chain_text(e);
    }
    std::lock_guard l(s->mu);
    s->out = std::move(out);
    s->done = true;
    s->cv.notify_all();
  });
  std::unique_lock l(s->mu);
  // A release that lands together with the deadline still counts.
  if (!s->cv.wait_for(l, limit, [&] { return s->done; }) && !s->done)
    return {std::nullopt, "lease release timed out after " + limit_text(limit)};
  return s->out;
}

// Blocks its thread for up to the limit, which is why the guard's destructor hands it to the
// runtime instead of calling it directly.
void release_dropped_plugin_lease(const api::ApiClient& client, const std::string& prefix_with_slash,
                                  const std::string& space, const std::string& token, std::chrono::milliseconds limit) {
  auto out = release_lease_bounded(client, prefix_with_slash, token, limit);
  if (out.released)
    log::info(kLogTarget, "plugin upload dropped mid-run: project lease given back (B3544)",
              {log::text("space", space), log::flag("released", *out.released)});
  else
    log::warn(kLogTarget, "plugin upload dropped mid-run: lease release failed — the 300 s TTL still frees it",
              {log::text("space", space), log::display("error", out.error)});
}

PluginLeaseGuard::PluginLeaseGuard(std::unique_ptr<transport::upload::SharedLeaseHolder> holder,
                                   std::string project_prefix, api::ApiClient client, std::chrono::milliseconds limit)
    : holder_(std::move(holder)),
      project_prefix_(std::move(project_prefix)),
      client_(std::move(client)),
      limit_(limit) {}

// Does its work only while still armed, which means the upload was left by an exception before
// disarm. It starts the release and does not wait for it, so unwinding is not delayed by the farm.
PluginLeaseGuard::~PluginLeaseGuard() {
  if (!armed_ || !holder_->is_sole_lease_holder()) return;
  std::optional<std::string> token;
  {
    // Trying the lock keeps the destructor from blocking; if another thread has the cell, the
    // lease is left to its TTL.
    std::unique_lock l(holder_->cell()->mu, std::try_to_lock);
    if (!l.owns_lock()) return;
    // Copied out under the lock, which is let go before the task is started.
    token = holder_->cell()->token;
  }
  if (!token) return;
  try {
    // Each capture is a copy, since the guard is gone by the time the task may run.
    util::Runtime::shared().spawn(
        [client = client_, prefix = api::ensure_trailing_slash(project_prefix_), space = project_prefix_,
         token = *token, limit = limit_] { release_dropped_plugin_lease(client, prefix, space, token, limit); });
  } catch (...) {
    // No runtime to run it on: the farm's TTL frees the lease.
  }
}

// An empty plan returns before a lease is joined. A file that cannot be read by stat or an early
// cancel also throws before that point, with no lease to give back.
void upload_submission_package(const std::vector<PlanEntry>& entries, PackageUploadCtx& ctx) {
  if (entries.empty()) return;
  std::vector<up::UploadFileSpec> specs;
  std::uint64_t total_bytes = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    struct stat st {};
    if (::stat(e.local_path.c_str(), &st) != 0)
      throw err(Code::uploads_stat_failed, e.local_path + ": " + std::strerror(errno));
    up::UploadFileSpec s;
    // Carries the stamp of the verified content along; it is empty for an entry that was not
    // verified.
    s.pinned = e.fingerprint;
    s.key = e.key;
    s.source_path = e.local_path;
    std::string name = std::filesystem::path(e.local_path).filename().string();
    // File names on disk can hold any bytes, so the shown name is made valid UTF-8, while
    // source_path keeps the raw bytes needed to open the file.
    s.rel = util::is_valid_utf8(name) ? name : util::utf8_lossy(name);
    // The size at this moment sets both the part size and the total that progress is measured
    // against.
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.part_size = up::plan_part_size(s.size);
    total_bytes += s.size;
    specs.push_back(std::move(s));
  }
  // The last look before folders are recorded and the lease is joined.
  if (ctx.control) ctx.control->check_not_cancelled();
  record_scene_folders(ctx, entries);
  auto emitter = transport::new_progress_emitter(ctx.progress, total_bytes, static_cast<std::uint32_t>(specs.size()));

  // The guard takes the holder as soon as it is joined, so a throw in any of the setup steps below
  // still gives the lease back.
  auto guard = std::make_unique<PluginLeaseGuard>(
      transport::upload::join_shared_lease(ctx.app.shared_leases, ctx.project_prefix, ""), ctx.project_prefix,
      ctx.client, ctx.release_limit);
  // The uploader, the orchestrator, the heartbeat and the guard share this one cell, so they all
  // see the same current token.
  const auto cell = guard->holder().cell();
  auto seam = transfer_commands::upload::upload_api_over(ctx.client);
  auto uploader = up::new_multipart_client(seam, ctx.project_prefix, cell, guard->holder().project_lock());
  // Done before the run, while specs still holds its contents; the run takes them by move.
  for (const auto& s : specs) up::register_part_source(*uploader, s.key, {s.source_path, s.part_size});
  auto budget = std::make_shared<up::ByteBudget>(ctx.app.byte_budget);
  auto orch = up::new_upload_orchestrator(uploader, seam, budget, ctx.app.resume_store, emitter, ctx.project_prefix,
                                          cell, up::UploadTuning{.retry = {.clock = ctx.app.clock}});
  // The empty owner makes this a pointer that owns nothing: the switch belongs to the application
  // context, which must outlive the orchestrator.
  up::with_pause_watch(*orch,
                       std::shared_ptr<const util::sync::Watch<bool>>(std::shared_ptr<void>(), &ctx.app.pause_switch));
  // A copy, because the originals are moved into the run and both the sign-out report and the
  // settling of a cancel need them afterwards.
  const std::vector<up::UploadFileSpec> sent_specs = steer_from_row(*orch, ctx.control, specs);

  // The heartbeat stops on every way out, before any give-back.
  struct StopOnExit {
    // Declared after the guard and so destroyed before it: when the run throws, the stop is
    // requested first and the guard's release follows. A second request on the ordinary path has
    // no effect.
    std::stop_source s;
    ~StopOnExit() { s.request_stop(); }
  } heartbeat{transport::upload::spawn_lease_heartbeat(ctx.client, ctx.project_prefix, cell, ctx.app.clock)};
  up::UploadRunResult result = up::run_project_upload(*orch, std::move(specs));
  heartbeat.s.request_stop();
  // A sign-out that arrives once every file is confirmed changes nothing, as a complete run still
  // counts as complete.
  const bool signed_out = ctx.control && ctx.control->stopped_by_sign_out() && result.state.kind != Kind::complete;
  if (signed_out) tell_bytes_held(ctx, sent_specs, total_bytes, result);
  // Needs the holder, so it comes before the guard is reset. A complete run gives nothing back
  // here.
  if (result.state.kind != Kind::complete) give_back_early(ctx, guard->holder());
  // The ordinary path has done its give-back by now; a guard still armed could start a second
  // release when it is destroyed.
  guard->disarm();
  guard.reset();
  // What a sign-out waits for is over: the bodies stopped, the lease given back.
  if (ctx.control) ctx.control->upload_ended();
  // Asked before the sign-out and the run's own error, so a user's cancel decides the outcome.
  // Even a complete run ends as cancelled; the settling is told whether it completed.
  if (ctx.control && ctx.control->cancelled_by_user()) {
    // Cancelled as any upload is: what it left unsent is set aside.
    transfer_commands::upload::settle_run_traces(ctx.app.resume_store, ctx.project_prefix, sent_specs,
                                                 result.state.kind == Kind::complete, true);
    throw cancelled_error();
  }
  if (signed_out)
    throw UploadUnfinished(command::CmdError(kStoppedBySignOut, "signing out stopped this submission's upload"));
  // For example, sync_deferred and a locked project throw UploadUnfinished with the recorded
  // reason, which unfinished_waits_for reads, while a poisoned run throws the bare error.
  if (auto e = upload_run_error(result)) {
    // Another machine's lease on the space holds it back too: it goes on
    // once the lease lapses.
    if (result.state.kind != Kind::failed)
      throw UploadUnfinished(std::move(*e), command::recorded_code(result.failed_reason));
    throw *e;
  }
}

}  // namespace pmf::submission
