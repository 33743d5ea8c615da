#include "transport/spaces/download_keys.hpp"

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
#include "transfers/handle.hpp"
#include "transfers_cmd/commands.hpp"
#include "transport/download/job_start.hpp"
#include "transport/download/prefix_download.hpp"
#include "transport/download/safe_path.hpp"
#include "transport/download_cmd/download_commands.hpp"
#include "transport/download_cmd/download_root.hpp"
#include "transport/spaces/key_plan.hpp"
#include "transport/upload_cmd/keys.hpp"
#include "util/runtime.hpp"
#include "util/unicode_trim.hpp"
#include "util/unix_time.hpp"

namespace pmf::transport::spaces {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "pmf_desktop_lib::transport::spaces_keys";

constexpr std::string_view kUnsafeName = "downloads.unsafe-name";

// The run's progress with the listed files that could not be saved under
// their cloud names: in the totals, and at the end failed with their reason.
void count_unsafe_names(ProgressEvent& e, const std::vector<std::string>& unsafe) {
  if (unsafe.empty()) return;
  const auto n = static_cast<std::uint32_t>(unsafe.size());
  e.total_files += n;
  if (!e.finished) return;
  e.failed += n;
  if (e.outcome == UploadOutcome::complete) e.outcome = UploadOutcome::partial;
  if (!e.failed_reason) e.failed_reason = std::string(kUnsafeName);
  for (const auto& k : unsafe) e.omitted_keys.push_back({k, std::string(kUnsafeName)});
}

}  // namespace

void report_unsafe_names(DownloadKeysSummary& summary, const std::vector<std::string>& unsafe) {
  for (const auto& k : unsafe) log::warn(kTarget, "listed key has no safe local path — skipped", {log::text("key", k)});
  summary.unsafe_names = unsafe;
}

ProgressSink counting_unsafe_names(ProgressSink sink, std::vector<std::string> unsafe) {
  if (unsafe.empty()) return sink;
  return [sink = std::move(sink), unsafe = std::move(unsafe)](ProgressEvent e) {
    count_unsafe_names(e, unsafe);
    if (sink) sink(e);
  };
}

void to_json(OrderedJson& j, const DownloadKeysSummary& s) {
  j["jobId"] = s.job_id ? OrderedJson(*s.job_id) : OrderedJson(nullptr);
  j["totalFiles"] = s.total_files;
  j["totalBytes"] = s.total_bytes;
  j["alreadyHere"] = s.already_here;
  j["paths"] = s.paths;
  j["missing"] = s.missing;
  j["unsafeNames"] = s.unsafe_names;
  j["truncated"] = s.truncated;
}

KeysRequester keys_requester(context::AppContext& ctx, std::size_t key_count) {
  if (key_count == 0) throw command::CmdError("downloads.empty-selection", "no key to download");
  if (key_count > api::kMaxDownloadKeys)
    throw command::CmdError("downloads.too-many-keys", std::to_string(key_count) + " keys asked, at most " +
                                                           std::to_string(api::kMaxDownloadKeys) + " per request");
  auto owner = transfers_cmd::transfers_owner_id(ctx);
  auto account = ctx.api ? api::current_account_key(*ctx.api) : std::nullopt;
  if (!account) throw command::CmdError("auth.no-token", "not signed in \u2014 sign in to download");
  api::ApiClient pinned = api::pin_client_to_account(*ctx.api, *account);
  return KeysRequester{std::move(owner), std::move(*account), std::move(pinned)};
}

