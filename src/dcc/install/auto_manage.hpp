#pragma once
// Automatic plug-in management: the requests that ask for a run, the queue
// that lets one run go at a time and folds what arrives meanwhile into
// pending work, and one run over every detected installation. The
// application reaches the queue through an AutoManageApp that its setup
// builds (page events, the tray refresh, the registered state), so this
// area includes nothing of the shell.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dcc/auto_manage_report.hpp"
#include "dcc/auto_manage_request.hpp"
#include "dcc/detect/view.hpp"
#include "dcc/host.hpp"
#include "dcc/install/auto_manage_state.hpp"
#include "dcc/install/install_flow.hpp"
#include "util/json.hpp"

namespace pmf::context {
class AppContext;
}

namespace pmf::dcc::install {

struct AutoManageRequest {
  AutoManageTrigger trigger = AutoManageTrigger::app_start;
  std::optional<RemanageRow> row;  // only with remanage
};

struct AutoManageApp;

// One run as the queue starts it; never throws in the real run.
using AutoManageRunFn = std::function<AutoManageReport(const AutoManageApp& app, context::AppContext& ctx,
                                                       const AutoManageRequest& request, bool offer_intro)>;

// What the queue and a run need of the application. Copies share
// everything. Empty functions mean: nothing registered (context, state),
// nobody listens (emit), nothing to refresh (refresh_tray), the real thing
// (run, install, repair).
// The run that follows one whose plug-in list or download failed: after a
// back-off on the host's clock (full jitter under base, doubled per run
// that failed again, up to the cap), or at once when the farm answers again.
struct FollowUpTiming {
  std::chrono::milliseconds base{std::chrono::seconds(30)};
  std::chrono::milliseconds cap{std::chrono::minutes(30)};
  std::function<std::uint64_t()> jitter;  // empty: the transfers' default source
};
// The defaults, with the base from PMF_PLUGIN_RETRY_MS when it holds a
// positive number of milliseconds (the page's end-to-end stories shorten it).
FollowUpTiming follow_up_timing_from_environment();

struct AutoManageApp {
  std::function<std::shared_ptr<context::AppContext>()> context;
  std::function<std::shared_ptr<AutoManageState>()> state;
  DccHost host;
  // A page event; a failure to emit is ignored.
  std::function<void(std::string_view event, const util::OrderedJson& payload)> emit;
  std::function<void()> refresh_tray;
  AutoManageRunFn run;
  std::function<InstallOutcome(context::AppContext&, const DccHost&, DccKind, const std::string& version)> install;
  std::function<PluginHealth(context::AppContext&, const DccHost&, DccKind, const std::string& version)> repair;
  FollowUpTiming follow_up;
};

inline constexpr std::string_view kRunStartEvent = "auto-manage-run-start";
inline constexpr std::string_view kRunEvent = "auto-manage-run";

// --- the queue ---

// Spawns a detached dispatch of {trigger, no row} and returns at once.
void request_auto_manage(const AutoManageApp& app, AutoManageTrigger trigger);
// The same through a requester, for the areas that do not know the queue.
AutoManageRequester auto_manage_requester(AutoManageApp app);
// Spawns a detached dispatch of {remanage, {dcc, version}}.
void request_remanage(const AutoManageApp& app, std::string dcc, std::string version);
// Admits the request when nothing runs and runs it, then every request
// merged meanwhile (queued rows, then update_all, then one after_scan run),
// then refreshes the tray; answers the reports in run order. While another
// dispatch runs, the request is merged and the answer is empty at once.
// Empty too when the state or the context is not registered.
std::vector<AutoManageReport> auto_manage_dispatch(const AutoManageApp& app, AutoManageRequest request);
// After a dispatch: when its last run wants another try, one follow-up run
// (trigger interval) is asked for after the back-off; a run that did all it
// could starts the back-off over. One wait at a time.
void plan_follow_up_run(const AutoManageApp& app, AutoManageState& state, const AutoManageReport& last);
// The farm answers again: a follow-up run that waits goes now.
void wake_follow_up_run(AutoManageState& state);
// The running flag; false when the state is not registered.
bool auto_manage_running(const AutoManageApp& app);
// No dispatch asked for is still on its way or running (the tray refresh at
// its end included); true when the state is not registered.
bool auto_manage_idle(const AutoManageApp& app);

// --- one run ---

AutoManageReport auto_manage_run(const AutoManageApp& app, context::AppContext& ctx, const AutoManageRequest& request,
                                 bool offer_intro);

// What a run needs of one view.
struct ManageCandidate {
  std::string dcc;
  std::string version;
  std::optional<std::string> plugin_dir;
  bool installable = false;
  bool managed = false;
  bool is_supported = false;
  bool has_latest = false;
  bool registry_unreachable = false;  // the plug-in list could not be asked
  bool registry_busy = false;         // the farm answered that it is busy
  detect::PluginState state = detect::PluginState::unsupported;
};
ManageCandidate manage_candidate(const detect::DccInstallationView& v);

enum class PlanAction { install, update, repair, finish };
struct PlanEntry {
  std::string dcc;
  std::string version;
  PlanAction action;
  bool operator==(const PlanEntry&) const = default;
};

// The candidates a plan would install or update but for the plug-in list
// that could not be asked: their labels, and whether the farm answered for
// each that it is busy.
struct RegistryWait {
  std::vector<std::string> labels;
  bool busy = false;
};
RegistryWait waiting_for_registry(const std::vector<ManageCandidate>& candidates);
std::vector<ManageCandidate> retain_remanage_row(std::vector<ManageCandidate> candidates, const RemanageRow& row);
std::vector<PlanEntry> build_manage_plan(const std::vector<ManageCandidate>& candidates,
                                         const std::set<std::string>& running, bool update_all);
// Installations still needing the user: update_available, waiting_restart,
// needs_repair; with the new interface one per plug-in folder.
std::uint64_t count_attention(const std::vector<ManageCandidate>& candidates, bool ui_v2);

// --- the recovery task ---

struct RecoveryCounts {
  std::uint64_t recovered = 0;
  std::uint64_t finished = 0;
};
// Crash recovery, then the deferred pass when asked. Blocking.
RecoveryCounts run_recovery(const DccHost& host, const state::DccStore& store, bool apply_deferred);

}  // namespace pmf::dcc::install
