#pragma once
// The clocks the application reads and sleeps on, behind one seam so that a
// test moves time by hand: the wall clock (Unix seconds, for stamps and
// expiries), the monotonic clock (deadlines, back-offs, batch windows) and
// the waits on it. HTTP deadlines stay on std::chrono::steady_clock (the
// transfer itself runs in real time).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

namespace pmf::platform {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = time_point::duration;
  virtual ~Clock() = default;

  // Whole Unix seconds; 0 for a clock before 1970.
  virtual std::int64_t unix_now() const = 0;
  virtual time_point now() const = 0;
  // Returns once now() has reached t (true), or when stop is requested
  // first (false). Any thread may call it.
  virtual bool sleep_until(time_point t, std::stop_token stop) const = 0;
  // A wait on something else (a queue) that must also end once now()
  // reaches t: `wait` gets the real deadline to hand to its own timed wait
  // and a token that is stopped once this clock reaches t.
  virtual void wait_until(time_point t, const std::function<void(time_point, std::stop_token)>& wait) const = 0;

  bool sleep_for(duration d, std::stop_token stop = {}) const { return sleep_until(now() + d, std::move(stop)); }
};

// std::chrono's system and steady clocks; shared, never destroyed.
std::shared_ptr<const Clock> system_clock();

}  // namespace pmf::platform
