// One automatic management run: recovery, the plan over the managed
// installations, the installs one after another, a second scan, the state
// snapshot and the report with its events.
#include <exception>
#include <system_error>

#include "api/client.hpp"
#include "auth/token_store.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "dcc/detect/commands.hpp"
#include "dcc/install/auto_manage.hpp"
#include "dcc/install/ledger_passes.hpp"
#include "dcc/install/plugin_telemetry.hpp"
#include "dcc/install/registry_download.hpp"
#include "dcc/running.hpp"
#include "log/log.hpp"
#include "util/error.hpp"

namespace pmf::dcc::install {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::dcc::auto_manage";

// Gives the text used in this file's log lines. The events take the trigger through
// write_auto_manage_trigger instead, so changing a text here does not change what the page
// receives. A value outside the listed cases gives an empty text.
std::string_view trigger_name(AutoManageTrigger t) {
  switch (t) {
    case AutoManageTrigger::app_start:
      return "AppStart";
    case AutoManageTrigger::interval:
      return "Interval";
    case AutoManageTrigger::after_scan:
      return "AfterScan";
    case AutoManageTrigger::toggle_on:
      return "ToggleOn";
    case AutoManageTrigger::update_all:
      return "UpdateAll";
    case AutoManageTrigger::remanage:
      return "Remanage";
  }
  return "";
}

// Does nothing when no emitter is set. The handler matters most for the start event, which
// auto_manage_run sends outside its own try block: a fault let through there would end the run
// before it did any work.
void emit(const AutoManageApp& app, std::string_view event, const util::OrderedJson& payload) {
  if (!app.emit) return;
  try {
    app.emit(event, payload);
  } catch (const std::exception&) {
    // The page's event is a hint; the report is read again on the page's next ask.
  }
}

// Either may be none: no credential store, no farm client yet.
bool signed_in(auth::TokenStore* tokens, const api::ApiClient* api) {
  try {
    if (tokens && tokens->read_access_token()) return true;
  } catch (const std::exception&) {
    // A credential store that cannot be read: the client's own token decides.
  }
  // Without a client the answer is no, so a run with neither a stored token nor a client counts as
  // signed out.
  return api && api->has_cached_access_token();
}

// Errors the recovery returned pass as they are; any other fault is the
// task's own end.
RecoveryCounts recover_first(const DccHost& host, const state::DccStore& store, bool apply_deferred) {
  try {
    return run_recovery(host, store, apply_deferred);
  } catch (const util::Error&) {
    throw;
  } catch (const std::system_error&) {
    // A std::system_error is also a std::exception, so this handler has to stand before the wider
    // one, or the error would get the task prefix and lose its type.
    throw;
  } catch (const std::exception& e) {
    throw util::Error(std::string("auto-manage recovery task: ") + e.what());
  } catch (...) {
    throw util::Error("auto-manage recovery task: an unknown fault");
  }
}

// What is on the machine now goes into the cache before a run plans from
// it: without this, a first start plans from an empty cache. Only the
// page's scan counts rows unseen, so a run never hides one sooner than two
// of those would. A failed scan leaves the cache as it was, and the run
// plans from that.
void refresh_cache(const state::DccStore& store, const DccHost& host) {
  try {
    const std::size_t found = detect::refresh_detection_cache(store, host, false);
    log::info(kLogTarget, "auto-manage: installations scanned", {log::num("found", found)});
  } catch (...) {
    log::warn(kLogTarget, "auto-manage: the scan failed — planning from the cached installations",
              {log::display("error", command::caught_error().message)});
  }
}

// Reads the cached installation rows and lets the detection work out each one's plug-in state.
// With ask_afresh the caller wants the registry's present answer rather than a cached one. A
// command error becomes a util::Error holding its text, while a fault in listing the rows passes
// unchanged.
std::vector<detect::DccInstallationView> auto_manage_scan(const api::ApiClient* api, const state::DccStore& store,
                                                          const DccHost& host, bool ask_afresh) {
  auto rows = store.list_dcc_installations();
  try {
    return detect::detect_dcc_plugins(api, store, host, std::move(rows), ask_afresh);
  } catch (const command::CmdError& e) {
    throw util::Error(e.text());
  }
}

// Builds one process spec for each known DCC token, however many versions of it are installed, and
// returns the tokens found running. Candidates with an unknown token are left out.
std::set<std::string> running_now(const DccHost& host, const std::vector<ManageCandidate>& candidates) {
  std::vector<DccProcessSpec> specs;
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    auto k = dcc_from_token(c.dcc);
    if (k && seen.insert(c.dcc).second) specs.push_back(dcc_process_spec(*k));
  }
  try {
    return running_dcc_tokens(*host.processes, specs);
  } catch (...) {
    // When the processes cannot be listed, nothing counts as running. In the plan this only lets
    // waiting_restart rows become finish entries, for which act does no work.
    return {};
  }
}

