// The request queue: one dispatch runs at a time; what arrives meanwhile is
// merged into pending work that the running dispatch serves after its run.
#include <cstdlib>
#include <utility>

#include "context/app_context.hpp"
#include "dcc/install/auto_manage.hpp"
#include "log/log.hpp"
#include "transport/retry.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace pmf::dcc::install {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::dcc::auto_manage";

// Clears `running` when the admitted dispatch ends without draining its
// work (its run threw, or its caller stopped waiting).
class RunningGuard {
 public:
  explicit RunningGuard(std::shared_ptr<AutoManageState> s) : state_(std::move(s)) {}
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;
  ~RunningGuard() {
    if (!armed_) return;
    // Locks `mu` itself, so the guard must not end armed while its thread holds that lock. Work
    // merged meanwhile stays pending, and the next admitted dispatch serves it after its own run.
    std::lock_guard l(state_->mu);
    state_->running = false;
  }
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<AutoManageState> state_;
  bool armed_ = true;
};

// Under the lock: the request folded into the pending work.
void merge(AutoManageState& s, AutoManageRequest&& r) {
  switch (r.trigger) {
    case AutoManageTrigger::update_all:
      s.update_all_pending = true;
      break;
    case AutoManageTrigger::remanage:
      if (r.row) {
        bool queued = false;
        for (const auto& q : s.rows) queued = queued || q == *r.row;
        if (!queued) s.rows.push_back(std::move(*r.row));
      } else {
        log::warn(kLogTarget, "auto-manage: a Remanage request without a row — queued as Update all");
        s.update_all_pending = true;
      }
      break;
    default:
      // Every other trigger folds into one full run, which next_request later hands out as
      // after_scan.
      s.full_pending = true;
      break;
  }
}

// Under the lock: the next request, in the order rows, update_all, full.
std::optional<AutoManageRequest> next_request(AutoManageState& s) {
  // With rows A and B and both flags set, the answers are A, B, update_all, after_scan, then none.
  // A row that arrives in between goes before the flags.
  if (!s.rows.empty()) {
    AutoManageRequest r{AutoManageTrigger::remanage, std::move(s.rows.front())};
    s.rows.pop_front();
    return r;
  }
  if (s.update_all_pending) {
    s.update_all_pending = false;
    return AutoManageRequest{AutoManageTrigger::update_all, std::nullopt};
  }
  if (s.full_pending) {
    s.full_pending = false;
    return AutoManageRequest{AutoManageTrigger::after_scan, std::nullopt};
  }
  return std::nullopt;
}

void spawn_dispatch(const AutoManageApp& app, AutoManageRequest request) {
  auto state = app.state ? app.state() : nullptr;
  // Raised before the task is spawned, so auto_manage_idle cannot answer true in the gap before
  // the dispatch starts.
  if (state) ++state->in_flight;
  util::Runtime::shared().spawn([app, state, request = std::move(request)]() mutable {
    try {
      (void)auto_manage_dispatch(app, std::move(request));
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "auto-manage dispatch ended by a fault",
                {log::display("error", util::error_chain_text(e))});
    }
    if (state) --state->in_flight;
  });
}

}  // namespace

void request_auto_manage(const AutoManageApp& app, AutoManageTrigger trigger) {
  spawn_dispatch(app, AutoManageRequest{trigger, std::nullopt});
}

AutoManageRequester auto_manage_requester(AutoManageApp app) {
  return {[app = std::move(app)](AutoManageTrigger t) { request_auto_manage(app, t); }};
}

void request_remanage(const AutoManageApp& app, std::string dcc, std::string version) {
  spawn_dispatch(app, AutoManageRequest{AutoManageTrigger::remanage, RemanageRow{std::move(dcc), std::move(version)}});
}

FollowUpTiming follow_up_timing_from_environment() {
  FollowUpTiming t;
  if (const char* v = std::getenv("PMF_PLUGIN_RETRY_MS")) {
    char* end = nullptr;
    const long long ms = std::strtoll(v, &end, 10);
    // The whole text must be a positive number: "250" gives 250 ms, while "250ms", "0" and "-5"
    // keep the default base.
    if (end != v && *end == '\0' && ms > 0) t.base = std::chrono::milliseconds(ms);
  }
  return t;
}

