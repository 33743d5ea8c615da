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
#include "transfer_commands/download/download_commands.hpp"
#include "transfer_commands/download/resume.hpp"
#include "transfer_commands/ledger/commands.hpp"
#include "transfer_commands/spaces/key_plan.hpp"
#include "transfers/handle.hpp"
#include "transfers/store.hpp"
#include "transport/download/prefix_download.hpp"
#include "transport/pause_switches.hpp"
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
      // Counts as not having it; the next page is asked all the same.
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

ChoicesVersion choices_version(const AutoDownloadTrigger& t) {
  const context::AppContext& ctx = *t.ctx;
  return {ctx.realtime_store.autodl_choices_changes(), ctx.render_store.submitted_changes(),
          ctx.settings_store.ui_v2_cached().load(), ctx.settings_store.mode_chosen_cached().load()};
}

namespace {

// The signed-in account's key, when it is the one the pass was asked for.
// `api`: the farm client, none before the sign-in work built it.
std::optional<std::string> pass_account(const api::ApiClient* api, const std::optional<std::int64_t>& expected_user,
                                        const std::optional<std::string>& expected_owner_key) {
  if (!api) return std::nullopt;
  auto key = api::current_account_key(*api);
  if (!key) return std::nullopt;
  if (expected_owner_key && *expected_owner_key != *key) return std::nullopt;
  if (expected_user && !auth::account_key_matches(*key, *expected_user, *key)) return std::nullopt;
  return key;
}

// Where one pass of a job downloads: the farm's folder of its output and
// the job's folder under the root, with the run's id.
struct PassPlace {
  std::int64_t job_id = 0;
  std::string engine_id;
  OutputPrefix out;
  std::string folder_name;
  fs::path root, dest;
};

// The account a pass runs for, with its pinned client and storage credentials.
struct PassAccount {
  std::optional<std::int64_t> expected_user;
  std::string key;
  api::ApiClient pinned;
  api::StsSession sts;
};

// The job's row, begun once the run starts. A row a launch left interrupted
// for the same folder is the one the run goes on in: one run, one row; and
// the run is held when that row was paused.
struct AutodlRow {
  std::optional<transfers::TransferHandle> handle;
  bool goes_on = false;
  bool held = false;
};

AutodlRow begin_autodl_row(const AutoDownloadTrigger& t, const PassPlace& place,
                           const std::optional<std::string>& owner) {
  context::AppContext& ctx = *t.ctx;
  AutodlRow out;
  if (!t.recorder || !ctx.transfers_recorder.is_recording()) return out;
  const std::string& engine_id = place.engine_id;
  transfers::StartRow row;
  row.job_id = place.job_id;
  row.mode = transfers::StartMode::fresh;
  row.engine_id = engine_id;
  row.kind = transfers::TransferKind::autodl;
  row.label = autodl_display_label(place.job_id, place.folder_name);
  row.prefix = place.out.prefix;
  row.dest = util::utf8_lossy(place.dest.string());
  for (const auto& left :
       transfers::select_resumable_transfers(ctx.transfers_recorder, owner, {transfers::TransferKind::autodl}))
    if (left.state == transfers::TransferState::interrupted && left.engine_id == engine_id &&
        left.prefix == row.prefix && left.dest == row.dest) {
      row.mode = transfers::StartMode::resume_row;
      row.resume_row = left.id;
      out.goes_on = true;
      out.held = left.paused;
      break;
    }
  out.handle = transfers::begin_transfer(ctx.transfers_recorder, std::move(row), owner, std::nullopt);
  return out;
}

// The download of what is new under the output, with the re-run for a busy
// folder once the run holding it lets it go.
PassOutcome download_what_is_new(const AutoDownloadTrigger& t, const PassAccount& account, const PassPlace& place,
                                 const AutodlRow& row) {
  const std::int64_t job_id = place.job_id;
  const std::string& engine_id = place.engine_id;
  const OutputPrefix& out = place.out;
  const api::ApiClient& pinned = account.pinned;
  const std::optional<transfers::TransferHandle>& handle = row.handle;
  transport::ProgressSink sink = transfer_commands::spaces::tee_progress_sink(nullptr, handle);
  // Set before the run takes its switch, so that not a byte moves.
  std::optional<transport::PauseSwitchRegistry::Guard> hold;
  // Not while a run of the job goes on here: its switch is the user's now.
  if (row.held && !t.ctx->download_cancels.lock()->count(engine_id)) {
    hold.emplace(
        transport::PauseSwitchRegistry::acquire(t.ctx->pause_switches, transport::TransferFamily::download, engine_id));
    hold->sw()->set(true);
  }
  auto rerun = std::make_shared<AutodlRerun>(
      AutodlRerun{account.expected_user, account.key, std::make_shared<const AutoDownloadTrigger>(t), job_id});
  dl::PrefixDownloadOptions options;
  options.reverify_ledger = true;
  // The listing waits out a farm that cannot serve it, but never a quit.
  options.stop = t.ctx->tasks.stop_token();
  options.on_release = [rerun] { rerun_autodl_pass(*rerun); };
  dl::DownloadStartResult started;
  try {
    make_job_folder(place.root, place.dest);
    started = dl::download_prefix(engine_id, out.prefix, place.dest, dl::DownloadTuning{}, pinned, account.sts,
                                  transfer_commands::download::download_services(t.ctx, pinned), std::move(sink),
                                  std::move(options));
  } catch (const command::CmdError& e) {
    if (handle) transfer_commands::download::record_download_start(*handle, nullptr, &e);
    if (e.code == command::Code::downloads_empty_selection) {
      if (out.outcome != FolderLookupOutcome::answered) throw lookup_failed_error(out.outcome);
      // Nothing left to fetch of the run the row was left by: it settles.
      if (handle && row.goes_on)
        transfer_commands::download::finish_from_ledger(*handle, t.ctx->download_store, engine_id);
      return PassOutcome::nothing_new;
    }
    if (e.code == command::Code::downloads_already_running) return PassOutcome::folder_busy;
    throw;
  }
  if (handle) transfer_commands::download::record_download_start(*handle, &started, nullptr);
  // The reopened row clears its pause: it says it again.
  if (handle && row.held) t.ctx->transfers_recorder.send(transfers::msg::Paused{engine_id, true});
  if (started.total_files > 0)
    log::info(kAutodlLogTarget, "auto-download job " + std::to_string(job_id) + ": " +
                                    std::to_string(started.total_files) + " new file(s)");
  return PassOutcome::started;
}

}  // namespace

