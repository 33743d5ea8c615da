#pragma once
// The driver's clock for tests: it moves only when told, and a move past the
// deadline the driver waits for wakes its wait.
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>

#include "notify/driver.hpp"
#include "util/sync/channel.hpp"

namespace pmf::notify::test {

class ManualClock final : public NotifyClock {
 public:
  explicit ManualClock(std::int64_t unix_start) : unix_(unix_start) {}
  ClockTime now() const override {
    std::lock_guard l(mu_);
    return now_;
  }
  std::int64_t unix_now() const override {
    std::lock_guard l(mu_);
    return unix_;
  }
  std::optional<bell::NotifyMsg> wait(NotifyQueue& queue, std::optional<ClockTime> deadline) override {
    std::stop_source woken;
    {
      std::lock_guard l(mu_);
      if (deadline && now_ >= *deadline) return std::nullopt;
      waiting_ = woken;
      deadline_ = deadline;
    }
    auto m = queue.recv(woken.get_token());
    std::lock_guard l(mu_);
    waiting_.reset();
    return m;
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard l(mu_);
    now_ += d;
    unix_ += d.count();
    if (waiting_ && deadline_ && now_ >= *deadline_) waiting_->request_stop();
  }

 private:
  mutable std::mutex mu_;
  ClockTime now_{0};
  std::int64_t unix_;
  std::optional<std::stop_source> waiting_;
  std::optional<ClockTime> deadline_;
};

}  // namespace pmf::notify::test