void plan_follow_up_run(const AutoManageApp& app, AutoManageState& state, const AutoManageReport& last) {
  std::lock_guard l(state.mu);
  if (!last.try_again) {
    state.follow_ups = 0;
    return;
  }
  if (state.follow_up_wait) return;
  const auto& t = app.follow_up;
  // The count rises before the call, so the first follow-up after a clean run is attempt 1.
  const auto delay = transport::backoff_delay(static_cast<std::uint64_t>(t.base.count()),
                                              static_cast<std::uint64_t>(t.cap.count()), ++state.follow_ups,
                                              t.jitter ? t.jitter : transport::JitterSource(transport::clock_jitter));
  auto wait = std::make_shared<std::stop_source>();
  state.follow_up_wait = wait;
  log::info(kLogTarget, "auto-manage: another run follows — the plugin list or a download failed",
            {log::num("in_ms", static_cast<std::uint64_t>(delay.count())), log::num("attempt", state.follow_ups)});
  const auto clock = app.host.clock ? app.host.clock : platform::system_clock();
  const auto at = clock->now() + delay;
  // Weak, so that a long wait does not by itself keep the state alive; once the state is gone, no
  // run is asked for.
  auto weak = std::weak_ptr<AutoManageState>(app.state ? app.state() : nullptr);
  util::Runtime::shared().spawn([app, clock, at, wait, weak] {
    // Stopped early: the farm answers again, and the run goes now.
    (void)clock->sleep_until(at, wait->get_token());
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard l2(s->mu);
      // Cleared before the request, or the next plan would see a wait and plan nothing. The
      // comparison leaves alone a wait that is not this task's own.
      if (s->follow_up_wait == wait) s->follow_up_wait.reset();
    }
    request_auto_manage(app, AutoManageTrigger::interval);
  });
}

void wake_follow_up_run(AutoManageState& state) {
  std::lock_guard l(state.mu);
  // Only wakes the sleeper: the task clears follow_up_wait itself, and a second call before that
  // changes nothing.
  if (state.follow_up_wait) state.follow_up_wait->request_stop();
}

bool auto_manage_idle(const AutoManageApp& app) {
  auto s = app.state ? app.state() : nullptr;
  // Both tests are needed: in_flight counts spawned dispatches, while one called directly shows
  // only in the running flag.
  return !s || (s->in_flight.load() == 0 && !auto_manage_running(app));
}

bool auto_manage_running(const AutoManageApp& app) {
  auto s = app.state ? app.state() : nullptr;
  if (!s) return false;
  std::lock_guard l(s->mu);
  return s->running;
}

std::vector<AutoManageReport> auto_manage_dispatch(const AutoManageApp& app, AutoManageRequest request) {
  auto state = app.state ? app.state() : nullptr;
  auto ctx = app.context ? app.context() : nullptr;
  if (!state || !ctx) return {};
  bool offer_intro = false;
  // Read before the lock is taken, so settings are not loaded while other threads wait for `mu`.
  // Unreadable settings mean no offer.
  if (request.trigger == AutoManageTrigger::app_start) {
    try {
      offer_intro = !ctx->settings_store.load_app_settings().auto_manage_intro_shown;
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "auto-manage: settings unreadable, no intro offered",
                {log::display("error", util::error_chain_text(e))});
    }
  }
  {
    std::lock_guard l(state->mu);
    // Test and set under one lock, so two dispatches cannot both be admitted.
    if (state->running) {
      merge(*state, std::move(request));
      return {};
    }
    state->running = true;
  }
  RunningGuard guard(state);
  const AutoManageRunFn& run = app.run ? app.run : AutoManageRunFn(auto_manage_run);
  std::vector<AutoManageReport> reports;
  for (;;) {
    // The exchange gives the offer to the first run only.
    AutoManageReport report = run(app, *ctx, request, std::exchange(offer_intro, false));
    state->last_attention.exchange(report.attention);
    reports.push_back(std::move(report));
    // The same lock covers the look for more work and the clearing of `running`. A request that
    // arrives now either is merged before the look, and served, or finds `running` false and runs
    // itself; none is left behind.
    std::lock_guard l(state->mu);
    auto next = next_request(*state);
    if (!next) {
      state->running = false;
      // Without this the guard would clear the flag again on return, perhaps while another
      // dispatch, admitted meanwhile, still runs.
      guard.disarm();
      break;
    }
    request = std::move(*next);
  }
  // Called with `mu` free, as it takes the lock itself. The loop has stored at least one report,
  // so back() is valid.
  plan_follow_up_run(app, *state, reports.back());
  if (app.refresh_tray) {
    try {
      app.refresh_tray();
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "auto-manage: the tray was not refreshed",
                {log::display("error", util::error_chain_text(e))});
    }
  }
  return reports;
}

}  // namespace pmf::dcc::install
