/*
 * Turns the page's selection into a running upload and answers with its job id while the transfer
 * goes on in a background task. start_upload_run checks the sign-in, plans one spec per file,
 * records the manifest, and then wires channel, history row, lease, heartbeat, pause switches and
 * orchestrator together before it spawns the task. That task owns the run through RunTask; when
 * the engine returns or throws, it settles the stored traces, gives the lease back and unregisters
 * the run. One stop source, shared by the page's entry, the orchestrator and the shutdown
 * callback, cancels it, and separate flags tell who asked.
 */
#include "transfer_commands/upload/upload_start.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "api/records.hpp"
#include "auth/claims.hpp"
#include "command/cmd_error.hpp"
#include "command/code_text.hpp"
#include "command/ipc_protocol.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "transfer_commands/ledger/commands.hpp"
#include "transfer_commands/upload/farm_seam.hpp"
#include "transfer_commands/upload/heartbeat.hpp"
#include "transfer_commands/upload/keys.hpp"
#include "transfer_commands/upload/manifest.hpp"
#include "transfer_commands/upload/registries.hpp"
#include "transfers/handle.hpp"
#include "transport/pause_switches.hpp"
#include "transport/upload/outcome.hpp"
#include "transport/upload/shared_lease.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace pmf::transfer_commands::upload {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "pmf_desktop_lib::transport::cmd";
// Counted in planned files: a plan of 450 files with none left out reports 200, 400 and then the
// closing 450.
constexpr std::uint32_t kPrepareEvery = 200;

// A FIFO or device would hang or flood a reader, so only regular files pass.
SourceStatus source_status(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file counts as regular. `readable` says
  // only that stat succeeded; whether the user may open the file is tested apart from it, in
  // plan_files.
  struct stat st {};
  SourceStatus s;
  if (::stat(path.c_str(), &st) != 0) {
    s.error = std::strerror(errno);
    return s;
  }
  s.readable = true;
  s.regular = S_ISREG(st.st_mode);
  s.size = static_cast<std::uint64_t>(st.st_size);
  return s;
}

// The reason of a picked entry that is no regular file, as the page reads it.
constexpr std::string_view kNotRegularReason = "not-regular";
// The reason of a file this user may not read.
constexpr std::string_view kNoPermissionReason = "permission-denied";

command::CmdError not_regular(const std::string& path) {
  return command::CmdError(command::Code::uploads_stat_failed, path + ": not a regular file")
      .with_params({{"path", path}});
}

// Everything the run's task owns.
struct RunTask {
  // Shared ownership keeps the context, and with it the resume store and the registries the
  // clean-up uses, alive until the task is done.
  std::shared_ptr<context::AppContext> ctx;
  std::string job_id;
  std::unique_ptr<transport::upload::UploadOrchestrator> orch;
  std::vector<transport::upload::UploadFileSpec> specs;
  std::string project_prefix;
  std::unique_ptr<transport::upload::SharedLeaseHolder> holder;
  std::optional<transport::PauseSwitchRegistry::Guard> pause_guard;
  // Stopping this ends the lease heartbeat. It has to happen on every way out of the task, or the
  // lease would go on being renewed for a run that is over.
  std::stop_source heartbeat;
  api::ApiClient client;
  transport::ProgressSink sink;
  std::uint64_t total_bytes = 0;
  std::uint32_t total_files = 0;
  // Set when the task group stops (a shutdown, not the user): the run stays
  // resumable and its history row open, as after a crash.
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::shared_ptr<transport::RunningUpload> entry;
};

// A cancel that was neither a shutdown nor a sign-out: the user's own.
bool stopped_by_user(const transport::upload::UploadOrchestrator& orch, const RunTask& t) {
  return orch.cancelled() && !t.shutdown->load() && !t.entry->stopped_by_sign_out.load();
}

