/*
 * Carries out the page's plug-in commands: it checks the DCC token and version, hands the work to
 * the install, repair, uninstall or automatic management code, and turns the result into text or
 * JSON. Failures reach the page as command errors with a code. Commands that name an installation
 * check their arguments before they touch the store or the disk. Changes to the managed flag are
 * stored before a new run is asked for, because that run plans from the stored rows.
 */
#include "dcc/install/commands.hpp"

#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "dcc/detect/commands.hpp"
#include "dcc/install/install_flow.hpp"
#include "dcc/install/ledger_passes.hpp"
#include "dcc/install/worker_task.hpp"
#include "dcc/running.hpp"
#include "dcc/targets.hpp"
#include "log/log.hpp"
#include "util/error.hpp"

namespace pmf::dcc::install {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::dcc::install_cmd";

// Resolves the folders for Windows and turns a standard exception into the dcc_target_unresolved
// code, with the whole chain of causes as its text.
PluginTarget resolved_target(const DccHost& host, DccKind kind, const std::string& version) {
  try {
    return plugin_target_dirs(host, kind, version, "windows", "");
  } catch (const std::exception& e) {
    throw command::cmd_error_new(command::Code::dcc_target_unresolved, util::error_chain_text(e));
  }
}

}  // namespace

// Gives the detection two callbacks, one that applies deferred installs and one that asks for an
// automatic run, so a scan by the page can lead to both.
util::OrderedJson dcc_detect_for_page(context::AppContext& ctx, const AutoManageApp& app) {
  return detect::dcc_detect(ctx.api.get(), ctx.dcc_store, app.host,
                            {apply_deferred_installs, auto_manage_requester(app)});
}

std::string dcc_install_plugin(context::AppContext& ctx, const DccHost& host, const std::string& dcc,
                               const std::string& version, bool confirm) {
  const DccKind kind = require_dcc_kind(dcc);
  const std::string v = require_dcc_version(version);
  return std::string(install_outcome_text(
      install_or_update_plugin({ctx.api.get(), ctx.settings_store}, host, ctx.dcc_store, kind, v, confirm, true)));
}

std::string dcc_reinstall_plugin(context::AppContext& ctx, const DccHost& host, const std::string& dcc,
                                 const std::string& version) {
  const DccKind kind = require_dcc_kind(dcc);
  const std::string v = require_dcc_version(version);
  log::info(kLogTarget, "reinstall: overwrite install requested",
            {log::text("dcc", kind_token(kind)), log::text("version", v)});
  // The same call as in dcc_install_plugin, with confirm fixed at false.
  return std::string(install_outcome_text(
      install_or_update_plugin({ctx.api.get(), ctx.settings_store}, host, ctx.dcc_store, kind, v, false, true)));
}

std::string dcc_repair_plugin(context::AppContext& ctx, const DccHost& host, const std::string& dcc,
                              const std::string& version) {
  const DccKind kind = require_dcc_kind(dcc);
  const std::string v = require_dcc_version(version);
  // Calls the install flow directly rather than through install_or_update_plugin, so the page gets
  // the name of the plug-in's health and not an install outcome.
  return std::string(
      plugin_health_name(plugin_install_flow({ctx.api.get(), ctx.settings_store}, host, ctx.dcc_store, kind, v, true)));
}

util::OrderedJson write_uninstall_report(const UninstallReport& r) {
  util::OrderedJson o;
  o["plugin_dir_removed"] = r.plugin_dir_removed;
  o["pointers_removed"] = r.pointers_removed;
  o["staged_removed"] = r.staged_removed;
  o["marker_removed"] = r.marker_removed;
  o["backups_removed"] = r.backups_removed;
  o["ledger_rows"] = r.ledger_rows;
  o["unmanaged_rows"] = r.unmanaged_rows;
  return o;
}

util::OrderedJson dcc_uninstall_plugin(context::AppContext& ctx, const DccHost& host, const std::string& dcc,
                                       const std::string& version) {
  const DccKind kind = require_dcc_kind(dcc);
  const std::string v = require_dcc_version(version);
  PluginTarget target = resolved_target(host, kind, v);
  const RunningState running = dcc_running_state(*host.processes, dcc_process_fragments(kind));
  // An unknown state refuses the uninstall just as a running DCC does, since files in use could
  // not be removed reliably. The second argument lets the error tell the two cases apart.
  if (running != RunningState::closed) throw dcc_running_error(kind, running == RunningState::unknown);
  state::DccStore store = ctx.dcc_store;
  // The task captures its own copies of the host, store and target, so it holds no reference to
  // the context or to this function's locals.
  const UninstallReport rep = run_command_task("uninstall task", [host, store, kind, v, target = std::move(target)] {
    return uninstall_plugin(host, store, kind, v, target);
  });
  return write_uninstall_report(rep);
}

std::uint64_t dcc_install_resume_all(context::AppContext& ctx, const DccHost& host) {
  state::DccStore store = ctx.dcc_store;
  return run_command_task("install recovery task", [host, store] { return resume_plugin_installs(host, store); });
}

// Stores the managed flag for one detected installation and, when it is switched on, asks for a
// run over that installation. Switching it off ends after the store is changed.
void dcc_set_managed(context::AppContext& ctx, const AutoManageApp& app, const std::string& dcc,
                     const std::string& version, const std::string& install_path, bool managed) {
  const DccKind kind = require_dcc_kind(dcc);
  const std::string v = require_dcc_version(version);
  // The row is matched by its install path as well. Zero changed rows means the page's list is out
  // of date, so the command fails before anything else is written.
  std::int64_t changed = ctx.dcc_store.set_managed_row(dcc, v, install_path, managed);
  if (changed == 0)
    throw command::cmd_error_new(command::Code::dcc_unknown,
                                 "no detected " + dcc + " " + v + " at " + install_path + " — scan again")
        .with_params(util::Json{{"detail", "row-gone"}});
  if (!managed) return;
  bool shared = false;
  try {
    shared = plugin_target_dirs(app.host, kind, v, "windows", "").shared_install;
  } catch (...) {
    shared = false;  // an unknown target counts as a folder of its own
  }
  // Versions that share one install folder also share the plug-in in it, so the flag is set for
  // the DCC without naming a version.
  if (shared) {
    (void)ctx.dcc_store.set_managed(dcc, std::nullopt, true);
  }
  // Must follow the writes above: the run reads the managed flag from the store and would pass
  // over a row not yet marked.
  request_remanage(app, dcc, v);
}

// The scope "full" runs as toggle_on, so it installs only with the setting on and a signed-in
// user, while "update_all" plans regardless of both. Any other text is refused.
util::OrderedJson dcc_auto_manage_run(const AutoManageApp& app, const std::string& scope) {
  AutoManageTrigger t;
  if (scope == "full")
    t = AutoManageTrigger::toggle_on;
  else if (scope == "update_all")
    t = AutoManageTrigger::update_all;
  else
    throw command::cmd_error_new(command::Code::dcc_unknown,
                                 "unknown auto-manage scope '" + scope + "' (expected update_all | full)");
  return write_auto_manage_reports(auto_manage_dispatch(app, AutoManageRequest{t, std::nullopt}));
}

bool dcc_auto_manage_running(const AutoManageApp& app) { return auto_manage_running(app); }

void auto_manage_intro_ack(context::AppContext& ctx) {
  ctx.settings_store.set_app_setting("auto_manage_intro_shown", "1");
}

}  // namespace pmf::dcc::install
