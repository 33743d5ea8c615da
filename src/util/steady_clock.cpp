/*
 * Backs the clock interface with real monotonic time through one shared, stateless instance.
 */
#include "util/steady_clock.hpp"

#include "util/sync/sleep.hpp"

namespace pmf::util {

namespace {

class SystemSteadyClock final : public SteadyClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  bool sleep_until(time_point t, std::stop_token stop) const override {
    auto left = t - now();
    // An instant already reached needs no sleep: true at once, unless stop was already requested.
    if (left <= time_point::duration::zero()) return !stop.stop_requested();
    return sync::interruptible_sleep(left, std::move(stop));
  }
};

}  // namespace

std::shared_ptr<const SteadyClock> system_steady_clock() {
  static const auto clock = std::make_shared<const SystemSteadyClock>();
  return clock;
}

}  // namespace pmf::util
