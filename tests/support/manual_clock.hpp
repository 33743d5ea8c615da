#pragma once
// A monotonic clock that moves only when a test says so; sleepers wake as
// soon as it reaches their instant.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "util/steady_clock.hpp"

namespace pmf::test {

class ManualSteadyClock final : public util::SteadyClock {
 public:
  // Far from the epoch, so that "start minus a wait" stays representable.
  ManualSteadyClock() : now_(time_point{} + std::chrono::hours(24 * 365)) {}

  time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool sleep_until(time_point t, std::stop_token stop) const override {
    std::unique_lock lock(mu_);
    ++sleepers_;
    changed_.notify_all();
    bool reached = cv_.wait(lock, stop, [&] { return now_ >= t; });
    --sleepers_;
    return reached;
  }
  void advance(time_point::duration d) {
    {
      std::lock_guard lock(mu_);
      now_ += d;
    }
    cv_.notify_all();
  }
  // Waits (up to `limit` of real time) until `n` threads sleep on this clock.
  bool wait_for_sleepers(int n, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return sleepers_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  mutable std::condition_variable_any changed_;
  mutable int sleepers_ = 0;
  time_point now_;
};

}  // namespace pmf::test