// Runs the engine to its end and then takes the run apart. The clean-up below the try block is
// reached whether the engine returned a state or threw, and it uses the holder and the
// orchestrator, so these are reset last.
void upload_orchestrator_task(RunTask& t) {
  log::info(kLogTarget, "upload_start: orchestrator task running", {log::text("job_id", t.job_id)});
  // Stays empty when the engine throws. Then no traces are settled, which leaves the manifest and
  // ledger rows for a later resume, and the lease is given back as for a run that did not
  // complete.
  std::optional<transport::upload::UploadRunState> state;
  try {
    transport::upload::UploadRunResult r = transport::upload::run_project_upload(*t.orch, t.specs);
    state = r.state;
  } catch (const std::exception& e) {
    log::error(kLogTarget, "upload " + t.job_id + " errored: " + util::error_chain_text(e));
    // The engine threw, so the closing event is built here: without a finished event the page and
    // the history would not learn that the run is over. All files are counted as failed, since no
    // per-file result came back.
    transport::ProgressEvent last;
    last.total_bytes = t.total_bytes;
    last.total_files = t.total_files;
    last.eta_seconds = -1.0;
    last.finished = true;
    last.outcome = transport::UploadOutcome::failed;
    last.failed = t.total_files;
    last.failed_reason = command::code_string(transport::upload::find_coded_error(e));
    t.sink(last);
  }
  if (state) {
    log::info(kLogTarget, "upload_start: orchestrator task finished",
              {log::text("job_id", t.job_id), log::display("state", transport::upload::debug_text(*state))});
    bool finalized = state->kind == transport::upload::UploadRunState::Kind::complete;
    settle_run_traces(t.ctx->resume_store, t.project_prefix, t.specs, finalized, stopped_by_user(*t.orch, t));
  }
  // Needs the live holder, so it comes before the reset below. An empty state counts as not
  // complete.
  give_back_lease(t.client, *t.holder, t.ctx->resume_store, t.project_prefix,
                  state && state->kind == transport::upload::UploadRunState::Kind::complete);
  forget_running_upload(t.ctx->running_uploads, t.ctx->upload_channels, t.job_id);
  t.pause_guard.reset();
  t.heartbeat.request_stop();
  t.holder.reset();
  t.orch.reset();
}

}  // namespace

// Accepts two forms of selection. Entries carry their own relative names and win when both lists
// are given; plain paths get names relative to the deepest folder they share. The result is never
// empty, because an empty selection throws, and plan_files relies on that when it reads
// picked.front().
std::vector<PickedFile> picked_files(const std::vector<state::UploadEntry>& entries,
                                     const std::vector<std::string>& files) {
  std::vector<PickedFile> out;
  if (!entries.empty()) {
    out.reserve(entries.size());
    for (const auto& e : entries) {
      PickedFile p{e.path, e.rel, e.size, std::nullopt};
      if (e.restat) {
        // The size on disk replaces the page's one when stat succeeds. The status is kept either
        // way, so plan_files does not stat the file a second time.
        p.status = source_status(e.path);
        if (p.status->readable) p.size = p.status->size;
      }
      out.push_back(std::move(p));
    }
    return out;
  }
  if (files.empty()) throw command::CmdError(command::Code::uploads_empty_selection, "no files selected");
  // Starts from the first file's folder and shortens it against each further one. For /a/b/x.txt
  // and /a/b/c/y.txt the shared folder is /a/b, which gives the names x.txt and c/y.txt; a single
  // file ends up with its bare name.
  std::vector<std::string> common = path_components(fs::path(files[0]).parent_path());
  for (std::size_t i = 1; i < files.size(); ++i) {
    auto parts = path_components(fs::path(files[i]).parent_path());
    std::size_t n = 0;
    while (n < common.size() && n < parts.size() && common[n] == parts[n]) ++n;
    common.resize(n);
  }
  fs::path folder;
  for (const auto& c : common) folder /= c;
  out.reserve(files.size());
  for (const auto& f : files) {
    fs::path p(f);
    std::string rel = p.lexically_relative(folder).generic_string();
    // lexically_relative returns an empty path when the two cannot be related, for example a
    // relative path against an absolute folder; the bare file name then stands in.
    if (rel.empty() || rel == ".") rel = p.filename().string();
    for (char& c : rel)
      if (c == '\\') c = '/';
    out.push_back(PickedFile{f, rel, std::nullopt, std::nullopt});
  }
  return out;
}

