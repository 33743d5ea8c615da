#include "submission/kept_retry.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "submission/types.hpp"
#include "transport/retry.hpp"
#include "util/error.hpp"

namespace pmf::submission {

KeptJobRetry::KeptJobRetry(std::function<void()> resume, std::function<bool()> waiting, KeptRetryTiming timing,
                           std::function<bool()> farm_away)
    : resume_(std::move(resume)), waiting_(std::move(waiting)), timing_(timing), farm_away_(std::move(farm_away)) {
  worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

KeptJobRetry::~KeptJobRetry() {
  worker_.request_stop();
  cv_.notify_all();
}

void KeptJobRetry::kick() {
  {
    std::lock_guard lock(mu_);
    kicked_ = true;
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

void KeptJobRetry::run(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return kicked_; })) return;
      kicked_ = false;
    }
    {
      std::lock_guard lock(mu_);
      woken_ = false;
    }
    for (std::uint32_t attempt = 1;; ++attempt) {
      const bool away = farm_away_ && farm_away_();
      const auto cap = away ? std::min(timing_.cap, timing_.away_cap) : timing_.cap;
      const auto delay = transport::backoff_delay(static_cast<std::uint64_t>(timing_.base.count()),
                                                  static_cast<std::uint64_t>(cap.count()), attempt);
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, stop, delay, [&] { return woken_; });
        if (stop.stop_requested()) return;
        if (woken_) attempt = 0;  // the pass runs now; the next wait is the first again
        woken_ = false;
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
      std::lock_guard lock(mu_);
      ++passes_;
      kicked_ = false;
      if (!more) break;
    }
  }
}

}  // namespace pmf::submission
