/*
 * Turns a selection of cloud keys into one running download job and a summary for the page. The
 * request is checked first (key count, sign-in, destination, keys), then the selection is listed
 * in storage, matched, given local paths and reduced by the files already on disk. What remains is
 * started as a job whose progress sink feeds both the page and the history row. The summary is
 * filled along the way, so an early return with no job still reports paths, missing keys and
 * skipped names. Farm requests go through a client pinned at the start to one account.
 */
#include "transfer_commands/spaces/download_keys.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "api/client.hpp"
#include "api/cmd.hpp"
#include "api/endpoints.hpp"
#include "api/errors.hpp"
#include "api/s3_list.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "transfer_commands/download/download_commands.hpp"
#include "transfer_commands/download/download_root.hpp"
#include "transfer_commands/ledger/commands.hpp"
#include "transfer_commands/spaces/key_plan.hpp"
#include "transfer_commands/upload/keys.hpp"
#include "transfers/handle.hpp"
#include "transport/download/job_start.hpp"
#include "transport/download/prefix_download.hpp"
#include "transport/download/safe_path.hpp"
#include "util/runtime.hpp"
#include "util/unicode_trim.hpp"
#include "util/unix_time.hpp"

namespace pmf::transfer_commands::spaces {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "pmf_desktop_lib::transport::spaces_keys";

constexpr command::Code kUnsafeName = command::Code::downloads_unsafe_name;

// The run's progress with the listed files that could not be saved under
// their cloud names: in the totals, and at the end failed with their reason.
void count_unsafe_names(transport::ProgressEvent& e, const std::vector<std::string>& unsafe) {
  if (unsafe.empty()) return;
  const auto n = static_cast<std::uint32_t>(unsafe.size());
  // Added on each event, so the total stays steady through the run: 3 files in the engine and 2
  // unsafe names show as 5 from the first event on.
  e.total_files += n;
  if (!e.finished) return;
  e.failed += n;
  // Only complete is lowered; any other outcome is kept, as is a failure reason the event already
  // carries.
  if (e.outcome == transport::UploadOutcome::complete) e.outcome = transport::UploadOutcome::partial;
  if (!e.failed_reason) e.failed_reason = command::code_string(kUnsafeName);
  for (const auto& k : unsafe) e.omitted_keys.push_back({k, command::code_string(kUnsafeName)});
}

}  // namespace

void report_unsafe_names(DownloadKeysSummary& summary, const std::vector<std::string>& unsafe) {
  for (const auto& k : unsafe)
    log::warn(kLogTarget, "listed key has no safe local path — skipped", {log::text("key", k)});
  summary.unsafe_names = unsafe;
}

transport::ProgressSink counting_unsafe_names(transport::ProgressSink sink, std::vector<std::string> unsafe) {
  if (unsafe.empty()) return sink;
  // The event is taken by value, so the counts are added to a private copy. The closure owns the
  // names because the sink is called after this function has returned.
  return [sink = std::move(sink), unsafe = std::move(unsafe)](transport::ProgressEvent e) {
    count_unsafe_names(e, unsafe);
    if (sink) sink(e);
  };
}

FoundKeys find_under_keys(const api::ApiClient& pinned, const api::StsSession& sts,
                          const std::vector<std::string>& chosen, std::shared_ptr<const platform::Clock> clock,
                          std::size_t cap) {
  const transport::RetryPolicy retry = transport::download::answering_listing_policy(std::move(clock));
  Listing listing = list_under_keys(
      chosen,
      [&](const std::string& prefix, const std::optional<std::string>& token) {
        try {
          return transport::download::list_objects_retried(pinned, sts, prefix, token, retry);
        } catch (...) {
          throw manifest_failed_error(std::current_exception());
        }
      },
      cap);
  KeyMatch match = match_keys_to_listing(listing.objects, chosen);
  // A key the cap cut off may have no object in the listing, and the match then calls it missing.
  // It is taken out again here, since nothing is known about what is stored under it.
  std::erase_if(match.missing, [&](const std::string& k) {
    return std::find(listing.unlisted.begin(), listing.unlisted.end(), k) != listing.unlisted.end();
  });
  return {std::move(listing), std::move(match)};
}

