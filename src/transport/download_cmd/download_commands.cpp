/*
 * Carries out the user's download commands: start, pause, resume, cancel, and working out a folder
 * download's stable id. A start settles account, destination, prefix and job id in that order,
 * reserves the id if it is a stable one, opens a history row when the recorder is enabled, and
 * then hands over to download_prefix. Pause and cancel act on a running download through the
 * context's pause switches and cancel map. Both first compare the engine's recorded owner with the
 * current account, so the owner has to be remembered before the download begins.
 */
#include "transport/download_cmd/download_commands.hpp"

#include <cstdlib>

#include "api/client.hpp"
#include "api/cmd.hpp"
#include "api/endpoints.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "transfers/handle.hpp"
#include "transfers/store.hpp"
#include "transfers_cmd/commands.hpp"
#include "transport/download/api_sign_api.hpp"
#include "transport/download/job_start.hpp"
#include "transport/download/prefix_download.hpp"
#include "transport/download/run_context.hpp"
#include "transport/download/transfer_ids.hpp"
#include "transport/download_cmd/resume.hpp"
#include "util/quoted.hpp"
#include "util/unicode_trim.hpp"

namespace pmf::transport::download_cmd {

using namespace download;

namespace {

std::optional<std::string> account_key(context::AppContext& ctx) {
  if (!ctx.api) return std::nullopt;
  return api::current_account_key(*ctx.api);
}

// Both sides must be known: when signed out, or for an engine without a recorded owner, the answer
// is false rather than a match of two missing values.
bool engine_belongs_to_account(context::AppContext& ctx, const std::string& engine_id) {
  auto owner = transfers::engine_owner(ctx.engine_owners, engine_id);
  auto current = account_key(ctx);
  return owner && current && *owner == *current;
}

bool recorder_enabled(const context::AppContext& ctx) {
  return ctx.transfers_recorder.mode() != transfers::RecorderMode::disabled;
}

}  // namespace

// Several of these members are raw pointers into the context. keep_alive holds the context itself,
// so they stay valid for as long as the services are kept.
DownloadServices download_services(const std::shared_ptr<context::AppContext>& ctx, const api::ApiClient& client) {
  DownloadServices sv;
  sv.sign_api = std::make_shared<ApiSignApi>(client);
  sv.http = client.http();
  sv.byte_budget = &ctx->byte_budget;
  // Aliasing constructor: the pointer leads to the pause switch but shares ownership of the whole
  // context.
  sv.global_pause = std::shared_ptr<const sync::Watch<bool>>(ctx, &ctx->pause_switch);
  sv.pauses = ctx->pause_switches;
  sv.store = &ctx->download_store;
  sv.cancels = &ctx->download_cancels;
  sv.dest_locks = ctx->dest_locks;
  sv.keep_alive = ctx;
  sv.tasks = &ctx->tasks;
  return sv;
}

void remove_cancel_entry(context::AppContext& ctx, const std::string& job_id, const CancelFlag& flag) {
  transport::remove_cancel_entry(ctx.download_cancels, job_id, flag);
}

DownloadStartResult download_start(const std::shared_ptr<context::AppContext>& ctx_ptr,
                                   const std::optional<std::string>& prefix_arg, const std::string& dest_folder,
                                   ProgressSink on_progress, const std::optional<std::string>& transfer_id,
                                   std::function<void(const RunSummary&)> on_end) {
  auto& ctx = *ctx_ptr;
  auto owner = transfers_cmd::transfers_owner_id(ctx);
  auto key = account_key(ctx);
  if (!key) throw command::CmdError("auth.no-token", "not signed in \u2014 sign in to download");
  // Session, signing and download use this client, made for the same key that is later remembered
  // as the engine's owner, instead of reading ctx.api again.
  api::ApiClient pinned = api::pin_client_to_account(*ctx.api, *key);
  std::optional<TransferId> parsed;
  if (transfer_id) {
    // A malformed id is turned down here, before the storage session is fetched.
    parsed = parse_transfer_id(*transfer_id);
    if (!parsed)
      throw command::CmdError("downloads.invalid-transfer-id", "not a download transfer id: " + quoted_text(*transfer_id));
  }
  // Trimming serves only this test; a destination with other text in it is used exactly as given,
  // outer spaces included.
  if (trim_unicode_ws(dest_folder).empty()) {
    if (recorder_enabled(ctx))
      ctx.transfers_recorder.emit(transfers::DestUnavailable{"downloads.dest-invalid", dest_folder, "folder"});
    throw command::CmdError("downloads.dest-invalid", "no destination folder chosen");
  }
  std::filesystem::path dest(dest_folder);
  api::StsSession sts = api::fetch_sts_session(pinned);
  // Only the session's prefix gets a trailing slash. A caller's prefix stays untouched, as in
  // download_transfer_id, so both functions hash the same text.
  std::string prefix = prefix_arg ? *prefix_arg : api::ensure_trailing_slash(sts.prefix);
  DownloadTarget target = describe_download_target(prefix, dest);
  std::string job_id;
  if (!parsed) {
    job_id = context::next_job_id(ctx);
  } else {
    // Compares against the raw dest_folder string, not the path object, because the hash was taken
    // over those bytes.
    if (!check_transfer_id(*parsed, *transfer_id, target, prefix, dest_folder))
      throw command::CmdError("downloads.invalid-transfer-id", "the transfer id does not name this download");
    if (parsed->kind == TransferId::Kind::output) {
      target.kind = "output";
      target.backend_job = parsed->number;
    } else {
      // The id decides the kind: a "fold-" id whose prefix describes an output is still recorded
      // as a folder.
      target.kind = "folder";
    }
    job_id = *transfer_id;
  }
  DownloadTuning tuning;
  tuning.stable_id = parsed.has_value();
  std::optional<CancelFlag> reserved;
  if (parsed) {
    // The lock covers both the lookup and the insert, so of two starts with the same stable id one
    // gets already-running. If download_prefix throws, the catch branches below take the entry
    // back; left behind, it would block the next attempt.
    auto map = ctx.download_cancels.lock();
    if (map->count(job_id)) throw command::CmdError("downloads.already-running", "download " + job_id + " is already running");
    reserved = CancelFlag();
    (*map)[job_id] = *reserved;
  }
  // Must come before download_prefix, since pause and cancel refuse an engine id without a known
  // owner.
  transfers::remember_engine_owner(ctx.engine_owners, job_id, *key);

  std::optional<transfers::TransferHandle> handle;
  ProgressSink sink = std::move(on_progress);
  if (recorder_enabled(ctx)) {
    transfers::StartRow row;
    row.job_id = target.backend_job;
    row.mode = parsed ? transfers::StartMode::repoint : transfers::StartMode::fresh;
    row.engine_id = job_id;
    row.label = target.label;
    row.prefix = prefix;
    row.dest = dest_folder;
    row.kind = target.kind == "output" ? transfers::TransferKind::output : transfers::TransferKind::folder;
    handle = transfers::begin_transfer(ctx.transfers_recorder, std::move(row), owner, std::nullopt);
    // The wrapper owns the caller's sink and a copy of the handle, as it is passed on to the
    // download and must not refer to locals of this function. An empty caller sink is allowed;
    // history is still fed.
    sink = [channel = std::move(sink), h = *handle](const ProgressEvent& e) {
      if (channel) channel(ProgressEvent(e));
      transfers::report_transfer_progress(h, transfers::transfer_report_of(e));
    };
  }

  PrefixDownloadOptions options;
  options.on_end = std::move(on_end);
  try {
    DownloadStartResult started =
        download_prefix(job_id, prefix, dest, tuning, pinned, sts, download_services(ctx_ptr, pinned), std::move(sink),
                        std::move(options));
    if (handle) record_download_start(*handle, &started, nullptr);
    return started;
  } catch (const command::CmdError& e) {
    if (reserved) remove_cancel_entry(ctx, job_id, *reserved);
    if (handle) record_download_start(*handle, nullptr, &e);
    throw;
  } catch (...) {
    if (reserved) remove_cancel_entry(ctx, job_id, *reserved);
    // Other exceptions are turned into a CmdError, so the history row and the caller see the same
    // code.
    command::CmdError e = command::into_command_error(std::current_exception());
    if (handle) record_download_start(*handle, nullptr, &e);
    throw e;
  }
}

// The result is accepted by download_start when given the same prefix and destination. With no
// prefix, both take it from the session, so a session with a different prefix makes the id fail
// the check there.
std::string download_transfer_id(context::AppContext& ctx, const std::optional<std::string>& prefix,
                                 const std::string& dest_folder) {
  std::string resolved;
  if (prefix) {
    resolved = *prefix;
  } else {
    if (!ctx.api) throw command::CmdError("auth.no-token", "not signed in \u2014 sign in to download");
    resolved = api::ensure_trailing_slash(api::fetch_sts_session(*ctx.api).prefix);
  }
  return transfer_id_hash(resolved, dest_folder);
}

// Accepts either an engine id or the number of a history row. The engine id is tried first; a row
// number is translated to the engine id stored in that row. Every refusal is the same unknown-id
// error, so it does not reveal whether a row is finished or belongs to someone else.
void set_download_paused(context::AppContext& ctx, const std::string& id, bool paused) {
  auto unknown = [&] {
    return command::CmdError("transfers.unknown-id", "no running Download transfer with id " + id);
  };
  std::string engine_id;
  auto entry = ctx.pause_switches->find(id);
  if (entry && entry->kind == TransferFamily::download) {
    engine_id = id;
  } else {
    // A history row id of an open download of this account.
    char* end = nullptr;
    errno = 0;
    long long row_id = id.empty() ? 0 : std::strtoll(id.c_str(), &end, 10);
    // The empty test comes first because end is still null then. "12x" fails since parsing stops
    // at the "x", and a number too large sets errno.
    if (id.empty() || errno != 0 || *end != '\0' || !ctx.transfers_recorder.store()) throw unknown();
    const auto& history = *ctx.transfers_recorder.store();
    auto row = history.get_transfer(row_id);
    auto owner = transfers_cmd::transfers_owner_id(ctx);
    auto stored_owner = history.select_transfer_owner(row_id);
    bool download_kind = row && (row->kind == "output" || row->kind == "folder" || row->kind == "autodl" ||
                                 row->kind == "keys");
    if (!download_kind || row->finished_at || !row->engine_id || !owner || !stored_owner || *stored_owner != owner)
      throw unknown();
    engine_id = *row->engine_id;
  }
  // Applies to both ways of finding the id; the switch lookup above did not look at the owner.
  if (!engine_belongs_to_account(ctx, engine_id)) throw unknown();
  if (!ctx.pause_switches->set_paused(engine_id, TransferFamily::download, paused)) throw unknown();
  // History hears of the change only after the switch has accepted it.
  if (ctx.transfers_recorder.is_recording()) ctx.transfers_recorder.send(transfers::msg::Paused{engine_id, paused});
  log::info("pmf_desktop_lib::transfers", "transfer paused state changed",
            {log::text("engine_id", engine_id), log::flag("paused", paused)});
}

void download_cancel(context::AppContext& ctx, const std::string& job_id) {
  if (!engine_belongs_to_account(ctx, job_id))
    throw command::CmdError("transfers.unknown-id", "no running transfer with id " + job_id);
  // Held until the stop is requested, so the entry cannot be removed in between. An owned download
  // with no entry is left alone without an error.
  auto map = ctx.download_cancels.lock();
  if (auto it = map->find(job_id); it != map->end()) {
    // Marked before the stop is requested, so code that reacts to the stop can already find that
    // the user asked for it.
    download::mark_user_cancel(job_id);
    it->second.request_stop();
  }
}

void download_pause(context::AppContext& ctx, const std::string& id) { set_download_paused(ctx, id, true); }

void download_resume(context::AppContext& ctx, const std::string& id) { set_download_paused(ctx, id, false); }

// Exactly one of started and refused is set by the callers here. A successful start writes the
// totals; a refusal closes the row as failed only for the two codes tested below.
void record_download_start(const transfers::TransferHandle& handle, const DownloadStartResult* started,
                           const command::CmdError* refused) {
  if (started) {
    transfers::set_transfer_totals(handle, started->total_bytes, started->total_files);
    return;
  }
  if (!refused || (refused->code != "downloads.disk-full" && refused->code != "downloads.dest-invalid")) return;
  transfers::set_transfer_totals(handle, 0, 0);
  transfers::TransferReport finish;
  finish.finished = true;
  finish.outcome = "failed";
  finish.failed_reason = refused->code;
  transfers::report_transfer_progress(handle, std::move(finish));
}

}  // namespace pmf::transport::download_cmd
