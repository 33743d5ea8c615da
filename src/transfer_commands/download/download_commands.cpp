/*
 * Starts folder and output downloads, answers before their files are listed, and lets the page
 * pause, resume or cancel them by id. A start pins the client to one account, settles the run's
 * id, reserves it in the cancel registry, begins a history row when history is recorded, and
 * writes the job to the download store. It then spawns a ListedStart task, which lists and
 * downloads. The engine id ties all this together: the cancel entry, pause switch, owner map,
 * store and history row refer to a run by it. A keys download arrives with its plan already made
 * and goes through start_recorded_download instead.
 */
#include "transfer_commands/download/download_commands.hpp"

#include <cstdlib>

#include "api/client.hpp"
#include "api/cmd.hpp"
#include "api/endpoints.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "context/job_ids.hpp"
#include "log/log.hpp"
#include "transfer_commands/download/resume.hpp"
#include "transfer_commands/ledger/commands.hpp"
#include "transfer_commands/ledger/control.hpp"
#include "transfers/handle.hpp"
#include "transfers/store.hpp"
#include "transport/download/api_sign_api.hpp"
#include "transport/download/job_start.hpp"
#include "transport/download/prefix_download.hpp"
#include "transport/download/run_context.hpp"
#include "transport/download/transfer_ids.hpp"
#include "transport/page_pace.hpp"
#include "transport/pause_switches.hpp"
#include "util/best_effort.hpp"
#include "util/error.hpp"
#include "util/quoted.hpp"
#include "util/unicode_trim.hpp"