void summarise_found(DownloadKeysSummary& summary, const std::vector<api::KeyDownload>& chosen, FoundKeys& found) {
  summary.truncated = found.listing.truncated;
  std::vector<transfer_commands::upload::ChosenItem> chosen_items;
  chosen_items.reserve(chosen.size());
  for (const auto& i : chosen) chosen_items.push_back({i.key, fs::path(i.local_path)});
  // Must run before `missing` is moved into the summary below, because the exclusion reads it.
  summary.paths =
      transfer_commands::upload::collect_paths_excluding(chosen_items, found.match.missing, found.listing.unlisted);
  summary.missing = std::move(found.match.missing);
}

void to_json(util::OrderedJson& j, const DownloadKeysSummary& s) {
  // An absent job id is written as null rather than left out, so the page finds the same fields in
  // every answer.
  j["jobId"] = s.job_id ? util::OrderedJson(*s.job_id) : util::OrderedJson(nullptr);
  j["totalFiles"] = s.total_files;
  j["totalBytes"] = s.total_bytes;
  j["alreadyHere"] = s.already_here;
  j["paths"] = s.paths;
  j["missing"] = s.missing;
  j["unsafeNames"] = s.unsafe_names;
  j["truncated"] = s.truncated;
}

KeysRequester keys_requester(const transfers::TransfersRecorder& recorder, const api::ApiClient* api,
                             std::size_t key_count) {
  // The count is tested before the account, so an empty or oversized request is refused without a
  // look at the sign-in. Exactly the cap is allowed, one more key is not.
  if (key_count == 0) throw command::CmdError(command::Code::downloads_empty_selection, "no key to download");
  if (key_count > api::kMaxDownloadKeys)
    throw command::CmdError(
        command::Code::downloads_too_many_keys,
        std::to_string(key_count) + " keys asked, at most " + std::to_string(api::kMaxDownloadKeys) + " per request");
  auto owner = transfer_commands::ledger::transfers_owner_id(recorder, api);
  auto account = api ? api::current_account_key(*api) : std::nullopt;
  if (!account) throw command::CmdError(command::Code::auth_no_token, "not signed in \u2014 sign in to download");
  // `account` can only be set when `api` is non-null, so the dereference needs no test of its own.
  api::ApiClient pinned = api::pin_client_to_account(*api, *account);
  return KeysRequester{std::move(owner), std::move(*account), std::move(pinned)};
}

namespace {

// The chosen folder, else the configured download folder; absolute, since a
// relative folder would land wherever this process happens to run.
std::string download_destination(const state::RealtimeStore& settings, const std::optional<std::string>& dest_folder) {
  std::string dest;
  // A given folder wins even when it is blank: it is then refused below, not replaced by the
  // configured one.
  if (dest_folder) {
    dest = *dest_folder;
  } else {
    auto configured = transfer_commands::download::default_download_folder(settings).dest_folder;
    if (!configured)
      throw command::CmdError(command::Code::shell_no_download_folder, "no download folder is configured");
    dest = *configured;
  }
  // Trimmed for the test only; `dest` keeps its own spaces. A folder of blanks is refused here,
  // one like "Downloads" by the absolute check that follows.
  if (util::trim_unicode_ws(dest).empty())
    throw command::CmdError(command::Code::downloads_dest_invalid, "no destination folder chosen");
  if (!fs::path(dest).is_absolute())
    throw command::CmdError(command::Code::downloads_dest_invalid,
                            "the destination folder is not an absolute path: " + dest);
  return dest;
}

api::StsSession space_session(const api::ApiClient& pinned) {
  try {
    return api::fetch_sts_session(pinned);
  } catch (...) {
    throw manifest_failed_error(std::current_exception());
  }
}

// The chosen keys, each a file or folder of the base with a safe place.
std::vector<api::KeyDownload> checked_keys(const std::string& base_key, const std::vector<std::string>& keys,
                                           const std::string& dest) {
  // Adapts the path check to what check_download_keys takes: the local path as text, or nothing
  // when the key has no place under the folder.
  return api::check_download_keys(base_key, keys, dest, [](const std::string& d, const std::string& rel) {
    auto local = download::safe_download_path(d, rel);
    if (auto* p = std::get_if<fs::path>(&local)) return std::optional<std::string>(p->string());
    return std::optional<std::string>();
  });
}

transfers::StartRow history_row(const std::string& job_id, const std::string& base_key,
                                const std::vector<std::string>& chosen, const std::string& dest) {
  transfers::StartRow row;
  row.mode = transfers::StartMode::fresh;
  row.engine_id = job_id;
  row.kind = transfers::TransferKind::folder;
  row.label = key_basename(base_key, chosen);
  row.prefix = base_key;
  row.dest = dest;
  return row;
}

}  // namespace