std::vector<ManageCandidate> candidates_of(const std::vector<detect::DccInstallationView>& views) {
  std::vector<ManageCandidate> out;
  for (const auto& v : views) out.push_back(manage_candidate(v));
  return out;
}

// Carries out one plan entry and writes its outcome into the report. Every fault is caught here,
// so one failed installation does not stop the entries after it.
void act(const AutoManageApp& app, context::AppContext& ctx, const PlanEntry& e, AutoManageReport& report) {
  const auto kind = dcc_from_token(e.dcc);
  if (!kind) return;
  const std::string label = installation_label(*kind, e.version);
  try {
    switch (e.action) {
      case PlanAction::install:
      case PlanAction::update: {
        // A set app.install takes the place of the built-in flow, which is called with confirm as
        // false.
        const InstallOutcome o = app.install ? app.install(ctx, app.host, *kind, e.version)
                                             : install_or_update_plugin({ctx.api.get(), ctx.settings_store}, app.host,
                                                                        ctx.dcc_store, *kind, e.version, false);
        (o == InstallOutcome::installed ? report.installed : report.deferred).push_back(label);
        // Filled in addition to the installed list, so a first install appears in both. An update
        // or a deferred install is not added here.
        if (o == InstallOutcome::installed && e.action == PlanAction::install) report.first_installs.push_back(label);
        break;
      }
      case PlanAction::repair:
        if (app.repair)
          (void)app.repair(ctx, app.host, *kind, e.version);
        else
          (void)plugin_install_flow({ctx.api.get(), ctx.settings_store}, app.host, ctx.dcc_store, *kind, e.version);
        report.repaired.push_back(label);
        break;
      // Nothing is left to do for these entries at this point, and run_steps keeps them out of the
      // planned figure.
      case PlanAction::finish:
        break;
    }
  } catch (...) {
    // Takes no argument and reads the exception being handled, so it must be called inside this
    // handler.
    const command::CmdError e = command::caught_error();
    report.failed.emplace_back(label, e.message);
    // The failed list and the list of codes grow together, so the same index means the same
    // failure in both. Params that are missing or not an object are written as an empty object.
    util::OrderedJson params =
        e.params && e.params->is_object() ? util::OrderedJson(*e.params) : util::OrderedJson::object();
    report.failed_codes.push_back({command::code_string(e.code), std::move(params)});
    // Once one failure may pass by itself, the flag stays set whatever later entries do.
    report.try_again = report.try_again || may_pass_by_itself(e);
  }
}

