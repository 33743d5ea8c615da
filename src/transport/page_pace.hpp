#pragma once
// How often a run's progress reaches the page. The page lays its run out
// again for every message, so ten a second of a large run keep its main
// thread busy; the history row and the run's own snapshot still hear every
// message, only the page's copy is paced.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "transport/progress.hpp"

namespace pmf::transport {

class PagePace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kEvery{250};
  explicit PagePace(std::function<Clock::time_point()> now = [] { return Clock::now(); });
  // Whether the page gets `e`: one every kEvery, and at once the run's end
  // and a change of whether it waits or stalled. A held message is carried
  // by the next one that passes; the emitter's tick sends one at least once
  // a second, so the page is never left with old figures for longer.
  bool pass(const ProgressEvent& e);

 private:
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  bool sent_ = false;
  Clock::time_point last_{};
  bool waiting_ = false;
  std::uint32_t stalls_ = 0;
};

// `page` called through a PagePace of its own.
ProgressSink paced_for_page(ProgressSink page);

}  // namespace pmf::transport