DownloadKeysSummary spaces_download_keys(const std::shared_ptr<context::AppContext>& ctx_ptr, const std::string& base,
                                         const std::vector<std::string>& keys,
                                         const std::optional<std::string>& dest_folder,
                                         transport::ProgressSink on_progress) {
  context::AppContext& ctx = *ctx_ptr;
  // The count before duplicates are dropped; whose history row, and whose
  // farm requests.
  auto [owner, account, pinned] = keys_requester(ctx.transfers_recorder, ctx.api.get(), keys.size());
  const std::string dest = download_destination(ctx.realtime_store, dest_folder);
  api::StsSession sts = space_session(pinned);
  std::string base_key = api::check_spaces_prefix(sts.prefix, base);
  auto items = checked_keys(base_key, keys, dest);
  std::vector<std::string> chosen;
  chosen.reserve(items.size());
  for (const auto& i : items) chosen.push_back(i.key);

  FoundKeys found = find_under_keys(pinned, sts, chosen, ctx.clock);
  // Thrown before a job id is taken or a row begun, so a selection with nothing stored leaves no
  // trace in the history.
  if (found.match.plan.empty())
    throw command::CmdError(command::Code::downloads_empty_selection, "none of these items is in PMF Spaces");
  DownloadKeysSummary summary;
  summarise_found(summary, items, found);
  // Listed keys are the storage's, not the user's choice: each must make a
  // safe path under the destination too, or it is skipped and reported.
  Placement placement = place_entries(std::move(found.match.plan), base_key, dest);
  report_unsafe_names(summary, placement.unsafe);
  // Only placed entries are compared with the disk. If every listed file is unsafe, the plan comes
  // back empty and the answer has no job id but still names them.
  AlreadyHere here = drop_already_in_folder(ctx.download_store, dest, placement.placed);
  summary.already_here = here.already_here;
  // Nothing left to fetch: no job, no row.
  if (here.plan.empty()) return summary;

  std::string job_id = context::next_job_id(ctx);
  // Recorded before the engine starts: a pause by engine id is refused while no owner is known for
  // the run.
  transfers::remember_engine_owner(ctx.engine_owners, job_id, account);
  std::optional<transfers::TransferHandle> handle =
      begin_keys_row(ctx.transfers_recorder, history_row(job_id, base_key, chosen, dest), owner, chosen);
  // The bytes move after the answer. Files left out for their names belong
  // to the run: counted in its totals, failed at its end with their reason,
  // so the run is partial, never complete.
  transport::ProgressSink sink =
      counting_unsafe_names(tee_progress_sink(std::move(on_progress), handle), placement.unsafe);
  // The unsafe-name counter wraps the tee, so page and history see the same corrected totals.
  // Without a recording there is no handle and null is passed.
  const download::DownloadStartResult started = transfer_commands::download::start_recorded_download(
      job_id, base_key, dest, std::move(here.plan), transfer_commands::download::download_services(ctx_ptr, pinned),
      std::move(sink), handle ? &*handle : nullptr);
  summary.job_id = started.job_id;
  summary.total_files = started.total_files;
  summary.total_bytes = started.total_bytes;
  return summary;
}

}  // namespace pmf::transfer_commands::spaces