DownloadKeysSummary spaces_download_keys(const std::shared_ptr<context::AppContext>& ctx_ptr, const std::string& base,
                                         const std::vector<std::string>& keys,
                                         const std::optional<std::string>& dest_folder, ProgressSink on_progress) {
  context::AppContext& ctx = *ctx_ptr;
  // 1-3. The count before duplicates are dropped; whose history row, and
  // whose farm requests.
  auto [owner, account, pinned] = keys_requester(ctx, keys.size());

  // 4. Destination.
  std::string dest;
  if (dest_folder) {
    dest = *dest_folder;
  } else {
    auto configured = download_cmd::default_download_folder(ctx.realtime_store).dest_folder;
    if (!configured) throw command::CmdError("shell.no-download-folder", "no download folder is configured");
    dest = *configured;
  }
  if (trim_unicode_ws(dest).empty()) throw command::CmdError("downloads.dest-invalid", "no destination folder chosen");
  // A relative folder would land wherever this process happens to run.
  if (!fs::path(dest).is_absolute())
    throw command::CmdError("downloads.dest-invalid", "the destination folder is not an absolute path: " + dest);

  // 5, 6. The space and the base folder in it.
  api::StsSession sts;
  try {
    sts = api::fetch_sts_session(pinned);
  } catch (...) {
    throw manifest_failed_error(std::current_exception());
  }
  std::string base_key = api::check_spaces_prefix(sts.prefix, base);

  // 7. The chosen keys, each a file or folder of the base with a safe place.
  auto items = api::check_download_keys(base_key, keys, dest, [](const std::string& d, const std::string& rel) {
    auto local = download::safe_download_path(d, rel);
    if (auto* p = std::get_if<fs::path>(&local)) return std::optional<std::string>(p->string());
    return std::optional<std::string>();
  });
  std::vector<std::string> chosen;
  chosen.reserve(items.size());
  for (const auto& i : items) chosen.push_back(i.key);

  // 8, 9, 10. What is stored under them.
  Listing listing = list_under_keys(chosen, [&](const std::string& prefix, const std::optional<std::string>& token) {
    try {
      return api::list_objects_recursive(pinned.http(), sts, prefix, token, unix_now_secs());
    } catch (...) {
      throw manifest_failed_error(std::current_exception());
    }
  });
  KeyMatch match = match_keys_to_listing(listing.objects, chosen);
  std::erase_if(match.missing, [&](const std::string& k) {
    return std::find(listing.unlisted.begin(), listing.unlisted.end(), k) != listing.unlisted.end();
  });
  if (match.plan.empty()) throw command::CmdError("downloads.empty-selection", "none of these items is in PMF Spaces");

  // 11. Where the found items land.
  DownloadKeysSummary summary;
  summary.truncated = listing.truncated;
  std::vector<upload_cmd::ChosenItem> chosen_items;
  chosen_items.reserve(items.size());
  for (const auto& i : items) chosen_items.push_back({i.key, fs::path(i.local_path)});
  summary.paths = upload_cmd::collect_paths_excluding(chosen_items, match.missing, listing.unlisted);
  summary.missing = std::move(match.missing);

  // Listed keys are the storage's, not the user's choice: each must make a
  // safe path under the destination too, or it is skipped and reported.
  Placement placement = place_entries(std::move(match.plan), base_key, dest);
  report_unsafe_names(summary, placement.unsafe);

  // 12, 13. What is already on disk.
  AlreadyHere here = drop_already_in_folder(ctx.download_store, dest, placement.placed);
  summary.already_here = here.already_here;

  // 14. Nothing left to fetch: no job, no row.
  if (here.plan.empty()) return summary;

  // 15. The job, its owner and its history row.
  std::string job_id = context::next_job_id(ctx);
  transfers::remember_engine_owner(ctx.engine_owners, job_id, account);
  std::optional<transfers::TransferHandle> handle;
  if (ctx.transfers_recorder.is_recording()) {
    transfers::StartRow row;
    row.mode = transfers::StartMode::fresh;
    row.engine_id = job_id;
    row.kind = transfers::TransferKind::folder;
    row.label = key_basename(base_key, chosen);
    row.prefix = base_key;
    row.dest = dest;
    Json asked{{"keys", chosen}};
    handle = transfers::begin_transfer(ctx.transfers_recorder, std::move(row), owner, asked.dump());
  }

  // 16, 17. Start it; the bytes move after the answer. Files left out for
  // their names belong to the run: counted in its totals, failed at its end
  // with their reason, so the run is partial, never complete.
  ProgressSink sink = counting_unsafe_names(tee_progress_sink(std::move(on_progress), handle), placement.unsafe);
  download::DownloadStartResult started;
  try {
    started = download::start_download_job(job_id, base_key, dest, std::move(here.plan), download::DownloadTuning{},
                                           download_cmd::download_services(ctx_ptr, pinned), std::move(sink));
  } catch (const command::CmdError& e) {
    if (handle) download_cmd::record_download_start(*handle, nullptr, &e);
    throw;
  }
  if (handle) download_cmd::record_download_start(*handle, &started, nullptr);
  summary.job_id = started.job_id;
  summary.total_files = started.total_files;
  summary.total_bytes = started.total_bytes;
  return summary;
}

}  // namespace pmf::transport::spaces