// Recovery, the closing scan and the figures belong to every run; planning and installing happen
// only in a full one. An exception that leaves this function discards the report built so far, and
// auto_manage_run makes a new one.
AutoManageReport run_steps(const AutoManageApp& app, context::AppContext& ctx, const AutoManageRequest& request,
                           bool offer_intro) {
  // Read once, so a change of the setting during the run does not affect its later steps.
  const bool enabled = ctx.settings_store.load_app_settings().auto_manage_plugins;
  AutoManageReport report = new_auto_manage_report(request.trigger, enabled);
  // What installs of an earlier start left when they were cut off.
  if (request.trigger == AutoManageTrigger::app_start) (void)sweep_download_dir(app.host);
  const bool in = signed_in(ctx.token_store.get(), ctx.api.get());
  // An update_all run passes false for apply_deferred, in line with build_manage_plan, which makes
  // no finish entries for it.
  const RecoveryCounts counts =
      recover_first(app.host, ctx.dcc_store, request.trigger != AutoManageTrigger::update_all);
  report.recovered = counts.recovered;
  report.finished = counts.finished;
  // Update_all and remanage go ahead whatever the setting and the sign-in say; the other triggers
  // need both. For example, an interval run with the setting on but nobody signed in recovers,
  // scans and reports, but installs nothing.
  const bool full = (enabled && in) || request.trigger == AutoManageTrigger::update_all ||
                    request.trigger == AutoManageTrigger::remanage;
  if (full) {
    // A run the user asked for sees what the farm offers now; the timers'
    // and the scan's runs take the registry's cached answer.
    const bool asked = request.trigger == AutoManageTrigger::toggle_on ||
                       request.trigger == AutoManageTrigger::update_all ||
                       request.trigger == AutoManageTrigger::remanage;
    // Has to come before the scan on the next line, which reads its rows from the cache refreshed
    // here.
    refresh_cache(ctx.dcc_store, app.host);
    auto candidates = candidates_of(auto_manage_scan(ctx.api.get(), ctx.dcc_store, app.host, asked));
    // A remanage request without a row keeps all the candidates. If the row is no longer among
    // them, the list becomes empty and so does the plan.
    if (request.trigger == AutoManageTrigger::remanage && request.row)
      candidates = retain_remanage_row(std::move(candidates), *request.row);
    const auto plan = build_manage_plan(candidates, running_now(app.host, candidates),
                                        request.trigger == AutoManageTrigger::update_all);
    auto wait = waiting_for_registry(candidates);
    report.waiting = std::move(wait.labels);
    report.waiting_busy = wait.busy;
    // Assigned before the plan is acted on, because act only adds to this flag. Moved below the
    // loop, this line would wipe out what the failures had set.
    report.try_again = !report.waiting.empty();
    // Only entries that lead to work are counted: a plan of one install, one update and one finish
    // gives 2.
    for (const auto& e : plan)
      if (e.action != PlanAction::finish) ++report.planned;
    for (const auto& e : plan) act(app, ctx, e, report);
  }
  // Scanned again after the installs, so that the snapshot and the attention figure show the state
  // they left behind. The cached registry answer is enough here, even for a run the user asked
  // for.
  const auto views = auto_manage_scan(ctx.api.get(), ctx.dcc_store, app.host, false);
  start_plugin_state_snapshot(ctx.plugin_telemetry, ctx.api, ctx.settings_store, views);
  report.attention = count_attention(candidates_of(views), ctx.settings_store.ui_v2_cached().load() == state::kUiV2On);
  report.intro = offer_intro && enabled && in;
  compose_summary(report);
  return report;
}

}  // namespace

// Keeps only what the planning and counting functions need, which lets them work on plain values
// without a host, store or client. The latest version is reduced to whether one is known.
ManageCandidate manage_candidate(const detect::DccInstallationView& v) {
  ManageCandidate c;
  c.dcc = v.row.dcc;
  c.version = v.row.version;
  c.plugin_dir = v.plugin.plugin_dir;
  c.installable = v.plugin.installable;
  c.managed = v.plugin.managed;
  c.is_supported = v.row.is_supported;
  c.has_latest = v.plugin.latest_version.has_value();
  c.registry_unreachable = v.plugin.registry_unreachable;
  c.registry_busy = v.plugin.registry_busy;
  c.state = v.plugin.state;
  return c;
}

// Collects the managed, installable rows that cannot be planned only because the registry gave no
// latest version. The run reports them as waiting and asks to be tried again.
RegistryWait waiting_for_registry(const std::vector<ManageCandidate>& candidates) {
  RegistryWait out;
  bool all_busy = true;
  for (const auto& c : candidates) {
    const auto kind = dcc_from_token(c.dcc);
    if (!kind || !c.is_supported || !c.managed || !c.installable || c.has_latest || !c.registry_unreachable) continue;
    // These are the two states for which build_manage_plan needs a latest version. Rows in other
    // states do not wait for the registry.
    if (c.state != detect::PluginState::not_installed && c.state != detect::PluginState::update_available) continue;
    out.labels.push_back(installation_label(*kind, c.version));
    all_busy = all_busy && c.registry_busy;
  }
  // Busy holds only if every waiting row met a busy registry: one busy row and one that failed
  // otherwise give false. The check for an empty list is needed because all_busy starts as true.
  out.busy = !out.labels.empty() && all_busy;
  return out;
}

// Compares both texts exactly and keeps the order. Several rows may match, since the install path
// is not compared.
std::vector<ManageCandidate> retain_remanage_row(std::vector<ManageCandidate> candidates, const RemanageRow& row) {
  std::vector<ManageCandidate> out;
  for (auto& c : candidates)
    if (c.dcc == row.dcc && c.version == row.version) out.push_back(std::move(c));
  return out;
}

