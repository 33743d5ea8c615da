#include "submission/kept_retry.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "submission/types.hpp"
#include "transport/retry.hpp"
#include "util/error.hpp"

namespace pmf::submission {

KeptJobRetry::KeptJobRetry(std::function<void()> resume, std::function<bool()> waiting, KeptRetryTiming timing,
                           KeptRetryFarm farm, std::shared_ptr<const platform::Clock> clock)
    : resume_(std::move(resume)),
      waiting_(std::move(waiting)),
      timing_(timing),
      farm_(std::move(farm)),
      clock_(std::move(clock)) {
  // Asks made before the retry began were made to other work.
  if (farm_.asked_wait) honoured_ask_ = farm_.asked_wait().seq;
  worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

KeptJobRetry::~KeptJobRetry() { stop_and_join(); }

void KeptJobRetry::stop_and_join() {
  worker_.request_stop();
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void KeptJobRetry::kick() {
  {
    std::lock_guard lock(mu_);
    kicked_ = true;
    recheck_ = true;
  }
  cv_.notify_all();
}

void KeptJobRetry::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

std::uint64_t KeptJobRetry::passes() const {
  std::lock_guard lock(mu_);
  return passes_;
}

void KeptJobRetry::honour_asks() {
  if (!farm_.asked_wait) return;
  const api::FarmReach::AskedWait ask = farm_.asked_wait();
  if (ask.seq == honoured_ask_) return;
  honoured_ask_ = ask.seq;
  // A farm that asks for hours is asked again after the longest wait.
  const platform::Clock::duration wait = std::min<platform::Clock::duration>(ask.wait, timing_.cap);
  not_before_ = std::max(not_before_, clock_->now() + wait);
}

bool KeptJobRetry::wait_for_pass(platform::Clock::time_point due, std::stop_token stop, bool& woken) {
  using time_point = platform::Clock::time_point;
  woken = false;
  for (;;) {
    honour_asks();
    const time_point at = std::max(due, not_before_);
    if (clock_->now() >= at) return !stop.stop_requested();
    bool returned = false;
    clock_->wait_until(at, [&](time_point real, std::stop_token reached) {
      std::stop_source ends;
      std::stop_callback on_stop(stop, [&ends] { ends.request_stop(); });
      std::stop_callback on_reached(reached, [&ends] { ends.request_stop(); });
      std::unique_lock lock(mu_);
      const auto event = [&] { return woken_ || recheck_; };
      if (real == time_point::max())
        cv_.wait(lock, ends.get_token(), event);
      else
        cv_.wait_until(lock, ends.get_token(), real, event);
      returned = woken_;
      woken_ = recheck_ = false;
    });
    if (stop.stop_requested()) return false;
    if (returned) {
      woken = true;
      due = clock_->now();
    }
  }
}

void KeptJobRetry::run(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return kicked_; })) return;
      kicked_ = false;
      woken_ = recheck_ = false;
    }
    for (std::uint32_t attempt = 1;; ++attempt) {
      const bool troubled = farm_.troubled && farm_.troubled();
      const auto cap = troubled ? std::min(timing_.cap, timing_.away_cap) : timing_.cap;
      const auto delay = transport::backoff_delay(static_cast<std::uint64_t>(timing_.base.count()),
                                                  static_cast<std::uint64_t>(cap.count()), attempt);
      bool woken = false;
      if (!wait_for_pass(clock_->now() + delay, stop, woken)) return;
      if (woken) attempt = 0;  // the pass runs now; the next wait is the first again
      {
        // A kick from here on comes after what this pass reads.
        std::lock_guard lock(mu_);
        kicked_ = false;
      }
      try {
        resume_();
      } catch (const std::exception& e) {
        log::warn(kLogTarget, "plugin submit: the retry of kept jobs failed — the next one follows",
                  {log::display("error", util::error_chain_text(e))});
      }
      bool more = false;
      try {
        more = waiting_();
      } catch (const std::exception& e) {
        // Unreadable now: the next kick (a post, a resume) starts the passes again.
        log::warn(kLogTarget, "plugin submit: kept jobs could not be read back",
                  {log::display("error", util::error_chain_text(e))});
      }
      // A return heard while the pass ran that the farm's trouble followed
      // again is the pass's own (a read served, the create busy): no news.
      const bool troubled_after = farm_.troubled && farm_.troubled();
      std::lock_guard lock(mu_);
      if (troubled_after) woken_ = false;
      ++passes_;
      // A job kept while the pass ran may not have been read back: its kick
      // stays and starts the passes again.
      if (!more) break;
    }
  }
}

}  // namespace pmf::submission
