#pragma once
// The transfer byte budget shared by uploads and downloads (one permit per
// MiB) and the global pause switch.
#include <cstdint>
#include <stop_token>

#include "util/sync/semaphore.hpp"
#include "util/sync/watch.hpp"

namespace pmf::transport {

inline constexpr std::uint64_t kByteBudgetPermits = 2048;
inline constexpr std::uint64_t kMiB = 1024 * 1024;

// max(1, ceil(bytes / MiB)), clamped to the budget's total: a piece of work
// above the whole budget waits for all of it instead of waiting for ever.
inline std::uint64_t byte_budget_permits(std::uint64_t bytes, std::uint64_t total = kByteBudgetPermits) {
  std::uint64_t n = bytes / kMiB + (bytes % kMiB ? 1 : 0);
  if (n < 1) n = 1;
  return n > total ? total : n;
}

// Empty permit when stop was requested first.
inline util::sync::SemaphorePermit acquire_byte_budget(util::sync::Semaphore& budget, std::uint64_t bytes,
                                                       std::stop_token stop = {}) {
  return budget.acquire(byte_budget_permits(bytes, budget.total()), std::move(stop));
}

// Waits while the pause switch is on; false when stop was requested first.
inline bool wait_if_paused(const util::sync::Watch<bool>& pause_switch, std::stop_token stop = {}) {
  return pause_switch.wait_until([](bool paused) { return !paused; }, std::move(stop));
}

}  // namespace pmf::transport