// The views point into the specs' own strings, which outlive this call. Returns an empty string
// when the files share no folder, and the label and prefix functions both branch on that.
std::string common_rel_folder(const std::vector<transport::upload::UploadFileSpec>& specs) {
  std::vector<std::string_view> rels;
  rels.reserve(specs.size());
  for (const auto& s : specs) rels.push_back(s.rel);
  auto common = common_folder_segments(rels);
  std::string out;
  for (std::size_t i = 0; i < common.size(); ++i) {
    if (i) out += '/';
    out += common[i];
  }
  return out;
}

// For shots/day1/a.exr and shots/day1/b.exr the label is "day1", the last segment of the shared
// folder. Files without a shared folder take the first file's name, and an empty list gives an
// empty label.
std::string transfer_label_for(const std::vector<transport::upload::UploadFileSpec>& specs) {
  // One file is named by itself, as the page names the run it started.
  if (specs.size() == 1) return std::string(last_segment(specs[0].rel));
  std::string folder(last_segment(common_rel_folder(specs)));
  if (!folder.empty()) return folder;
  return specs.empty() ? "" : std::string(last_segment(specs[0].rel));
}

// Ends in exactly one slash after the project prefix or the folder: "team/space/" with the shared
// folder "shots" gives "team/space/shots/", and without one "team/space/". A resume matches files
// to history rows by this prefix, so changing its shape would part rows from their files.
std::string transfer_prefix_for(const std::string& project_prefix,
                                const std::vector<transport::upload::UploadFileSpec>& specs) {
  std::string p = project_prefix;
  while (!p.empty() && p.back() == '/') p.pop_back();
  std::string folder = common_rel_folder(specs);
  return folder.empty() ? p + "/" : p + "/" + folder + "/";
}

std::vector<state::UploadRootRow> manifest_rows_for(const std::vector<transport::upload::UploadFileSpec>& specs,
                                                    const std::string& project_prefix) {
  std::vector<state::UploadRootRow> rows;
  rows.reserve(specs.size());
  for (const auto& s : specs) rows.push_back({project_prefix, s.source_path, s.rel, static_cast<std::int64_t>(s.size)});
  return rows;
}

// A prefix that is empty or made of slashes alone passes without the segment check. Called before
// any key is built from the prefix, here and in submit_partial.
void check_project_prefix(const std::string& space_prefix) {
  if (trim_slashes(space_prefix).empty()) return;
  if (!valid_space_prefix(space_prefix))
    throw command::CmdError(command::Code::uploads_key_not_scoped,
                            "the space prefix has an empty, \".\", \"..\" or \"\\\" segment");
}

// Decides what a finished run leaves behind. A failure, a shutdown or a sign-out returns at once
// and keeps every row, so the files can be resumed. Completion removes the manifest rows; a user's
// cancel removes them too and also sets the unfinished ledger rows aside.
void settle_run_traces(const state::ResumeStore& store, const std::string& project_prefix,
                       const std::vector<transport::upload::UploadFileSpec>& specs, bool complete,
                       bool cancelled_by_user) {
  if (!complete && !cancelled_by_user) return;
  std::vector<std::string> keys;
  keys.reserve(specs.size());
  for (const auto& s : specs) keys.push_back(s.key);
  try {
    delete_manifest_rows_for_keys(store, project_prefix, keys);
  } catch (const std::exception&) {
    // The rows stay; a later resume finds their ledger rows complete.
  }
  if (complete) return;
  try {
    // Reached only after a user's cancel. A failure is logged and not thrown, so the caller still
    // gets to give back the lease and unregister the run.
    store.set_aside_unfinished_jobs(keys);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "a cancelled upload's ledger rows could not be set aside",
              {log::text("space_prefix", project_prefix), log::display("error", util::error_chain_text(e))});
  }
}

