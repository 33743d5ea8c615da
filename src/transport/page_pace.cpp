/*
 * Holds back a run's messages that come too soon after the last one passed, judged under one
 * mutex.
 */
#include "transport/page_pace.hpp"

#include <utility>

namespace pmf::transport {

PagePace::PagePace(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

bool PagePace::pass(const ProgressEvent& e) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  const bool changed = e.waiting != waiting_ || e.stalls != stalls_;
  // At 249 ms an unchanged message is held, at 250 it passes.
  if (sent_ && !e.finished && !changed && now >= last_ && now - last_ < kEvery) return false;
  sent_ = true;
  last_ = now;
  waiting_ = e.waiting;
  stalls_ = e.stalls;
  return true;
}

ProgressSink paced_for_page(ProgressSink page) {
  if (!page) return page;
  // std::function copies its target, so copies share one pace.
  return [page = std::move(page), pace = std::make_shared<PagePace>()](const ProgressEvent& e) {
    if (pace->pass(e)) page(e);
  };
}

}  // namespace pmf::transport
