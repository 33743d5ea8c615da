#pragma once
// A clock that moves only when a test says so: advance() moves the wall and
// the monotonic time together and wakes every sleeper and wait whose instant
// it reached; set_unix() steps the wall clock alone (a user's clock set
// back). With advance_on_sleep() a sleep moves the clock to its own end at
// once (a run with nothing else to wait for). Each sleep's length is noted.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "platform/clock.hpp"

namespace pmf::test {

class ManualClock final : public platform::Clock {
 public:
  // Far from the epoch, so that "start minus a wait" stays representable.
  explicit ManualClock(std::int64_t unix_start = 1'800'000'000)
      : now_(time_point{} + std::chrono::hours(24 * 365)), wall_(std::chrono::seconds(unix_start)) {}

  std::int64_t unix_now() const override {
    std::lock_guard lock(mu_);
    return std::chrono::floor<std::chrono::seconds>(wall_).count();
  }
  time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool sleep_until(time_point t, std::stop_token stop) const override {
    std::function<void(duration)> hook;
    duration length{};
    {
      std::lock_guard lock(mu_);
      length = t > now_ ? t - now_ : duration::zero();
      slept_.push_back(length);
      hook = on_sleep_;
    }
    if (hook) hook(length);
    std::unique_lock lock(mu_);
    if (advance_on_sleep_ && t > now_) move_locked(t - now_);
    auto sleep = sleeps_.insert(sleeps_.end(), t);
    ++sleepers_;
    ++waits_begun_;
    changed_.notify_all();
    bool reached = cv_.wait(lock, stop, [&] { return now_ >= t; });
    sleeps_.erase(sleep);
    --sleepers_;
    changed_.notify_all();
    return reached;
  }
  void wait_until(time_point t, const std::function<void(time_point, std::stop_token)>& wait) const override {
    std::stop_source woken;
    std::list<Alarm>::iterator alarm;
    {
      std::lock_guard lock(mu_);
      if (now_ >= t) woken.request_stop();
      alarm = alarms_.insert(alarms_.end(), Alarm{t, woken});
      ++sleepers_;
      ++waits_begun_;
      changed_.notify_all();
    }
    wait(time_point::max(), woken.get_token());
    std::lock_guard lock(mu_);
    alarms_.erase(alarm);
    --sleepers_;
    changed_.notify_all();
  }

  void advance(duration d) {
    {
      std::lock_guard lock(mu_);
      move_locked(d);
    }
    cv_.notify_all();
  }
  void set_unix(std::int64_t unix_secs) {
    std::lock_guard lock(mu_);
    wall_ = std::chrono::seconds(unix_secs);
  }
  void advance_on_sleep(bool on = true) {
    std::lock_guard lock(mu_);
    advance_on_sleep_ = on;
  }
  // Runs at the start of every sleep with its length (the test's moment
  // between two steps of the code it drives).
  void on_sleep(std::function<void(duration)> hook) {
    std::lock_guard lock(mu_);
    on_sleep_ = std::move(hook);
  }
  // The lengths of the sleeps asked for, in order.
  std::vector<duration> slept() const {
    std::lock_guard lock(mu_);
    return slept_;
  }
  // Waits (up to `limit` of real time) until `n` threads sleep or wait on
  // this clock.
  bool wait_for_sleepers(int n, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return sleepers_ >= n; });
  }
  // The sleeps and waits begun on this clock so far.
  std::uint64_t waits_begun() const {
    std::lock_guard lock(mu_);
    return waits_begun_;
  }
  // Waits (up to `limit` of real time) until the clock is all that holds its
  // sleepers: `n` threads sleep or wait on it, each for an instant it has not
  // reached, and more than `begun` sleeps and waits were begun (a sleeper
  // that has gone round since). What a thread did before it slept again is
  // done then; nothing moves until the clock does.
  bool wait_for_settled(int n, std::optional<std::uint64_t> begun = std::nullopt,
                        std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      const auto ahead = [&](time_point at) { return at > now_; };
      return sleepers_ == n && (!begun || waits_begun_ > *begun) && std::ranges::all_of(sleeps_, ahead) &&
             std::ranges::all_of(alarms_, [&](const Alarm& a) { return ahead(a.at); });
    });
  }

 private:
  struct Alarm {
    time_point at;
    std::stop_source woken;
  };
  void move_locked(duration d) const {
    now_ += d;
    wall_ += d;
    for (auto& a : alarms_)
      if (now_ >= a.at) a.woken.request_stop();
    cv_.notify_all();
    changed_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  mutable std::condition_variable_any changed_;
  mutable int sleepers_ = 0;
  mutable std::list<Alarm> alarms_;
  mutable std::list<time_point> sleeps_;
  mutable std::uint64_t waits_begun_ = 0;
  mutable std::vector<duration> slept_;
  std::function<void(duration)> on_sleep_;
  bool advance_on_sleep_ = false;
  mutable time_point now_;
  mutable duration wall_;
};

}  // namespace pmf::test