namespace {

// The picked list (arguments of the wrong shape are the page's mistake).
std::vector<PickedFile> picked_from_args(const std::optional<util::Json>& entries_arg,
                                         const std::optional<util::Json>& files_arg) {
  std::vector<state::UploadEntry> entries;
  std::vector<std::string> files;
  // An argument that is absent and one that is JSON null are treated alike. If neither list brings
  // a file, picked_files throws the empty-selection error.
  if (entries_arg && !entries_arg->is_null()) entries = state::deserialize_upload_entries(*entries_arg);
  if (files_arg && !files_arg->is_null()) {
    if (!files_arg->is_array())
      throw command::CmdError(command::Code::internal, "invalid type for `files`: expected a sequence");
    for (const auto& f : *files_arg) {
      if (!f.is_string())
        throw command::CmdError(command::Code::internal, "invalid type for `files`: expected a sequence of texts");
      files.push_back(f.get<std::string>());
    }
  }
  return picked_files(entries, files);
}

struct SignedIn {
  std::string account;
  api::Profile profile;
};

// The signed-in account and its profile, which must name the same account;
// `api` is the farm client, none before the sign-in work built it.
SignedIn signed_in_account(const api::ApiClient* api) {
  // Reads the account key first and fetches the profile through a client pinned to it, then
  // compares the profile's user with that key. A sign-in that changes between the two steps is
  // caught here, before files are planned under another account's prefix.
  if (!api) throw command::CmdError(command::Code::auth_no_token, "not signed in — sign in to upload");
  auto account = api::current_account_key(*api);
  if (!account) throw command::CmdError(command::Code::auth_no_token, "not signed in — sign in to upload");
  api::Profile profile = api::fetch_profile(api::pin_client_to_account(*api, *account));
  if (!auth::account_key_matches(*account, profile.user.id, *account))
    throw command::CmdError(command::Code::auth_account_changed,
                            "the signed-in account changed while the upload started — nothing was sent");
  return {std::move(*account), std::move(profile)};
}

// A file that the key rule names otherwise than the user did.
struct RenamedFile {
  std::string rel;
  std::string arrives;  // its name in the cloud space
};

// Each picked entry ends up in either `specs` or `left_out`, unless planning throws, so the two
// sizes add up to the number picked. `renamed` describes some of the files in `specs`.
struct PlannedFiles {
  std::vector<transport::upload::UploadFileSpec> specs;
  std::vector<transport::OmittedKeyInfo> left_out;
  std::vector<RenamedFile> renamed;
};

// Every source is a regular file: a FIFO or device would hang an engine
// thread or send junk. Such an entry (a folder may hold one) is left out and
// said so, unless nothing else was picked.
PlannedFiles plan_files(const std::vector<PickedFile>& picked, const std::string& project_prefix,
                        const std::shared_ptr<command::ipc::PageChannel>& on_prepare) {
  PlannedFiles plan;
  plan.specs.reserve(picked.size());
  std::unordered_set<std::string> keys_seen;
  keys_seen.reserve(picked.size());
  const auto total = static_cast<std::uint32_t>(picked.size());
  std::uint32_t since_message = 0;
  for (std::size_t i = 0; i < picked.size(); ++i) {
    const PickedFile& p = picked[i];
    SourceStatus st = p.status ? *p.status : source_status(p.source_path);
    // With neither a size from the page nor a working stat there is nothing to plan with, so the
    // whole start fails and names the path.
    if (!p.size && !st.readable)
      throw command::CmdError(command::Code::uploads_stat_failed, p.source_path + ": " + st.error)
          .with_params({{"path", p.source_path}});
    // An entry that could not be examined passes as regular if its size is known; only a
    // successful stat can show that it is something else.
    const bool regular = !st.readable || st.regular;
    const std::uint64_t size = p.size ? *p.size : st.size;
    // Built before the file-type and permission tests because an entry left out is reported by its
    // key too. A bad name therefore fails the start even for an entry that would have been
    // skipped.
    auto key = scoped_key(project_prefix, p.rel);
    if (auto* err = std::get_if<KeyError>(&key))
      throw command::CmdError(command::Code::uploads_key_not_scoped, key_error_text(*err));
    std::string& k = std::get<std::string>(key);
    if (!regular) {
      log::info(kLogTarget, "upload_start: not a regular file — left out", {log::text("path", p.source_path)});
      if (picked.size() == 1) throw not_regular(p.source_path);
      plan.left_out.push_back({std::move(k), std::string(kNotRegularReason)});
      continue;
    }
    // A file the user may not read would only be tried and given up: it is
    // left out, and the reason named.
    if (st.readable && ::faccessat(AT_FDCWD, p.source_path.c_str(), R_OK, AT_EACCESS) != 0 && errno == EACCES) {
      // Access was tested for the effective user, and only EACCES leads here. A file that fails
      // the test for another reason stays in the plan.
      log::info(kLogTarget, "upload_start: no permission to read — left out", {log::text("path", p.source_path)});
      if (picked.size() == 1)
        throw command::CmdError(command::Code::uploads_stat_failed, p.source_path + ": " + std::strerror(EACCES))
            .with_params({{"path", p.source_path}});
      plan.left_out.push_back({std::move(k), std::string(kNoPermissionReason)});
      continue;
    }
    // Two files on one key would race on one ledger row and one object.
    if (!keys_seen.insert(k).second)
      throw command::CmdError(command::Code::uploads_duplicate_key, "the upload lists the object key " + k + " twice");
    // Sent as the rule names it (the farm and other machines read these keys); the page says so.
    if (auto arrives = cloud_name(p.rel); arrives && *arrives != p.rel) plan.renamed.push_back({p.rel, *arrives});
    transport::upload::UploadFileSpec s;
    // The key is moved out only now, after the duplicate test and its error text have used it.
    s.key = std::move(k);
    s.source_path = p.source_path;
    s.rel = p.rel;
    s.size = size;
    s.part_size = part_size_for(size);
    plan.specs.push_back(std::move(s));
    if (++since_message == kPrepareEvery) {
      send_prepare_progress(on_prepare, static_cast<std::uint32_t>(plan.specs.size()), total);
      since_message = 0;
    }
  }
  // Sends the remainder after the last full step; when the count ended exactly on a step, nothing
  // is left to report.
  if (since_message > 0) send_prepare_progress(on_prepare, total, total);
  // No specs means that each picked entry was left out in order, so left_out.front() and
  // picked.front() are the same file. The error for a selection of several files therefore names
  // the first one and its own reason.
  if (plan.specs.empty() && !plan.left_out.empty() && plan.left_out.front().reason == kNoPermissionReason)
    throw command::CmdError(command::Code::uploads_stat_failed,
                            picked.front().source_path + ": " + std::strerror(EACCES))
        .with_params({{"path", picked.front().source_path}});
  if (plan.specs.empty()) throw not_regular(picked.front().source_path);
  return plan;
}

// The manifest goes to the ledger before any byte moves.
void record_manifest(const state::ResumeStore& ledger, const std::vector<transport::upload::UploadFileSpec>& specs,
                     const std::string& project_prefix) {
  // A failed write is logged and the upload goes on, since this run works from the specs in memory
  // and not from these rows.
  try {
    ledger.upsert_upload_roots(manifest_rows_for(specs, project_prefix));
  } catch (const std::exception& e) {
    log::warn(
        kLogTarget,
        "upload_start: insert_roots failed (O8 manifest not persisted — boot-resume may miss never-started files)",
        {log::display("error", util::error_chain_text(e))});
  }
}

// The run's history row, when history is recorded.
std::optional<transfers::TransferHandle> history_row(const transfers::TransfersRecorder& recorder,
                                                     const std::string& job_id, const std::optional<std::string>& owner,
                                                     const std::vector<transport::upload::UploadFileSpec>& specs,
                                                     const std::string& project_prefix, std::uint64_t total_bytes,
                                                     std::uint32_t total) {
  // Without a recording history the run goes ahead with no row, and the progress sink is given an
  // empty handle.
  if (!recorder.is_recording()) return std::nullopt;
  transfers::StartRow row;
  row.mode = transfers::StartMode::fresh;
  row.kind = transfers::TransferKind::upload;
  row.engine_id = job_id;
  row.label = transfer_label_for(specs);
  row.prefix = transfer_prefix_for(project_prefix, specs);
  auto handle = transfers::begin_transfer(recorder, std::move(row), owner, std::nullopt);
  transfers::set_transfer_totals(handle, total_bytes, total);
  return handle;
}

// The project's shared lease; a run under a prefix another live run covers
// shares its lease.
std::unique_ptr<transport::upload::SharedLeaseHolder> join_project_lease(transport::upload::SharedLeaseRegistry& leases,
                                                                         const std::string& project_prefix,
                                                                         const std::string& sub_prefix) {
  auto holder = join_shared_lease(leases, project_prefix, sub_prefix);
  if (holder->nested())
    log::warn(kLogTarget,
              "upload_start: nested-prefix overlap with an in-flight run — same-key writes rely on resume dedup "
              "(conditional-complete retire = SUB-CODA)",
              {log::text("project_prefix", project_prefix)});
  return holder;
}

// The run becomes a task of the context; the task group's stop (a shutdown)
// cancels it and leaves it resumable.
void spawn_run_task(util::TaskGroup& tasks, std::shared_ptr<RunTask> task) {
  // The stop source is copied into the lambda because the task resets its orchestrator before it
  // returns, while the stop callback can still fire until the lambda ends. Reaching through
  // task->orch at that point would use a null pointer.
  tasks.spawn([task, cancel = task->orch->cancel](std::stop_token stop) mutable {
    std::stop_callback on_stop(stop, [&cancel, shutdown = task->shutdown] {
      // The flag is set before the stop is requested. In the other order the run could see the
      // cancel first, take it for the user's own and set its ledger rows aside, and the upload
      // would not be resumed after a restart.
      shutdown->store(true);
      cancel.request_stop();
    });
    try {
      upload_orchestrator_task(*task);
    } catch (const std::exception& e) {
      // Catches what escapes the clean-up itself. The run is unregistered and the heartbeat
      // stopped again here, since the throw may have come before those steps; the guard and the
      // holder go with the task object.
      log::error(kLogTarget, "upload " + task->job_id + " errored: " + util::error_chain_text(e));
      forget_running_upload(task->ctx->running_uploads, task->ctx->upload_channels, task->job_id);
      task->heartbeat.request_stop();
    }
  });
}

}  // namespace

