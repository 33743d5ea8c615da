/*
 * Draws the random back-off between attempts and decides whether a failed step goes again.
 * RetryPolicy::retry_after first notes the failure in the run's AwaySpell, then checks the spell's
 * length or the attempt count, and sleeps last. The waits dereference the policy's clock, so it
 * must be set before them.
 */
#include "transport/retry.hpp"

#include <algorithm>

namespace pmf::transport {

std::uint64_t clock_jitter() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() %
                                    1'000'000'000);
}

std::chrono::milliseconds backoff_delay(std::uint64_t base_ms, std::uint64_t max_ms, std::uint32_t attempt,
                                        const JitterSource& jitter) {
  const std::uint32_t exponent = attempt == 0 ? 0 : std::min<std::uint32_t>(attempt - 1, 20);
  const std::uint64_t factor = std::uint64_t{1} << exponent;
  std::uint64_t ceiling = max_ms;
  // Dividing first keeps the product from wrapping: base 50 at attempt 4 gives 50 * 8 = 400 ms,
  // and a product past 64 bits leaves max_ms.
  if (base_ms == 0 || base_ms <= UINT64_MAX / factor) ceiling = std::min(base_ms * factor, max_ms);
  const std::uint64_t draw = jitter ? jitter() : clock_jitter();
  // The + 1 lets the ceiling itself be drawn; at UINT64_MAX it would wrap to a modulo by zero.
  return std::chrono::milliseconds(ceiling == UINT64_MAX ? draw : draw % (ceiling + 1));
}

bool RetryPolicy::wait(std::uint32_t attempt, std::stop_token stop) const {
  return clock->sleep_for(delay(attempt), std::move(stop));
}

void AwaySpell::away(platform::Clock::time_point now, bool storage) {
  std::lock_guard l(mu_);
  if (!since_) since_ = now;
  storage_ = storage;
}

void AwaySpell::answered() {
  std::lock_guard l(mu_);
  since_.reset();
}

std::optional<platform::Clock::duration> AwaySpell::lasted(platform::Clock::time_point now) const {
  std::lock_guard l(mu_);
  if (!since_) return std::nullopt;
  // A `now` older than the start reads as zero, never negative.
  return now > *since_ ? now - *since_ : platform::Clock::duration::zero();
}

bool AwaySpell::on() const {
  std::lock_guard l(mu_);
  return since_.has_value();
}

bool AwaySpell::storage() const {
  std::lock_guard l(mu_);
  return since_.has_value() && storage_;
}

bool RetryPolicy::retry_after(std::uint32_t attempt, bool away, std::stop_token stop, std::chrono::milliseconds asked,
                              bool storage) const {
  if (away) {
    spell->away(clock->now(), storage);
  } else {
    spell->answered();
  }
  bool again = attempt < max_attempts;
  // While the farm is away its time rules, not the count of tries.
  if (away && away_patience.count() > 0) {
    auto lasted = spell->lasted(clock->now());
    again = lasted && *lasted < away_patience;
  }
  // The longer wait wins: 400 ms drawn and 2000 asked sleeps 2000.
  return again && clock->sleep_for(std::max(delay(attempt), asked), std::move(stop));
}

}  // namespace pmf::transport
