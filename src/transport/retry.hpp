#pragma once
// How both engines wait between attempts: full-jitter back-off, slept on the
// application's clock with the jitter from a source the caller may hand in,
// so a test steps the wait instead of switching it off.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "platform/clock.hpp"

namespace pmf::transport {

// 64 random bits per call. The default reads the wall clock's sub-second
// nanoseconds: the draws of two machines that failed at once still differ.
using JitterSource = std::function<std::uint64_t()>;
std::uint64_t clock_jitter();

// Full jitter within [0, min(base * 2^min(attempt-1, 20), max)] ms; attempt 0
// counts as the first.
std::chrono::milliseconds backoff_delay(std::uint64_t base_ms, std::uint64_t max_ms, std::uint32_t attempt,
                                        const JitterSource& jitter = clock_jitter);

struct RetryPolicy {
  std::uint64_t base_ms = 50;
  std::uint64_t max_ms = 20'000;
  std::uint32_t max_attempts = 8;
  std::shared_ptr<const platform::Clock> clock;  // the waits'
  JitterSource jitter = clock_jitter;

  std::chrono::milliseconds delay(std::uint32_t attempt) const {
    return backoff_delay(base_ms, max_ms, attempt, jitter);
  }
  // Sleeps the back-off after `attempt` on the clock: false when stop came
  // first.
  bool wait(std::uint32_t attempt, std::stop_token stop) const;
};

}  // namespace pmf::transport
