#include "auto_download/download_keys.hpp"

#include <algorithm>
#include <filesystem>

#include "api/client.hpp"
#include "api/cmd.hpp"
#include "api/endpoints.hpp"
#include "api/records.hpp"
#include "api/s3_list.hpp"
#include "auto_download/output_dir.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "transfers/handle.hpp"
#include "transfers_cmd/commands.hpp"
#include "transport/download/job_start.hpp"
#include "transport/download/safe_path.hpp"
#include "transport/download_cmd/download_commands.hpp"
#include "transport/spaces/key_plan.hpp"
#include "transport/upload_cmd/keys.hpp"
#include "util/runtime.hpp"
#include "util/unix_time.hpp"
#include "util/utf8.hpp"

namespace pmf::auto_download {

namespace fs = std::filesystem;
namespace dl = transport::download;
namespace sp = transport::spaces;

namespace {

std::optional<std::string> safe_path_text(const std::string& dest, const std::string& rel) {
  auto local = dl::safe_download_path(dest, rel);
  if (auto* p = std::get_if<fs::path>(&local)) return p->string();
  return std::nullopt;
}

std::vector<api::KeyDownload> check_keys(const std::string& prefix, const std::vector<std::string>& keys,
                                         const std::string& dest) {
  return api::check_download_keys(prefix, keys, dest, safe_path_text);
}

}  // namespace

sp::DownloadKeysSummary download_keys(const std::shared_ptr<context::AppContext>& ctx_ptr, std::int64_t job_id,
                                      const std::optional<std::string>& scene_name,
                                      const std::vector<std::string>& keys, transport::ProgressSink on_progress,
                                      const Tuning& tuning) {
  context::AppContext& ctx = *ctx_ptr;
  // 2-5. The count on the raw list (the prefix does not matter yet), the
  // owner and the signed-in account.
  auto [owner, account, pinned] = sp::keys_requester(ctx, keys.size());
  // 6.
  auto cfg = default_download_folder(ctx.realtime_store);
  if (!cfg.dest_folder) throw command::CmdError("shell.no-download-folder", "no download folder is configured");
  const std::string root = *cfg.dest_folder;
  // 7, 8, 9.
  api::StsSession sts;
  try {
    sts = api::fetch_sts_session(pinned);
  } catch (...) {
    throw sp::manifest_failed_error(std::current_exception());
  }
  OutputPrefix out = fetch_output_folder_name(pinned, sts, job_id, tuning);
  if (!api::key_within_prefix(sts.prefix, out.prefix))
    throw command::CmdError("aws.forbidden-prefix", "the job's output prefix escapes the workspace");
  // 10, 11.
  std::vector<api::KeyDownload> accepted;
  try {
    accepted = check_keys(out.prefix, keys, root);
  } catch (const command::CmdError& e) {
    if (e.code == "downloads.key-outside-output" && out.outcome != FolderLookupOutcome::answered)
      throw lookup_failed_error(out.outcome);
    throw;
  }
  std::vector<std::string> chosen;
  for (const auto& a : accepted) chosen.push_back(a.key);
  // 12, 13.
  std::string folder_name;
  try {
    folder_name = store_folder_name(ctx.realtime_store, root, job_id, scene_name);
  } catch (...) {
    throw command::into_command_error(std::current_exception());
  }
  const fs::path dest = job_folder(root, folder_name);
  auto key_paths = check_keys(out.prefix, chosen, dest.string());
  // 14, 15, 16.
  sp::Listing listing = sp::list_under_keys(
      chosen,
      [&](const std::string& prefix, const std::optional<std::string>& token) {
        try {
          return api::list_objects_recursive(pinned.http(), sts, prefix, token, unix_now_secs());
        } catch (...) {
          throw sp::manifest_failed_error(std::current_exception());
        }
      },
      tuning.listed_objects_cap);
  sp::KeyMatch match = sp::match_keys_to_listing(listing.objects, chosen);
  std::erase_if(match.missing, [&](const std::string& k) {
    return std::find(listing.unlisted.begin(), listing.unlisted.end(), k) != listing.unlisted.end();
  });
  if (match.plan.empty())
    throw command::CmdError("downloads.empty-selection", "none of these keys is in the job's output");
  // 17.
  sp::DownloadKeysSummary summary;
  summary.truncated = listing.truncated;
  std::vector<transport::upload_cmd::ChosenItem> items;
  for (const auto& kp : key_paths) items.push_back({kp.key, fs::path(kp.local_path)});
  summary.paths = transport::upload_cmd::collect_paths_excluding(items, match.missing, listing.unlisted);
  summary.missing = match.missing;
  // 18, 19. One presence rule with the cloud-space download.
  sp::Placement placement = sp::place_entries(std::move(match.plan), out.prefix, dest);
  sp::report_unsafe_names(summary, placement.unsafe);
  sp::AlreadyHere here = sp::drop_already_in_folder(ctx.download_store, dest.string(), placement.placed);
  summary.already_here = here.already_here;
  // 20.
  if (here.plan.empty()) return summary;
  // 21, 22.
  std::string run_id = context::next_job_id(ctx);
  transfers::remember_engine_owner(ctx.engine_owners, run_id, account);
  std::optional<transfers::TransferHandle> handle;
  if (ctx.transfers_recorder.is_recording()) {
    transfers::StartRow row;
    row.job_id = job_id;
    row.mode = transfers::StartMode::fresh;
    row.engine_id = run_id;
    row.kind = transfers::TransferKind::keys;
    std::string last = dest.filename().string();
    if (!last.empty()) row.label = utf8_lossy(last);
    row.prefix = out.prefix;
    row.dest = utf8_lossy(dest.string());
    handle = transfers::begin_transfer(ctx.transfers_recorder, std::move(row), owner, Json{{"keys", chosen}}.dump());
  }
  // 23, 24.
  dl::DownloadStartResult started;
  try {
    started = dl::start_download_job(run_id, out.prefix, dest, std::move(here.plan), dl::DownloadTuning{},
                                     transport::download_cmd::download_services(ctx_ptr, pinned),
                                     sp::counting_unsafe_names(sp::tee_progress_sink(std::move(on_progress), handle),
                                                               placement.unsafe));
  } catch (const command::CmdError& e) {
    if (handle) transport::download_cmd::record_download_start(*handle, nullptr, &e);
    throw;
  }
  if (handle) transport::download_cmd::record_download_start(*handle, &started, nullptr);
  // 25.
  summary.job_id = started.job_id;
  summary.total_files = started.total_files;
  summary.total_bytes = started.total_bytes;
  return summary;
}

}  // namespace pmf::auto_download
