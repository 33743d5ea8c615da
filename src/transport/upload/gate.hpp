#pragma once
// The prologue every byte-moving step shares: the pause gate (global and
// per-transfer switch), the process byte budget and the jittered backoff
// (the transfers' one retry policy, slept on its clock).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "transport/retry.hpp"
#include "util/sync/semaphore.hpp"
#include "util/sync/watch.hpp"

namespace pmf::transport::upload {

// True as soon as `cancel` is requested; false once both switches read off.
// A resume or a cancel wakes the waiter at once (no polling).
bool wait_if_paused(const util::sync::Watch<bool>& global_pause, const util::sync::Watch<bool>& own_pause,
                    std::stop_token cancel);

// Cuts the bodies in flight when a run is paused, so that a pause holds at
// once rather than after every body in flight has gone down the line (on a
// slow line that is a whole file). A body takes token() before it goes and
// reads paused() after: a pause that comes later stops that token.
//
//   PauseCut::Watching w(cut, global_pause, own_pause);   // for the run
//   auto t = cut.token(); if (cut.paused()) ...           // held: wait at the gate
class PauseCut {
 public:
  std::stop_token token() const {
    std::lock_guard l(mu_);
    return epoch_.get_token();
  }
  bool paused() const { return paused_count_.load() > 0; }

  // Follows the two switches while it lives (one task for each).
  class Watching {
   public:
    Watching(PauseCut& cut, std::shared_ptr<const util::sync::Watch<bool>> global_pause,
             std::shared_ptr<const util::sync::Watch<bool>> own_pause);
    ~Watching();
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;

   private:
    std::stop_source stop_;
    std::future<void> global_, own_;
  };

 private:
  void follow(const util::sync::Watch<bool>& sw, std::stop_token stop);
  void cut();

  mutable std::mutex mu_;
  std::stop_source epoch_;
  std::atomic<int> paused_count_{0};  // switches that read paused
};

// The process byte budget: 2048 permits of 1 MiB plus the in-flight counters.
struct ByteBudget {
  explicit ByteBudget(util::sync::Semaphore& s) : semaphore(s) {}
  util::sync::Semaphore& semaphore;
  std::atomic<std::uint64_t> bytes_in_flight{0};
  std::atomic<std::uint64_t> peak_in_flight{0};
};

class BudgetLease {
 public:
  BudgetLease() = default;
  BudgetLease(util::sync::SemaphorePermit permit, ByteBudget* budget, std::uint64_t bytes)
      : permit_(std::move(permit)), budget_(budget), bytes_(bytes) {}
  BudgetLease(BudgetLease&& o) noexcept
      : permit_(std::move(o.permit_)), budget_(std::exchange(o.budget_, nullptr)), bytes_(o.bytes_) {}
  BudgetLease& operator=(BudgetLease&&) = delete;
  ~BudgetLease() {
    if (budget_) budget_->bytes_in_flight.fetch_sub(bytes_);
    permit_.release();
  }
  std::uint64_t permits() const { return permit_.count(); }

 private:
  util::sync::SemaphorePermit permit_;
  ByteBudget* budget_ = nullptr;
  std::uint64_t bytes_ = 0;
};

// max(1, ceil(bytes / MiB)) permits, clamped to the whole budget so a step
// larger than the budget waits for all of it instead of for ever.
BudgetLease acquire_byte_budget(ByteBudget& budget, std::uint64_t bytes);

using transport::backoff_delay;
using transport::RetryPolicy;

}  // namespace pmf::transport::upload
