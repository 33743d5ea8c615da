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
  if (base_ms == 0 || base_ms <= UINT64_MAX / factor) ceiling = std::min(base_ms * factor, max_ms);
  const std::uint64_t draw = jitter ? jitter() : clock_jitter();
  return std::chrono::milliseconds(ceiling == UINT64_MAX ? draw : draw % (ceiling + 1));
}

bool RetryPolicy::wait(std::uint32_t attempt, std::stop_token stop) const {
  return clock->sleep_for(delay(attempt), std::move(stop));
}

}  // namespace pmf::transport
