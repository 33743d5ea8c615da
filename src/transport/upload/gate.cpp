/*
 * Makes transfers wait while paused, stops bodies already under way when a pause comes, and limits
 * the bytes in flight. Each switch has a task that raises the paused count and cuts the current
 * epoch, while new steps wait at the gate and then take their share of the budget.
 */
#include "transport/upload/gate.hpp"

#include "transport/byte_budget.hpp"
#include "util/runtime.hpp"

namespace pmf::transport::upload {
namespace {

enum class SwitchWait { off, cancelled };

SwitchWait wait_switch(const util::sync::Watch<bool>& sw, const std::stop_token& cancel) {
  for (;;) {
    if (cancel.stop_requested()) return SwitchWait::cancelled;
    // The version is read before the value, so a flip between the two ends the wait below at once.
    std::uint64_t seen = sw.version();
    if (!sw.get()) return SwitchWait::off;
    if (!sw.wait_changed(seen, cancel)) return SwitchWait::cancelled;
  }
}

}  // namespace

bool wait_if_paused(const util::sync::Watch<bool>& global_pause, const util::sync::Watch<bool>& own_pause,
                    std::stop_token cancel) {
  for (;;) {
    if (wait_switch(global_pause, cancel) == SwitchWait::cancelled) return true;
    if (wait_switch(own_pause, cancel) == SwitchWait::cancelled) return true;
    // The global switch may have gone on again during the wait for the other one.
    if (!global_pause.get()) return false;
  }
}

void PauseCut::cut() {
  std::lock_guard l(mu_);
  // Callbacks of the token run here with mu_ held, so they must not call token(). A stopped source
  // cannot be reset, hence the fresh one.
  epoch_.request_stop();
  epoch_ = std::stop_source();
}

void PauseCut::follow(const util::sync::Watch<bool>& sw, std::stop_token stop) {
  for (;;) {
    if (!sw.wait_until([](bool p) { return p; }, stop)) return;
    // Counted before the cut: a body that takes the fresh token afterwards then finds paused()
    // true.
    paused_count_.fetch_add(1);
    cut();
    const bool resumed = sw.wait_until([](bool p) { return !p; }, stop);
    // Lowered on a stop as well, so an ended watch leaves no pause behind. With both switches on,
    // one resume takes the count from 2 to 1, still paused.
    paused_count_.fetch_sub(1);
    if (!resumed) return;
  }
}

PauseCut::Watching::Watching(PauseCut& cut, std::shared_ptr<const util::sync::Watch<bool>> global_pause,
                             std::shared_ptr<const util::sync::Watch<bool>> own_pause) {
  auto& rt = util::Runtime::shared();
  global_ =
      rt.spawn_with_result([&cut, sw = std::move(global_pause), stop = stop_.get_token()] { cut.follow(*sw, stop); });
  own_ = rt.spawn_with_result([&cut, sw = std::move(own_pause), stop = stop_.get_token()] { cut.follow(*sw, stop); });
}

// The tasks use the PauseCut by reference, so it must outlive this wait.
PauseCut::Watching::~Watching() {
  stop_.request_stop();
  if (global_.valid()) global_.wait();
  if (own_.valid()) own_.wait();
}

BudgetLease acquire_byte_budget(ByteBudget& budget, std::uint64_t bytes) {
  auto permit = budget.semaphore.acquire(byte_budget_permits(bytes, budget.semaphore.total()));
  // Added after the permits are granted, so waiting steps do not count as in flight.
  std::uint64_t now = budget.bytes_in_flight.fetch_add(bytes) + bytes;
  std::uint64_t peak = budget.peak_in_flight.load();
  // A failed exchange reloads peak, and the loop ends once another thread has stored a value at
  // least as high.
  while (now > peak && !budget.peak_in_flight.compare_exchange_weak(peak, now)) {
  }
  return BudgetLease(std::move(permit), &budget, bytes);
}

}  // namespace pmf::transport::upload
