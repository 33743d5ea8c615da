#pragma once
// How both engines wait between attempts: full-jitter back-off, slept on the
// application's clock with the jitter from a source the caller may hand in,
// so a test steps the wait instead of switching it off.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// How long the user's transfers wait for a farm or storage that is away
// before the run stops (and offers to send again): a restart or a bad
// minute of the farm is outlasted.
inline constexpr std::chrono::milliseconds kAwayPatience = std::chrono::minutes(10);

// Since when the steps of one run have found the farm or its storage away
// (no answer, a 5xx, a 429): from the first such failure until any step
// gets an answer again. Shared by the copies of one run's policy.
class AwaySpell {
 public:
  // A step met the farm away at `now` (its storage, when `storage`); the
  // spell starts unless it runs.
  void away(platform::Clock::time_point now, bool storage = false);
  // A step got an answer: the spell is over.
  void answered();
  // How long the spell has lasted at `now`; none while the farm answers.
  std::optional<platform::Clock::duration> lasted(platform::Clock::time_point now) const;
  bool on() const;
  // The latest step that met the farm away met its storage.
  bool storage() const;

 private:
  mutable std::mutex mu_;
  std::optional<platform::Clock::time_point> since_;
  bool storage_ = false;
};

struct RetryPolicy {
  std::uint64_t base_ms = 50;
  std::uint64_t max_ms = 20'000;
  std::uint32_t max_attempts = 8;
  std::shared_ptr<const platform::Clock> clock;  // the waits'
  JitterSource jitter = clock_jitter;
  // A step whose failure says the farm or storage is away goes on, however
  // many tries it takes, until the run's spell has lasted this long: the run
  // waits for the farm instead of failing its files. Zero: attempts only.
  std::chrono::milliseconds away_patience{0};
  std::shared_ptr<AwaySpell> spell = std::make_shared<AwaySpell>();

  std::chrono::milliseconds delay(std::uint32_t attempt) const {
    return backoff_delay(base_ms, max_ms, attempt, jitter);
  }
  // Sleeps the back-off after `attempt` on the clock: false when stop came
  // first.
  bool wait(std::uint32_t attempt, std::stop_token stop) const;
  // After attempt `attempt` of a step failed, `away` when the failure says
  // the farm or storage is away (failure.hpp's farm_away): whether another
  // attempt goes, after its back-off. With an away_patience, a farm that is
  // away is tried again while the run's spell is shorter than it, however
  // many tries that takes; otherwise within max_attempts. False as well when
  // stop came during the back-off. A failure that is not `away` got an
  // answer, and ends the spell.
  // The back-off is at least `asked`, the wait the failed answer asked for
  // (failure.hpp's asked_wait); `storage` says the failure was storage's
  // rather than the farm's (failure.hpp's storage_away).
  bool retry_after(std::uint32_t attempt, bool away, std::stop_token stop,
                   std::chrono::milliseconds asked = std::chrono::milliseconds(0), bool storage = false) const;
  // A step's attempt went through: the spell is over.
  void answered() const { spell->answered(); }
};

// The policy of the user's own transfers: the waits on `clock`, and a farm
// that is away waited for (kAwayPatience) instead of failing files.
inline RetryPolicy user_retry_policy(std::shared_ptr<const platform::Clock> clock = nullptr) {
  RetryPolicy p;
  p.clock = std::move(clock);
  p.away_patience = kAwayPatience;
  return p;
}

}  // namespace pmf::transport