namespace pmf::transfer_commands::download {

using namespace transport::download;

namespace {

// None both for a missing client and for one without a key; download_start answers either with the
// same not-signed-in refusal.
std::optional<std::string> account_key(const api::ApiClient* api) {
  if (!api) return std::nullopt;
  return api::current_account_key(*api);
}

bool recorder_enabled(const transfers::TransfersRecorder& recorder) {
  return recorder.mode() != transfers::RecorderMode::disabled;
}

}  // namespace

DownloadServices download_services(const std::shared_ptr<context::AppContext>& ctx, const api::ApiClient& client) {
  DownloadServices sv;
  sv.sign_api = std::make_shared<ApiSignApi>(client);
  sv.http = client.http();
  sv.byte_budget = &ctx->byte_budget;
  // The aliasing constructor: the pointer reaches the pause_switch member but shares ownership of
  // the whole context, so the switch lives as long as the pointer does.
  sv.global_pause = std::shared_ptr<const util::sync::Watch<bool>>(ctx, &ctx->pause_switch);
  sv.pauses = ctx->pause_switches;
  sv.store = &ctx->download_store;
  sv.cancels = &ctx->download_cancels;
  sv.dest_locks = ctx->dest_locks;
  sv.clock = ctx->clock;
  // The byte budget, store, cancels and tasks above are raw pointers into the context; this shared
  // owner keeps them valid while a copy of the services lives.
  sv.keep_alive = ctx;
  sv.tasks = &ctx->tasks;
  return sv;
}

namespace {

// No id passes as none and means a fresh run. An id that does not parse throws, so a garbled retry
// never turns into a fresh download.
std::optional<TransferId> parsed_transfer_id(const std::optional<std::string>& transfer_id) {
  if (!transfer_id) return std::nullopt;
  auto parsed = parse_transfer_id(*transfer_id);
  if (!parsed)
    throw command::CmdError(command::Code::downloads_invalid_transfer_id,
                            "not a download transfer id: " + util::quoted_text(*transfer_id));
  return parsed;
}

// The folder counts as missing when nothing is left after trimming Unicode white space, so a few
// blanks are refused like an empty string. No history row has begun at this point, so the refusal
// goes to the recorder as an event of its own.
void check_dest_folder(const transfers::TransfersRecorder& recorder, const std::string& dest_folder) {
  if (!util::trim_unicode_ws(dest_folder).empty()) return;
  if (recorder_enabled(recorder))
    recorder.emit(transfers::DestUnavailable{command::Code::downloads_dest_invalid, dest_folder, "folder"});
  throw command::CmdError(command::Code::downloads_dest_invalid, "no destination folder chosen");
}

// A fresh run's new id, or the transfer id a retry names, which must name
// this very download; it tells the target's kind.
std::string run_id_for(std::atomic<std::uint64_t>& job_seq, const std::optional<TransferId>& parsed,
                       const std::optional<std::string>& transfer_id, DownloadTarget& target, const std::string& prefix,
                       const std::string& dest_folder) {
  if (!parsed) return context::next_job_id(job_seq);
  // `parsed` comes from `transfer_id`, so past the line above both hold a value and the
  // dereferences are valid.
  if (!check_transfer_id(*parsed, *transfer_id, target, prefix, dest_folder))
    throw command::CmdError(command::Code::downloads_invalid_transfer_id,
                            "the transfer id does not name this download");
  // The target is changed in place, and the history row takes its kind and job number from it, so
  // the row has to be built after this call.
  if (parsed->kind == TransferId::Kind::output) {
    target.kind = "output";
    target.backend_job = parsed->number;
  } else {
    target.kind = "folder";
  }
  return *transfer_id;
}

// The run holds its cancel entry from its answer on, so a Cancel finds it
// while it lists; a second retry of the same download is refused.
CancelFlag reserve_run(transport::CancelRegistry& cancels, const std::string& job_id) {
  // One lock covers the lookup and the insert, so two retries of the same id cannot both find it
  // free.
  auto map = cancels.lock();
  if (map->count(job_id))
    throw command::CmdError(command::Code::downloads_already_running, "download " + job_id + " is already running");
  CancelFlag reserved;
  (*map)[job_id] = reserved;
  return reserved;
}

// The history row of the run, when history is recorded; `sink` then reports
// to it too.
std::optional<transfers::TransferHandle> begin_download_row(const transfers::TransfersRecorder& recorder,
                                                            transfers::StartRow row,
                                                            const std::optional<std::string>& owner,
                                                            transport::ProgressSink& sink) {
  auto handle = begin_folder_download_row(recorder, std::move(row), owner);
  if (!handle) return std::nullopt;
  // The old sink moves into the new one: each event goes to the page's channel first, when there
  // is one, and then to the history row. Without a row the caller's sink stays as it was.
  sink = [channel = std::move(sink), h = *handle](const transport::ProgressEvent& e) {
    if (channel) channel(transport::ProgressEvent(e));
    transfers::report_transfer_progress(h, transfers::transfer_report_of(e));
  };
  return handle;
}

}  // namespace

// A retry of an output download of backend job 42 gives a row with job_id 42, mode repoint and
// kind output. Any target kind other than "output" is recorded as a folder.
transfers::StartRow folder_download_row(const DownloadTarget& target, bool repoint, const std::string& job_id,
                                        const std::string& prefix, const std::string& dest_folder) {
  transfers::StartRow row;
  row.job_id = target.backend_job;
  row.mode = repoint ? transfers::StartMode::repoint : transfers::StartMode::fresh;
  row.engine_id = job_id;
  row.label = target.label;
  row.prefix = prefix;
  row.dest = dest_folder;
  row.kind = target.kind == "output" ? transfers::TransferKind::output : transfers::TransferKind::folder;
  return row;
}

std::optional<transfers::TransferHandle> begin_folder_download_row(const transfers::TransfersRecorder& recorder,
                                                                   transfers::StartRow row,
                                                                   const std::optional<std::string>& owner) {
  if (!recorder_enabled(recorder)) return std::nullopt;
  return transfers::begin_transfer(recorder, std::move(row), owner, std::nullopt);
}

namespace {

// A started download from its answer to its run: the listing (waited out
// while the farm or its storage cannot serve it), then the job. A refusal
// ends the run with its reason, told to the page and the row; a stop at
// quit leaves the row for the next start's take-up.
struct ListedStart {
  std::shared_ptr<context::AppContext> ctx;
  std::string job_id, prefix;
  std::filesystem::path dest;
  DownloadTuning tuning;
  api::ApiClient pinned;
  api::StsSession sts;
  // Shared with the cancel registry's entry: Cancel, sign-out and quit all stop the run through
  // it, and only the user mark tells them apart.
  CancelFlag cancel;
  // Held while it lists, so a Pause then holds the run as it begins.
  std::shared_ptr<transport::PauseSwitchRegistry::Guard> pause;
  std::optional<transfers::TransferHandle> handle;
  transport::ProgressSink sink;
  std::function<void(const RunSummary&)> on_end;

