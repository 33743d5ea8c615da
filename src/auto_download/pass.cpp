#include "auto_download/pass.hpp"

#include <filesystem>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "api/records.hpp"
#include "auth/claims.hpp"
#include "auto_download/output_dir.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "transfers/handle.hpp"
#include "transfers_cmd/commands.hpp"
#include "transport/download/prefix_download.hpp"
#include "transport/download_cmd/download_commands.hpp"
#include "transport/spaces/key_plan.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace pmf::auto_download {

namespace fs = std::filesystem;
namespace dl = transport::download;

namespace {

// The scene name of the job in the farm's first recent page, else its
// first history page; a list that cannot be fetched counts as not having it.
std::optional<std::string> scene_name_of(const api::ApiClient& client, std::int64_t job_id) {
  for (bool recent : {true, false}) {
    try {
      for (const auto& row : api::fetch_render_pages(client, 1, recent))
        if (row.job_id == job_id) return row.scene_name;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

}  // namespace

state::AutoDownloadMode effective_mode(std::uint8_t ui_v2, bool mode_chosen, state::AutoDownloadMode stored) {
  if (ui_v2 != state::kUiV2On) return state::AutoDownloadMode::ticked;
  if (!mode_chosen) return state::AutoDownloadMode::all_from_this_machine;
  return stored;
}

std::string autodl_display_label(std::int64_t job_id, std::string_view folder_name) {
  std::string head = std::to_string(job_id) + "_";
  if (folder_name.size() > head.size() && folder_name.substr(0, head.size()) == head)
    return std::string(folder_name.substr(head.size()));
  return std::string(folder_name);
}

std::optional<state::AutoDownloadConfig> autodl_wanted(const AutoDownloadTrigger& t, std::int64_t job_id) {
  context::AppContext& ctx = *t.ctx;
  const auto& store = ctx.realtime_store;
  state::AutoDownloadConfig cfg = store.auto_download_config_or_default();
  // Switched off or no root: no need to look at the job.
  if (!cfg.enabled || !cfg.dest_folder) return std::nullopt;
  bool opted_in = store.select_autodl_opted_in(job_id);
  auto mode = state::AutoDownloadMode::ticked;
  if (t.settings_group)
    mode = effective_mode(ctx.settings_store.ui_v2_cached().load(), ctx.settings_store.mode_chosen_cached().load(),
                          cfg.mode);
  bool go = false;
  if (mode == state::AutoDownloadMode::all_from_this_machine)
    go = (opted_in || ctx.render_store.is_backend_job_submitted(job_id)) && !store.select_autodl_opted_out(job_id);
  else
    go = opted_in;
  if (!go) return std::nullopt;
  return cfg;
}

PassOutcome autodl_relist(const AutoDownloadTrigger& t, std::int64_t job_id, bool force,
                          const std::optional<std::int64_t>& expected_user,
                          const std::optional<std::string>& expected_owner_key) {
  context::AppContext& ctx = *t.ctx;
  const Tuning& tuning = t.timing();
  // 1. Account.
  if (!ctx.api) return PassOutcome::signed_out;
  auto key = api::current_account_key(*ctx.api);
  if (!key) return PassOutcome::signed_out;
  if (expected_owner_key && *expected_owner_key != *key) return PassOutcome::signed_out;
  if (expected_user && !auth::account_key_matches(*key, *expected_user, *key)) return PassOutcome::signed_out;
  // 2, 3. Every later request goes out for this account only.
  api::ApiClient pinned = api::pin_client_to_account(*ctx.api, *key);
  std::optional<std::string> owner;
  if (t.recorder) owner = transfers_cmd::transfers_owner_id(ctx);
  // 4-8. The decision.
  const auto& store = ctx.realtime_store;
  auto wanted = autodl_wanted(t, job_id);
  if (!wanted) return PassOutcome::declined;
  const state::AutoDownloadConfig& cfg = *wanted;
  // 9. The re-list slot.
  std::int64_t now = tuning.clock->unix_now();
  if (force) {
    store.stamp_last_listed_at(job_id, now);
  } else if (!store.claim_relist_slot(job_id, now, tuning.relist_threshold_secs)) {
    return PassOutcome::slot_taken;
  }
  // 10, 11. Where the output lies.
  api::StsSession sts = api::fetch_sts_session(pinned);
  OutputPrefix out = fetch_output_folder_name(pinned, sts, job_id, tuning);
  // 12, 13. Where it goes.
  const fs::path root(*cfg.dest_folder);
  std::optional<std::string> pin = store.select_autodl_folder_name(job_id);
  std::optional<std::string> scene;
  if (!pin) scene = scene_name_of(pinned, job_id);
  // The farm has been asked for the last time before the download. The
  // pinned client refused whatever came after a sign-in of another account,
  // but the storage credentials are already here and would still fetch the
  // fall-back prefix: stop before anything is written.
  if (api::current_account_key(*ctx.api) != key) return PassOutcome::signed_out;
  std::string folder_name = pin ? *pin : store_folder_name(store, root, job_id, scene);
  const fs::path dest = job_folder(root, folder_name);
  // 14, 15. Whose run, and its history row.
  const std::string engine_id = "autodl-" + std::to_string(job_id);
  if (t.owner_map) transfers::remember_engine_owner(ctx.engine_owners, engine_id, *key);
  std::optional<transfers::TransferHandle> handle;
  if (t.recorder && ctx.transfers_recorder.is_recording()) {
    transfers::StartRow row;
    row.job_id = job_id;
    row.mode = transfers::StartMode::fresh;
    row.engine_id = engine_id;
    row.kind = transfers::TransferKind::autodl;
    row.label = autodl_display_label(job_id, folder_name);
    row.prefix = out.prefix;
    row.dest = utf8_lossy(dest.string());
    handle = transfers::begin_transfer(ctx.transfers_recorder, std::move(row), owner, std::nullopt);
  }
  transport::ProgressSink sink = transport::spaces::tee_progress_sink(nullptr, handle);
  // 16, 17. The download of what is new, with the re-run for a busy folder.
  auto rerun = std::make_shared<AutodlRerun>(
      AutodlRerun{expected_user, *key, std::make_shared<const AutoDownloadTrigger>(t), job_id});
  dl::PrefixDownloadOptions options;
  options.reverify_ledger = true;
  options.on_release = [rerun] { rerun_autodl_pass(*rerun); };
  dl::DownloadStartResult started;
  try {
    started = dl::download_prefix(engine_id, out.prefix, dest, dl::DownloadTuning{}, pinned, sts,
                                  transport::download_cmd::download_services(t.ctx, pinned), std::move(sink), std::move(options));
  } catch (const command::CmdError& e) {
    // 18, 19.
    if (handle) transport::download_cmd::record_download_start(*handle, nullptr, &e);
    if (e.code == "downloads.empty-selection") {
      if (out.outcome != FolderLookupOutcome::answered) throw lookup_failed_error(out.outcome);
      return PassOutcome::nothing_new;
    }
    if (e.code == "downloads.already-running") return PassOutcome::folder_busy;
    throw;
  }
  if (handle) transport::download_cmd::record_download_start(*handle, &started, nullptr);
  if (started.total_files > 0)
    log::info(kAutodlTarget, "auto-download job " + std::to_string(job_id) + ": " +
                                 std::to_string(started.total_files) + " new file(s)");
  return PassOutcome::started;
}

void rerun_autodl_pass(AutodlRerun rerun) {
  std::int64_t job = rerun.job_id;
  try {
    auto trigger = rerun.trigger;
    spawn_pass_task(std::move(trigger), job, true, rerun.expected_user, std::move(rerun.account_key), " (re-run)");
  } catch (...) {
    log::warn(kAutodlTarget, "auto-download job " + std::to_string(job) +
                                 ": no runtime to re-run on \u2014 the next signal fetches it");
  }
}

}  // namespace pmf::auto_download