PassOutcome autodl_relist(const AutoDownloadTrigger& t, std::int64_t job_id, bool force,
                          const std::optional<std::int64_t>& expected_user,
                          const std::optional<std::string>& expected_owner_key) {
  context::AppContext& ctx = *t.ctx;
  const Tuning& tuning = t.timing();
  auto key = pass_account(ctx.api.get(), expected_user, expected_owner_key);
  if (!key) return PassOutcome::signed_out;
  // Every later request goes out for this account only.
  api::ApiClient pinned = api::pin_client_to_account(*ctx.api, *key);
  std::optional<std::string> owner;
  if (t.recorder) owner = transfer_commands::ledger::transfers_owner_id(ctx.transfers_recorder, ctx.api.get());
  const auto& store = ctx.realtime_store;
  auto wanted = autodl_wanted(t, job_id);
  if (!wanted) return PassOutcome::declined;
  const state::AutoDownloadConfig& cfg = *wanted;
  // The re-list slot: one pass per job within the threshold, unless forced.
  std::int64_t now = t.clock().unix_now();
  if (force) {
    store.stamp_last_listed_at(job_id, now);
  } else if (!store.claim_relist_slot(job_id, now, tuning.relist_threshold_secs)) {
    return PassOutcome::slot_taken;
  }
  PassAccount account{expected_user, *key, pinned, api::fetch_sts_session(pinned)};
  PassPlace place{job_id,
                  "autodl-" + std::to_string(job_id),
                  fetch_output_folder_name(pinned, account.sts, job_id, tuning),
                  {},
                  *cfg.dest_folder,
                  {}};
  const fs::path& root = place.root;
  std::optional<std::string> pin = store.select_autodl_folder_name(job_id);
  std::optional<std::string> scene;
  if (!pin) scene = scene_name_of(pinned, job_id);
  // The farm has been asked for the last time before the download. The
  // pinned client refused whatever came after a sign-in of another account,
  // but the storage credentials are already here and would still fetch the
  // fall-back prefix: stop before anything is written.
  if (api::current_account_key(*ctx.api) != key) return PassOutcome::signed_out;
  place.folder_name = pin ? *pin : store_folder_name(store, root, job_id, scene);
  place.dest = job_folder(root, place.folder_name);
  if (t.owner_map) transfers::remember_engine_owner(ctx.engine_owners, place.engine_id, *key);
  AutodlRow row = begin_autodl_row(t, place, owner);
  return download_what_is_new(t, account, place, row);
}

void rerun_autodl_pass(AutodlRerun rerun) {
  std::int64_t job = rerun.job_id;
  try {
    auto trigger = rerun.trigger;
    spawn_pass_task(std::move(trigger), job, true, rerun.expected_user, std::move(rerun.account_key), " (re-run)");
  } catch (...) {
    log::warn(kAutodlLogTarget, "auto-download job " + std::to_string(job) +
                                    ": no runtime to re-run on \u2014 the next signal fetches it");
  }
}

}  // namespace pmf::auto_download
