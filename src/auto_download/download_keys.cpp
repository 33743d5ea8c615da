/*
 * Starts a download of chosen output files of one farm job. The request passes through narrowing
 * steps: the keys are checked against the job's output prefix, matched to listed objects, given
 * local places, and stripped of what the folder already holds. Only if something remains are the
 * folder, run id, owner entry and history row made and the engine started. Up to that point a
 * failure or an early answer leaves no run behind.
 */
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
#include "transfer_commands/download/download_commands.hpp"
#include "transfer_commands/ledger/commands.hpp"
#include "transfer_commands/spaces/key_plan.hpp"
#include "transfer_commands/upload/keys.hpp"
#include "transfers/handle.hpp"
#include "transport/download/job_start.hpp"
#include "transport/download/safe_path.hpp"
#include "util/runtime.hpp"
#include "util/unix_time.hpp"
#include "util/utf8.hpp"

namespace pmf::auto_download {

namespace fs = std::filesystem;
namespace dl = transport::download;
namespace sp = transfer_commands::spaces;

namespace {

// Fits safe_download_path to the callback that check_download_keys takes: a result that holds no
// path becomes nullopt.
std::optional<std::string> safe_path_text(const std::string& dest, const std::string& rel) {
  auto local = dl::safe_download_path(dest, rel);
  if (auto* p = std::get_if<fs::path>(&local)) return p->string();
  return std::nullopt;
}

// Used twice per request: first against the download root to vet the keys, then against the job's
// own folder to get their final local paths.
std::vector<api::KeyDownload> check_keys(const std::string& prefix, const std::vector<std::string>& keys,
                                         const std::string& dest) {
  return api::check_download_keys(prefix, keys, dest, safe_path_text);
}

// The job's output folder, which must lie inside the account's space.
OutputPrefix job_output(const api::ApiClient& pinned, const api::StsSession& sts, std::int64_t job_id,
                        const Tuning& tuning) {
  OutputPrefix out = fetch_output_folder_name(pinned, sts, job_id, tuning);
  if (!api::key_within_prefix(sts.prefix, out.prefix))
    throw command::CmdError(command::Code::aws_forbidden_prefix, "the job's output prefix escapes the workspace");
  return out;
}

// The asked keys that lie in the output. A key outside a prefix guessed for
// want of the farm's answer tells of the failed lookup instead.
std::vector<std::string> keys_in_output(const OutputPrefix& out, const std::vector<std::string>& keys,
                                        const std::string& root) {
  std::vector<api::KeyDownload> accepted;
  try {
    accepted = check_keys(out.prefix, keys, root);
  } catch (const command::CmdError& e) {
    // When the farm answered, the prefix is certain and the error about the key stands. Otherwise
    // the prefix itself may be wrong, so the caller is told of the lookup.
    if (e.code == command::Code::downloads_key_outside_output && out.outcome != FolderLookupOutcome::answered)
      throw lookup_failed_error(out.outcome);
    throw;
  }
  std::vector<std::string> chosen;
  for (const auto& a : accepted) chosen.push_back(a.key);
  return chosen;
}

fs::path job_destination(const state::RealtimeStore& folders, const std::string& root, std::int64_t job_id,
                         const std::optional<std::string>& scene_name) {
  return job_folder(root, store_folder_name(folders, root, job_id, scene_name));
}

transfers::StartRow history_row(std::int64_t job_id, const std::string& run_id, const std::string& prefix,
                                const fs::path& dest) {
  transfers::StartRow row;
  row.job_id = job_id;
  row.mode = transfers::StartMode::fresh;
  row.engine_id = run_id;
  row.kind = transfers::TransferKind::keys;
  // The last folder name serves as the label; a path that ends in a slash has none, and the label
  // then stays unset.
  std::string last = dest.filename().string();
  if (!last.empty()) row.label = util::utf8_lossy(last);
  row.prefix = prefix;
  row.dest = util::utf8_lossy(dest.string());
  return row;
}

}  // namespace

sp::DownloadKeysSummary download_keys(const std::shared_ptr<context::AppContext>& ctx_ptr, std::int64_t job_id,
                                      const std::optional<std::string>& scene_name,
                                      const std::vector<std::string>& keys, transport::ProgressSink on_progress,
                                      const Tuning& tuning) {
  context::AppContext& ctx = *ctx_ptr;
  // The count on the raw list (the prefix does not matter yet), the owner
  // and the signed-in account.
  auto [owner, account, pinned] = sp::keys_requester(ctx.transfers_recorder, ctx.api.get(), keys.size());
  auto cfg = default_download_folder(ctx.realtime_store);
  if (!cfg.dest_folder)
    throw command::CmdError(command::Code::shell_no_download_folder, "no download folder is configured");
  const std::string root = *cfg.dest_folder;
  api::StsSession sts;
  // Whatever goes wrong in getting the session is reported in the form of a failed manifest, with
  // the first error carried inside.
  try {
    sts = api::fetch_sts_session(pinned);
  } catch (...) {
    throw sp::manifest_failed_error(std::current_exception());
  }
  OutputPrefix out = job_output(pinned, sts, job_id, tuning);
  // The root is enough to vet the keys here; the job's folder is worked out only once they are
  // accepted.
  std::vector<std::string> chosen = keys_in_output(out, keys, root);
  const fs::path dest = job_destination(ctx.realtime_store, root, job_id, scene_name);
  auto key_paths = check_keys(out.prefix, chosen, dest.string());

  sp::FoundKeys found = sp::find_under_keys(pinned, sts, chosen, ctx.clock, tuning.listed_objects_cap);
  // An empty plan here means the listing matched nothing, which is an error. An empty plan after
  // drop_already_in_folder means the files are here already, which is a normal answer.
  if (found.match.plan.empty())
    throw command::CmdError(command::Code::downloads_empty_selection, "none of these keys is in the job's output");
  sp::DownloadKeysSummary summary;
  // Must come before place_entries, which takes the plan out of found by move.
  sp::summarise_found(summary, key_paths, found);
  // One presence rule with the cloud-space download.
  sp::Placement placement = sp::place_entries(std::move(found.match.plan), out.prefix, dest);
  sp::report_unsafe_names(summary, placement.unsafe);
  sp::AlreadyHere here = sp::drop_already_in_folder(ctx.download_store, dest.string(), placement.placed);
  summary.already_here = here.already_here;
  // Returns before anything is created, so the summary carries the already_here result and no
  // started run.
  if (here.plan.empty()) return summary;

  make_job_folder(root, dest);
  std::string run_id = context::next_job_id(ctx);
  // Recorded ahead of the start, so the run's owner is known by the time the engine works under
  // this id.
  transfers::remember_engine_owner(ctx.engine_owners, run_id, account);
  // May be empty; the download then runs without a history row, and the engine gets a null handle.
  std::optional<transfers::TransferHandle> handle =
      sp::begin_keys_row(ctx.transfers_recorder, history_row(job_id, run_id, out.prefix, dest), owner, chosen);
  const dl::DownloadStartResult started = transfer_commands::download::start_recorded_download(
      run_id, out.prefix, dest, std::move(here.plan), transfer_commands::download::download_services(ctx_ptr, pinned),
      sp::counting_unsafe_names(sp::tee_progress_sink(std::move(on_progress), handle), placement.unsafe),
      handle ? &*handle : nullptr);
  summary.job_id = started.job_id;
  // Totals of the started run, so files left out as already present are not in them: of 10 matched
  // files with 4 here, the engine is handed 6.
  summary.total_files = started.total_files;
  summary.total_bytes = started.total_bytes;
  return summary;
}

}  // namespace pmf::auto_download
