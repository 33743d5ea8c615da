/*
 * Pure timing decisions for the realtime client, plus the one call that draws random bytes. The
 * functions take the timings and the current instant as arguments and read no clock themselves, so
 * the same inputs give the same answer. The watch functions only read the LiveWatch; its owner
 * updates the instants. FailureWindow alone keeps state between calls.
 */
#include "realtime/session_timing.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace pmf::realtime {

RealtimeTimings timings_from_environment() {
  RealtimeTimings t;
  if (const char* v = std::getenv("PMF_REALTIME_QUIET_MS")) {
    char* end = nullptr;
    const long long ms = std::strtoll(v, &end, 10);
    // The whole value must be a positive number: "1500" is taken, while "1500ms", "" and "0" leave
    // the default.
    if (end != v && *end == '\0' && ms > 0) t.quiet_reconcile = Millis(ms);
  }
  return t;
}

Millis jitter_from(Millis base, std::optional<std::uint64_t> random) {
  if (base.count() <= 0) return Millis(0);
  if (!random) return base;
  auto ms = static_cast<std::uint64_t>(base.count());
  // The + 1 makes the full delay reachable: with base 1000 and random 2500, 2500 % 1001 gives 498
  // ms.
  return Millis(static_cast<Millis::rep>(*random % (ms + 1)));
}

Millis OsJitter::jittered_delay(Millis base) const {
  std::uint64_t r = 0;
  ssize_t got = ::getrandom(&r, sizeof r, 0);
  return jitter_from(base, got == static_cast<ssize_t>(sizeof r) ? std::optional<std::uint64_t>(r) : std::nullopt);
}

Millis backoff_base(const RealtimeTimings& t, std::uint32_t attempt) {
  // Tested before the shift, which bounds the shift count: by default attempt 5 gives 32 s and
  // attempt 6 the 60 s cap.
  if (attempt >= t.backoff_doublings) return t.backoff_cap;
  return t.backoff_first * (std::int64_t(1) << attempt);
}

std::chrono::seconds refresh_delay(const RealtimeTimings& t, std::int64_t exp, std::int64_t now) {
  if (exp <= now) return t.default_token_life;
  double secs = (static_cast<double>(exp) - static_cast<double>(now)) * t.refresh_factor;
  if (secs < 1.0) secs = 1.0;
  // Saturating: a far expiry must not wrap to a short delay.
  constexpr double kMaxSecs = 9.0e18;
  if (secs >= kMaxSecs) return std::chrono::seconds(static_cast<std::int64_t>(kMaxSecs));
  return std::chrono::seconds(static_cast<std::int64_t>(std::trunc(secs)));
}

bool reconcile_due(const RealtimeTimings& t, const LiveWatch& w, MonoTime now) {
  if (now - w.last_read >= t.idle_reconcile) return true;
  // A read restarts a job's quiet spell: heard of at 0 s and read at 50 s, it is due at 110 s by
  // default.
  auto quiet = [&](const auto& job) { return now - std::max(job.second, w.last_read) >= t.quiet_reconcile; };
  return std::any_of(w.unsettled.begin(), w.unsettled.end(), quiet) ||
         std::any_of(w.fresh.begin(), w.fresh.end(), quiet);
}

bool read_before_live_due(const RealtimeTimings& t, const LiveWatch& w, MonoTime now) {
  if (!w.started) return true;
  if (now - std::max(w.covered, w.last_read) >= t.quiet_reconcile) return true;
  // A job that may end meanwhile: a conditional read, cheap when nothing changed.
  if (!w.unsettled.empty() || !w.fresh.empty()) return true;
  // No job is left at this point, so only the age of the last read can still decide.
  return reconcile_due(t, w, now);
}

Millis followed_idle(const RealtimeTimings& t, Millis current, bool went_silent, std::optional<Millis> longest_gap) {
  // From the default 28 s, repeated silence gives 56, 112, then 120 s. The inner max keeps the
  // ceiling from falling below the base limit.
  if (went_silent) return std::min(std::max(current, t.idle) * 2, std::max(t.idle, t.idle_cap));
  if (!longest_gap) return current;
  return std::clamp(*longest_gap * 2, t.idle, std::max(t.idle, t.idle_cap));
}

bool FailureWindow::note_failure(const RealtimeTimings& t, MonoTime now) {
  failures_.push_back(now);
  // An entry exactly one window old stays.
  while (!failures_.empty() && now - failures_.front() > t.failure_window) failures_.pop_front();
  return failures_.size() >= t.failures_before_polling;
}

}  // namespace pmf::realtime
