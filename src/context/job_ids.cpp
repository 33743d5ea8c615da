/*
 * Hands out job ids from one atomic counter and finds its first value from the largest job number
 * already stored. The wall clock in milliseconds stands in when the counter is used up or the
 * stored numbers cannot be read.
 */
#include "context/job_ids.hpp"

#include <chrono>
#include <limits>
#include <optional>

#include "log/log.hpp"
#include "state/job_numbers.hpp"
#include "util/error.hpp"

namespace pmf::context {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kLogTarget = "pmf_desktop_lib::context";

}  // namespace

std::uint64_t clock_seed_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock at or before the epoch gives 1, so the cast cannot turn a negative time into a huge
  // number.
  return ms <= 0 ? 1 : static_cast<std::uint64_t>(ms);
}

std::string next_job_id(std::atomic<std::uint64_t>& job_seq) {
  for (;;) {
    std::uint64_t c = job_seq.load();
    // A failed exchange reloads c, so two threads starting from 41 get job-41 and job-42.
    while (c != kMax) {
      if (job_seq.compare_exchange_weak(c, c + 1)) return "job-" + std::to_string(c);
    }
    std::uint64_t m = clock_seed_ms();
    log::warn(kLogTarget, "job ids: the counter reached u64::MAX; reseeding from the clock");
    std::uint64_t expected = kMax;
    // One thread wins the reseed and takes m itself; the others loop and count on from m + 1.
    if (job_seq.compare_exchange_strong(expected, m == kMax ? kMax : m + 1)) return "job-" + std::to_string(m);
  }
}

std::uint64_t seed_job_seq(state::Pool& pool) {
  try {
    auto n = state::select_largest_job_number(pool);
    if (!n) return 1;
    // Adding one to kMax would wrap to 0.
    if (*n < kMax) return *n + 1;
    log::warn(kLogTarget, "job ids: the ledger holds job-" + std::to_string(*n) + "; seeding from the clock");
    return clock_seed_ms();
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "job ids: could not read the ledger max; seeding from the clock",
              {log::display("error", util::error_chain_text(e))});
    return clock_seed_ms();
  }
}

}  // namespace pmf::context
