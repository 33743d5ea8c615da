/*
 * Supplies the real-time clock: wall seconds from the system, deadlines and sleeps from
 * steady_clock.
 */
#include "platform/clock.hpp"

#include "util/sync/sleep.hpp"
#include "util/unix_time.hpp"

namespace pmf::platform {

namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t unix_now() const override { return util::unix_now_secs(); }
  time_point now() const override { return std::chrono::steady_clock::now(); }
  bool sleep_until(time_point t, std::stop_token stop) const override {
    auto left = t - now();
    // A deadline already reached skips the sleep, but a stop requested by then still answers
    // false.
    if (left <= duration::zero()) return !stop.stop_requested();
    return util::sync::interruptible_sleep(left, std::move(stop));
  }
  void wait_until(time_point t, const std::function<void(time_point, std::stop_token)>& wait) const override {
    // This clock runs in real time, so t is itself the real deadline and the empty token never
    // stops.
    wait(t, {});
  }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace pmf::platform