// Chooses at most one action for each candidate, in the order given, and at most one entry for
// each plug-in folder. It touches neither disk nor network.
std::vector<PlanEntry> build_manage_plan(const std::vector<ManageCandidate>& candidates,
                                         const std::set<std::string>& running, bool update_all) {
  std::vector<PlanEntry> plan;
  std::set<std::string> claimed;
  for (const auto& c : candidates) {
    if (!c.is_supported || !c.managed || !c.installable) continue;
    std::optional<PlanAction> action;
    switch (c.state) {
      case detect::PluginState::update_available:
        // Without a known latest version there is nothing to fetch, so the row gets no entry;
        // waiting_for_registry picks it up if the registry was unreachable.
        if (c.has_latest) action = PlanAction::update;
        break;
      case detect::PluginState::not_installed:
        if (c.has_latest) action = PlanAction::install;
        break;
      case detect::PluginState::waiting_restart:
        // While the DCC runs, the row stays as it is and a later run looks at it again.
        if (!update_all && !running.count(c.dcc)) action = PlanAction::finish;
        break;
      case detect::PluginState::needs_repair:
        if (!update_all) action = PlanAction::repair;
        break;
      default:
        break;
    }
    if (!action) continue;
    // The folder is claimed only once an action is chosen, so a row with nothing to do does not
    // block a later one that shares its folder. If two versions share a folder and both have an
    // update, the first gets the entry and the second is skipped. Rows without a folder are never
    // merged.
    if (c.plugin_dir && !claimed.insert(*c.plugin_dir).second) continue;
    plan.push_back({c.dcc, c.version, *action});
  }
  return plan;
}

// Counts by state alone, so unmanaged and unsupported rows count too.
std::uint64_t count_attention(const std::vector<ManageCandidate>& candidates, bool ui_v2) {
  std::uint64_t n = 0;
  std::set<std::string> counted;
  for (const auto& c : candidates) {
    if (c.state != detect::PluginState::update_available && c.state != detect::PluginState::waiting_restart &&
        c.state != detect::PluginState::needs_repair)
      continue;
    // In the newer interface a shared folder counts once: three rows with updates, two of them in
    // one folder, give 2 here and 3 otherwise.
    if (ui_v2 && c.plugin_dir && !counted.insert(*c.plugin_dir).second) continue;
    ++n;
  }
  return n;
}

RecoveryCounts run_recovery(const DccHost& host, const state::DccStore& store, bool apply_deferred) {
  const auto [recovered, finished] = auto_manage_recovery(host, store, apply_deferred);
  return RecoveryCounts{recovered, finished};
}

// Turns a standard exception from the steps into a report with one failure, so the caller and the
// page still get a result and the start event is followed by an end event.
AutoManageReport auto_manage_run(const AutoManageApp& app, context::AppContext& ctx, const AutoManageRequest& request,
                                 bool offer_intro) {
  emit(app, kRunStartEvent, write_auto_manage_trigger(request.trigger));
  AutoManageReport report;
  try {
    report = run_steps(app, ctx, request, offer_intro);
  } catch (const std::exception& e) {
    const std::string why = util::error_chain_text(e);
    log::warn(kLogTarget, "auto-manage run failed",
              {log::display("error", why), log::display("t", trigger_name(request.trigger))});
    // Starts from an empty report, because run_steps returned none. Enabled is given as false,
    // since the failure may have come before the setting was read.
    report = new_auto_manage_report(request.trigger, false);
    report.failed.emplace_back("auto-manage", why);
    report.failed_codes.push_back({command::code_string(command::Code::internal), util::OrderedJson::object()});
    report.toast.reset();
  }
  log::info(kLogTarget, "auto-manage run",
            {log::display("r.trigger", report.trigger ? trigger_name(*report.trigger) : std::string_view("None")),
             log::num("planned", report.planned), log::num("installed", report.installed.size()),
             log::num("deferred", report.deferred.size()), log::num("repaired", report.repaired.size()),
             log::num("finished", report.finished), log::num("recovered", report.recovered),
             log::num("failed", report.failed.size()), log::num("attention", report.attention),
             log::flag("intro", report.intro)});
  emit(app, kRunEvent, write_auto_manage_report(report));
  return report;
}

}  // namespace pmf::dcc::install
