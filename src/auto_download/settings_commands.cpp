/*
 * Reads and writes the choices behind automatic downloads and answers them as JSON. Both readers
 * start from the stored configuration and pass its mode through the cached flags, so the page sees
 * the mode in force, which can differ from the stored one. The writers hand their values to the
 * realtime store and answer null; a bad mode or opt-out id throws before anything is written.
 */
#include "auto_download/settings_commands.hpp"

#include "auto_download/output_dir.hpp"
#include "auto_download/pass.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "util/quoted.hpp"

namespace pmf::auto_download {

namespace {

struct Mode {
  state::AutoDownloadMode effective;
  bool chosen;
};
Mode mode_of(const state::AppSettingsStore& settings, state::AutoDownloadMode stored) {
  std::uint8_t ui_v2 = settings.ui_v2_cached().load();
  // The flag alone is not enough: while the interface flag is not on, modeChosen is answered as
  // false even if a choice is recorded.
  bool chosen = settings.mode_chosen_cached().load();
  return {effective_mode(ui_v2, chosen, stored), ui_v2 == state::kUiV2On && chosen};
}

}  // namespace

util::OrderedJson auto_download_config_get(context::AppContext& ctx) {
  auto cfg = default_download_folder(ctx.realtime_store);
  Mode m = mode_of(ctx.settings_store, cfg.mode);
  util::OrderedJson j;
  j["enabled"] = cfg.enabled;
  // An unset folder is an explicit null, so the member is present in every answer.
  j["destFolder"] = cfg.dest_folder ? util::OrderedJson(*cfg.dest_folder) : util::OrderedJson(nullptr);
  j["mode"] = std::string(state::auto_download_mode_text(m.effective));
  j["modeChosen"] = m.chosen;
  return j;
}

util::OrderedJson auto_download_config_set(context::AppContext& ctx, bool enabled,
                                           const std::optional<std::string>& dest_folder) {
  ctx.realtime_store.set_auto_download_config(enabled, dest_folder);
  return nullptr;
}

util::OrderedJson auto_download_mode_set(context::AppContext& ctx, const std::string& mode) {
  auto parsed = state::parse_auto_download_mode(mode);
  if (!parsed)
    throw command::CmdError(command::Code::autodl_invalid_mode,
                            "unknown auto-download mode " + util::quoted_text(mode));
  // The store takes switch, folder and mode in one call, so the first two are read here and handed
  // back with the new mode.
  auto cfg = default_download_folder(ctx.realtime_store);
  ctx.realtime_store.set_auto_download_mode(cfg.enabled, cfg.dest_folder, *parsed, ctx.settings_store);
  return nullptr;
}

util::OrderedJson auto_download_job_get(context::AppContext& ctx, std::int64_t id) {
  auto cfg = default_download_folder(ctx.realtime_store);
  Mode m = mode_of(ctx.settings_store, cfg.mode);
  bool opted_in = false, opted_out = false, from_here = false;
  opted_in = ctx.realtime_store.select_autodl_opted_in(id);
  opted_out = ctx.realtime_store.select_autodl_opted_out(id);
  from_here = ctx.render_store.is_backend_job_submitted(id);
  bool rooted = cfg.enabled && cfg.dest_folder.has_value();
  // A job sent from here, neither ticked nor opted out, gives true in the first mode and false in
  // the other, where only the tick counts. An opt-out beats a tick in the first mode and changes
  // nothing in the other. Without the switch or a folder the answer is false in both.
  bool will = m.effective == state::AutoDownloadMode::all_from_this_machine
                  ? rooted && (opted_in || from_here) && !opted_out
                  : rooted && opted_in;
  util::OrderedJson j;
  j["optedIn"] = opted_in;
  j["optedOut"] = opted_out;
  j["fromThisMachine"] = from_here;
  j["willDownload"] = will;
  j["mode"] = std::string(state::auto_download_mode_text(m.effective));
  j["modeChosen"] = m.chosen;
  return j;
}

util::OrderedJson auto_download_job_set(context::AppContext& ctx, std::int64_t id, bool opted_in) {
  ctx.realtime_store.set_autodl_opted_in(id, opted_in);
  return nullptr;
}

util::OrderedJson auto_download_job_opt_out(context::AppContext& ctx, std::int64_t id, bool opted_out) {
  // Zero and negative ids are refused before the store is touched.
  if (id <= 0) throw command::CmdError(command::Code::autodl_invalid_job, "not a job id: " + std::to_string(id));
  ctx.realtime_store.set_autodl_opted_out(id, opted_out);
  return nullptr;
}

}  // namespace pmf::auto_download