// The selection, sign-in, prefix and file checks all run before a job id is drawn, so an upload
// they refuse leaves no manifest row, history row, channel or lease behind.
util::OrderedJson start_upload_run(const std::shared_ptr<context::AppContext>& ctx,
                                   const std::optional<util::Json>& entries_arg,
                                   const std::optional<util::Json>& files_arg,
                                   std::shared_ptr<command::ipc::PageChannel> on_progress,
                                   std::shared_ptr<command::ipc::PageChannel> on_prepare) {
  // This id goes into the history row only. The checks on who may attach to, cancel or submit the
  // run use the account key remembered further down.
  std::optional<std::string> owner =
      transfer_commands::ledger::transfers_owner_id(ctx->transfers_recorder, ctx->api.get());
  std::vector<PickedFile> picked = picked_from_args(entries_arg, files_arg);
  log::info(kLogTarget, "upload_start: ENTER", {log::num("files", static_cast<double>(picked.size()))});

  if (!ctx->upload_api) throw command::CmdError(command::Code::auth_no_token, "not signed in — sign in to upload");
  SignedIn signed_in = signed_in_account(ctx->api.get());
  const std::string& account = signed_in.account;
  api::ApiClient client = api::pin_client_to_account(*ctx->upload_api, account);
  const std::string project_prefix = signed_in.profile.space_prefix;
  log::info(kLogTarget, "upload_start: profile ok, building specs", {log::text("space_prefix", project_prefix)});
  check_project_prefix(project_prefix);

  auto [specs, left_out, renamed] = plan_files(picked, project_prefix, on_prepare);
  // The entries left out count as files that were skipped.
  const auto total = static_cast<std::uint32_t>(picked.size());
  // Bytes cover the planned files alone, while the file total covers everything picked: ten picked
  // with two left out gives a total of ten files and the bytes of eight.
  std::uint64_t total_bytes = 0;
  for (const auto& s : specs) total_bytes += s.size;
  log::info(kLogTarget, "upload_start: specs built",
            {log::num("total_files", total), log::num("total_bytes", static_cast<double>(total_bytes))});
  record_manifest(ctx->resume_store, specs, project_prefix);

  std::string job_id = context::next_job_id(*ctx);
  // Attach, cancel, listing and the partial submit look the owner up by engine id and turn away an
  // id without one, so it is remembered before the run becomes visible.
  transfers::remember_engine_owner(ctx->engine_owners, job_id, account);
  set_upload_channel(ctx->upload_channels, job_id, std::move(on_progress));
  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  // Copies of a stop source share one state, so a stop requested through the page's entry or by
  // the shutdown callback reaches the orchestrator's copy as well.
  std::stop_source cancel;
  std::vector<std::string> keys;
  keys.reserve(specs.size());
  for (const auto& s : specs) keys.push_back(s.key);
  auto entry = running_entry(cancel, std::move(keys), transfer_label_for(specs));
  transport::ProgressSink sink = run_progress_sink(
      context::upload_registries(ctx), job_id,
      history_row(ctx->transfers_recorder, job_id, owner, specs, project_prefix, total_bytes, total), shutdown, entry);
  auto emitter = new_progress_emitter(sink, total_bytes, total);

  auto holder = join_project_lease(ctx->shared_leases, project_prefix, common_rel_folder(specs));
  auto seam = upload_api_over(client);
  // The uploader, the heartbeat and the orchestrator all get the same lease cell from the holder,
  // so they work with one lease and not with copies that could drift apart.
  auto uploader = transport::upload::new_multipart_client(seam, project_prefix, holder->cell(), holder->project_lock());
  for (const auto& s : specs) transport::upload::register_part_source(*uploader, s.key, {s.source_path, s.part_size});

  // The orchestrator, with the lease kept alive, the global and the run's
  // own pause, and its cancel where the page finds it.
  std::stop_source heartbeat = spawn_lease_heartbeat(client, project_prefix, holder->cell(), ctx->clock);
  auto budget = std::make_shared<transport::upload::ByteBudget>(ctx->byte_budget);
  auto orch =
      transport::upload::new_upload_orchestrator(uploader, seam, budget, ctx->resume_store, emitter, project_prefix,
                                                 holder->cell(), transport::upload::user_upload_tuning(ctx->clock));
  orch->left_out = std::move(left_out);
  orch->cancel = cancel;
  // An aliasing pointer: it points at the context's pause switch but shares ownership of the whole
  // context, so the watch cannot outlive what it reads.
  transport::upload::with_pause_watch(*orch, std::shared_ptr<const util::sync::Watch<bool>>(ctx, &ctx->pause_switch));
  auto guard = transport::PauseSwitchRegistry::acquire(ctx->pause_switches, transport::TransferFamily::upload, job_id);
  transport::upload::with_own_pause(*orch, guard.sw());
  // Registered once cancel and pause are in place, and before the task is spawned. A short run
  // could otherwise unregister itself first and then be listed for good by a late registration.
  register_running_upload(ctx->running_uploads, job_id, entry);

  // RunTask is filled by position, so these values must follow the order of its fields. The guard
  // and the holder move in with it and last as long as the run.
  spawn_run_task(ctx->tasks,
                 std::make_shared<RunTask>(RunTask{ctx, job_id, std::move(orch), std::move(specs), project_prefix,
                                                   std::move(holder), std::move(guard), std::move(heartbeat), client,
                                                   std::move(sink), total_bytes, total, shutdown, std::move(entry)}));

  log::info(kLogTarget, "upload_start: returning job_id (orchestrator detached)", {log::text("job_id", job_id)});
  util::OrderedJson answer;
  answer["job_id"] = job_id;
  // The answer has a "renamed" list only when some name changed; otherwise the field is absent
  // rather than empty.
  if (!renamed.empty()) {
    auto& list = answer["renamed"] = util::OrderedJson::array();
    for (auto& r : renamed) list.push_back({{"rel", std::move(r.rel)}, {"arrives", std::move(r.arrives)}});
  }
  return answer;
}

}  // namespace pmf::transfer_commands::upload