  void operator()(std::stop_token quit) {
    // Quit becomes a stop of the same flag a Cancel uses, so the listing has one token to watch.
    // No user mark is set here, which is how ended() recognises a quit. If quit was requested
    // before the task began, the callback runs at once in the constructor.
    std::stop_callback on_quit(quit, [c = cancel]() mutable { c.request_stop(); });
    PrefixDownloadOptions options;
    // Copied, not moved: when download_prefix throws, ended() still has to call it.
    options.on_end = on_end;
    options.stop = cancel.get_token();
    options.cancel = cancel;
    options.listing_waits = [sink = sink](bool waiting, bool storage) {
      transport::ProgressEvent e;
      e.waiting = waiting;
      e.waiting_storage = storage;
      if (sink) sink(e);
    };
    try {
      DownloadStartResult started = download_prefix(job_id, prefix, dest, tuning, pinned, sts,
                                                    download_services(ctx, pinned), sink, std::move(options));
      // The row has stood at 0 bytes and 0 files since the answer; the finished listing brings the
      // real totals.
      if (handle) record_download_start(*handle, &started, nullptr);
      return;
    } catch (...) {
      ended(command::caught_error());
    }
  }

  // Closes a run whose start threw. A quit leaves the store and the row untold; a Cancel or a
  // refusal marks the run ended in the store and sends a final event.
  void ended(const command::CmdError& e) {
    // While this entry stands, reserve_run refuses a retry of the same id as already running, so
    // it goes on every road.
    transport::remove_cancel_entry(ctx->download_cancels, job_id, cancel);
    const bool by_user = take_user_cancel(job_id);
    if (cancel.stop_requested() && !by_user) {
      log::info(kLogTarget, "download stopped while it listed — left for the next start",
                {log::text("job_id", job_id)});
    } else {
      // A failing store write must not keep the page and the row from their final event below.
      util::best_effort([&] { ctx->download_store.set_job_run_ended(job_id, true); });
      if (!by_user)
        log::warn(kLogTarget, "download ended before its run began",
                  {log::text("job_id", job_id), log::text("error", e.text())});
      transport::ProgressEvent end;
      end.finished = true;
      end.outcome = transport::UploadOutcome::failed;
      // A Cancel is told as "cancelled" whatever error the stopped listing threw; otherwise the
      // reason is the refusal's code.
      end.failed_reason = by_user ? std::string("cancelled") : command::code_string(e.code);
      if (sink) sink(end);
    }
    if (on_end) on_end(RunSummary{});
  }
};

}  // namespace

// Returns once the job is in the store, with totals of 0 and 0, because the listing has yet to
// run. The checks before reserve_run hold nothing and can simply throw; from the try block on, a
// failure has to give the reserved id back.
DownloadStartResult download_start(const std::shared_ptr<context::AppContext>& ctx_ptr,
                                   const std::optional<std::string>& prefix_arg, const std::string& dest_folder,
                                   transport::ProgressSink on_progress, const std::optional<std::string>& transfer_id,
                                   std::function<void(const RunSummary&)> on_end) {
  auto& ctx = *ctx_ptr;
  auto owner = transfer_commands::ledger::transfers_owner_id(ctx.transfers_recorder, ctx.api.get());
  auto key = account_key(ctx.api.get());
  // A null client has no key either, so past this line `*ctx.api` is valid.
  if (!key) throw command::CmdError(command::Code::auth_no_token, "not signed in \u2014 sign in to download");
  api::ApiClient pinned = api::pin_client_to_account(*ctx.api, *key);
  std::optional<TransferId> parsed = parsed_transfer_id(transfer_id);
  check_dest_folder(ctx.transfers_recorder, dest_folder);
  std::filesystem::path dest(dest_folder);
  api::StsSession sts = api::fetch_sts_session(pinned);
  // Without a prefix the session's own prefix is taken, with a trailing slash.
  // download_transfer_id resolves it the same way; if the two differed, a retry's id would not
  // match its download.
  std::string prefix = prefix_arg ? *prefix_arg : api::ensure_trailing_slash(sts.prefix);
  DownloadTarget target = describe_download_target(prefix, dest);
  std::string job_id = run_id_for(ctx.job_seq, parsed, transfer_id, target, prefix, dest_folder);
  DownloadTuning tuning;
  tuning.stable_id = parsed.has_value();
  CancelFlag reserved = reserve_run(ctx.download_cancels, job_id);
  // Pause and cancel look the account up in this map, so the owner is noted before the page learns
  // the id.
  transfers::remember_engine_owner(ctx.engine_owners, job_id, *key);

  // Pacing wraps the page's channel alone. The history row is added around it afterwards and so
  // receives every event unpaced.
  transport::ProgressSink sink = transport::paced_for_page(std::move(on_progress));
  std::optional<transfers::TransferHandle> handle =
      begin_download_row(ctx.transfers_recorder,
                         folder_download_row(target, parsed.has_value(), job_id, prefix, dest_folder), owner, sink);
  try {
    // Inside the try, so that an unusable destination gives the id back and also reaches the
    // history row.
    check_prefix_download(prefix, dest, sts);
    // The job is known to the ledger before it lists: a launch that ends
    // meanwhile leaves its row for the next start to list again.
    reset_download_job_ledger(ctx.download_store, job_id, prefix, dest);
    ctx.download_store.upsert_download_job(job_id, prefix, dest.string());
    ctx.download_store.mark_job_listing(job_id);
  } catch (...) {
    transport::remove_cancel_entry(ctx.download_cancels, job_id, reserved);
    command::CmdError e = command::caught_error();
    if (handle) record_download_start(*handle, nullptr, &e);
    throw e;
  }
  // The row stands from the answer on, with no file yet: it lists.
  if (handle) transfers::set_transfer_totals(*handle, 0, 0);
  // The pause switch is acquired here rather than in the task, so a Pause sent right after the
  // answer already finds it.
  ListedStart run{ctx_ptr,
                  job_id,
                  prefix,
                  dest,
                  tuning,
                  pinned,
                  sts,
                  reserved,
                  std::make_shared<transport::PauseSwitchRegistry::Guard>(transport::PauseSwitchRegistry::acquire(
                      ctx.pause_switches, transport::TransferFamily::download, job_id)),
                  handle,
                  std::move(sink),
                  std::move(on_end)};
  ctx.tasks.spawn([run = std::move(run)](std::stop_token quit) mutable { run(std::move(quit)); });
  return DownloadStartResult{job_id, 0, 0};
}

// The id a retry hands back to download_start, derived from prefix and folder alone. With an
// explicit prefix no client is needed; without one the session has to be fetched to learn it.
std::string download_transfer_id(context::AppContext& ctx, const std::optional<std::string>& prefix,
                                 const std::string& dest_folder) {
  std::string resolved;
  if (prefix) {
    resolved = *prefix;
  } else {
    if (!ctx.api) throw command::CmdError(command::Code::auth_no_token, "not signed in \u2014 sign in to download");
    resolved = api::ensure_trailing_slash(api::fetch_sts_session(*ctx.api).prefix);
  }
  return transfer_id_hash(resolved, dest_folder);
}

// Accepts a running engine id or the number of a history row, trying the engine id first. Each
// mismatch gives the same unknown-id error, whether the id does not exist, has finished or belongs
// to another account.
void set_download_paused(const ledger::TransferControl& on, const std::string& id, bool paused) {
  auto unknown = [&] {
    return command::CmdError(command::Code::transfers_unknown_id, "no running Download transfer with id " + id);
  };
  std::string engine_id;
  auto entry = on.switches.find(id);
  if (entry && entry->kind == transport::TransferFamily::download) {
    engine_id = id;
  } else {
    // A history row id of an open download of this account.
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    long long row_id = id.empty() ? 0 : std::strtoll(id.c_str(), &end, 10);
    // The whole text has to be a number: "12" gives row 12, while "12a" leaves `end` on the "a"
    // and is unknown. The empty case is tested first because `end` is still null then.
    if (id.empty() || errno != 0 || *end != '\0' || !on.recorder.store()) throw unknown();
    const auto& history = *on.recorder.store();
    auto row = history.get_transfer(row_id);
    auto owner = ledger::transfers_owner_id(on.recorder, on.api);
    auto stored_owner = history.select_transfer_owner(row_id);
    bool download_kind =
        row && (row->kind == "output" || row->kind == "folder" || row->kind == "autodl" || row->kind == "keys");
    // The row must be an open download with an engine id, and both owners must be known and equal;
    // a missing owner on either side refuses.
    if (!download_kind || row->finished_at || !row->engine_id || !owner || !stored_owner || *stored_owner != owner)
      throw unknown();
    engine_id = *row->engine_id;
  }
  // Needed on both roads: a switch found by engine id says nothing about whose run it is.
  if (!ledger::engine_belongs_to_account(on.owners, on.api, engine_id)) throw unknown();
  // The recorder hears of the change only after the switch took it, so history does not show a
  // pause that never happened.
  if (!on.switches.set_paused(engine_id, transport::TransferFamily::download, paused)) throw unknown();
  if (on.recorder.is_recording()) on.recorder.send(transfers::msg::Paused{engine_id, paused});
  log::info("pmf_desktop_lib::transfers", "transfer paused state changed",
            {log::text("engine_id", engine_id), log::flag("paused", paused)});
}

// An id of this account without a cancel entry is passed over quietly, as there is no run left to
// stop.
void download_cancel(context::AppContext& ctx, const std::string& job_id) {
  if (!ledger::engine_belongs_to_account(ctx.engine_owners, ctx.api.get(), job_id))
    throw command::CmdError(command::Code::transfers_unknown_id, "no running transfer with id " + job_id);
  auto map = ctx.download_cancels.lock();
  if (auto it = map->find(job_id); it != map->end()) {
    // The mark goes before the stop. The other way round, the run could reach ended() unmarked and
    // be taken for a quit, leaving its row open.
    transport::download::mark_user_cancel(job_id);
    it->second.request_stop();
  }
}

// The entries stay in the map, so the number returned is that of the runs told to stop, not of
// those already over.
std::size_t cancel_running_downloads(transport::CancelRegistry& cancels) {
  auto map = cancels.lock();
  for (auto& [id, flag] : *map) {
    transport::download::mark_user_cancel(id);
    flag.request_stop();
  }
  return map->size();
}

void download_pause(context::AppContext& ctx, const std::string& id) {
  set_download_paused(context::transfer_control(ctx), id, true);
}

void download_resume(const std::shared_ptr<context::AppContext>& ctx, const std::string& id) {
  const auto control = context::transfer_control(*ctx);
  constexpr auto kDownload = transport::TransferFamily::download;
  try {
    set_download_paused(control, id, false);
  } catch (const command::CmdError& e) {
    // Only an unknown id leads on to the take-up; other errors go straight to the page.
    if (e.code != command::Code::transfers_unknown_id) throw;
    // A row the page lists that no run drives: its Resume takes it up, and
    // the run goes at once rather than held as the row was left.
    auto engine = ledger::ended_row_engine(control, id, kDownload);
    if (!engine) throw;
    download_resume_all(ctx, {});
    // The take-up is not told which row was meant, so this checks that the wanted engine really
    // runs now. If not, the first unknown-id error is thrown on.
    if (!ledger::is_running_engine(*ctx->pause_switches, kDownload, *engine)) throw;
    set_download_paused(control, *engine, false);
  }
}

// A start wins when both pointers are given, and nothing happens when both are null.
void record_download_start(const transfers::TransferHandle& handle, const DownloadStartResult* started,
                           const command::CmdError* refused) {
  if (started) {
    transfers::set_transfer_totals(handle, started->total_bytes, started->total_files);
    return;
  }
  // Only a full disk, an invalid destination or a link in it closes the row as failed; other
  // refusals return here and leave the row as it is.
  if (!refused ||
      (refused->code != command::Code::downloads_disk_full && refused->code != command::Code::downloads_dest_invalid &&
       refused->code != command::Code::downloads_dest_link))
    return;
  transfers::set_transfer_totals(handle, 0, 0);
  transfers::TransferReport finish;
  finish.finished = true;
  finish.outcome = transport::UploadOutcome::failed;
  finish.failed_reason = command::code_string(refused->code);
  transfers::report_transfer_progress(handle, std::move(finish));
}

DownloadStartResult start_recorded_download(const std::string& job_id, const std::string& prefix,
                                            const std::filesystem::path& dest, std::vector<DownloadEntry> plan,
                                            const DownloadServices& services, transport::ProgressSink sink,
                                            const transfers::TransferHandle* handle) {
  DownloadStartResult started;
  try {
    started = DownloadJobStart{.job_id = job_id,
                               .prefix = prefix,
                               .dest = dest,
                               .manifest = std::move(plan),
                               .tuning = DownloadTuning{},
                               .services = services,
                               .sink = std::move(sink)}
                  .start();
  } catch (const command::CmdError& e) {
    if (handle) record_download_start(*handle, nullptr, &e);
    throw;
  }
  // The plan was complete before the start, so the totals are known at once, unlike in
  // download_start.
  if (handle) record_download_start(*handle, &started, nullptr);
  return started;
}

}  // namespace pmf::transfer_commands::download
