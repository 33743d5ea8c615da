#pragma once
// The monotonic clock behind waits that tests must be able to move: the
// render queue's open-send instants and its follow-up sleeps. HTTP deadlines
// stay on std::chrono::steady_clock (the transfer itself runs in real time).
#include <chrono>
#include <memory>
#include <stop_token>

namespace pmf::util {

class SteadyClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~SteadyClock() = default;
  virtual time_point now() const = 0;
  // Returns once now() has reached t (true), or when stop is requested
  // first (false). Any thread may call it.
  virtual bool sleep_until(time_point t, std::stop_token stop) const = 0;
};

// std::chrono::steady_clock itself; shared, never destroyed.
std::shared_ptr<const SteadyClock> system_steady_clock();

}  // namespace pmf::util
