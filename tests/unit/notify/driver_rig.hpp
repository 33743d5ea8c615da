/*
 * Runs the real driver as a spawned task and lets a test steer it in lockstep. Each send, and each
 * clock move that reaches a deadline, waits until the step counter has gone up by one, so the
 * script's next action finds the driver done with the last. Deliveries run apart from the steps
 * and have their own counter, because a lookup can be held while the driver goes on. Closing the
 * queue ends the driver, and its future is then collected.
 */
#pragma once
// The driver under test: a manual clock that wakes its wait when moved past
// the deadline, a set local day, the headless desktop as notifier, a table of
// scene names whose lookups can be held, and real settings and notify_log.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>

#include "bell/owner.hpp"
#include "headless_desktop.hpp"
#include "notify/driver.hpp"
#include "support/manual_clock.hpp"
#include "unit/bell/bell_fixture.hpp"
#include "util/runtime.hpp"
#include "util/sync/channel.hpp"

namespace pmf::notify::test {

using namespace bell::test;
using pmf::test::ManualClock;

// Scene names by job; a held job's lookup waits until released.
class SceneTable {
 public:
  // Fill this before the first message is sent: lookups read it from other threads, and filling it
  // takes no lock.
  std::map<std::int64_t, std::string> names;
  std::optional<std::string> lookup(std::int64_t id) {
    std::unique_lock l(mu_);
    // Recorded before the wait, so that wait_asked can see a lookup that is still held.
    asked_.push_back(id);
    cv_.notify_all();
    cv_.wait(l, [&] { return !held_.contains(id); });
    auto it = names.find(id);
    return it == names.end() ? std::nullopt : std::optional(it->second);
  }
  void hold(std::int64_t id) {
    std::lock_guard l(mu_);
    held_.insert(id);
  }
  void release(std::int64_t id) {
    {
      // The lock ends before the notify, so a woken lookup can take the mutex at once.
      std::lock_guard l(mu_);
      held_.erase(id);
    }
    cv_.notify_all();
  }
  // False when kWait runs out. Asked ids are kept, so a lookup that has already finished counts
  // too.
  bool wait_asked(std::int64_t id) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWait, [&] { return std::find(asked_.begin(), asked_.end(), id) != asked_.end(); });
  }
  std::vector<std::int64_t> asked() const {
    std::lock_guard l(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::int64_t> held_;
  std::vector<std::int64_t> asked_;
};

inline constexpr std::int64_t kStartUnix = 1'800'000'000;

class DriverRig {
 public:
  DriverRig() {
    // Flag, switch and owner are set before the driver starts, so the first message already meets
    // account 42 signed in.
    home.flag("1");
    home.settings->set_app_setting("notify_enabled", "1");
    home.bell->set_owner(42);
    start();
  }
  ~DriverRig() {
    close();
    // Frees a lookup that is still blocked; releasing an id twice does no harm.
    for (auto& id : held_) scenes->release(id);
  }

  void send(bell::JobEventClass cls, std::int64_t job, std::int64_t at, std::int64_t account = 42,
            bool replayed = false) {
    queue->send(bell::NotifyMsg{cls, job, at, account, replayed});
    wait_count(*steps, ++expected_steps);
  }
  // Moves the clock; `deadline` when a batch falls due on the way.
  void advance(std::int64_t secs, bool deadline) {
    clock->advance(std::chrono::seconds(secs));
    // Passing false when a batch does fall due leaves expected_steps one short: the next wait may
    // return too early, and the scenario's final step check fails.
    if (deadline) wait_count(*steps, ++expected_steps);
  }
  void hold(std::int64_t job) {
    held_.push_back(job);
    scenes->hold(job);
  }
  void close() {
    // get() leaves the future invalid, so the destructor may call this again after a script has
    // closed the rig itself.
    if (!driver.valid()) return;
    queue->close();
    ASSERT_EQ(driver.wait_for(kWait), std::future_status::ready);
    driver.get();
  }
  std::int64_t unix_now() const { return clock->unix_now(); }
  void set_day(std::string d) {
    std::lock_guard l(day_mu_);
    day_ = std::move(d);
  }

  Home home;
  shell::HeadlessDesktop desktop;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStartUnix);
  std::shared_ptr<SceneTable> scenes = std::make_shared<SceneTable>();
  std::shared_ptr<NotifyQueue> queue = std::make_shared<NotifyQueue>();
  std::shared_ptr<util::sync::Counter> steps = std::make_shared<util::sync::Counter>();
  std::shared_ptr<util::sync::Counter> delivered = std::make_shared<util::sync::Counter>();
  std::uint64_t expected_steps = 0;
  std::future<void> driver;

 private:
  void start() {
    NotifyDeliverer d{*home.log,
                      *home.bell,
                      std::make_shared<const OsNotifier>(desktop),
                      [s = scenes](std::int64_t id) { return s->lookup(id); },
                      [this] {
                        std::lock_guard l(day_mu_);
                        if (day_ == "throw") throw 7;  // not even a std::exception
                        return day_;
                      },
                      delivered,
                      {}};
    NotifyDriverInputs in{queue,        clock,           *home.settings, [] { return std::optional<std::string>(); },
                          std::move(d), NotifyTimings{}, steps};
    driver = util::Runtime::shared().spawn_with_result([in]() mutable { notify_job_event(std::move(in)); });
  }

  std::mutex day_mu_;
  // Independent of the clock: advancing time does not change the day, so a script that crosses
  // midnight calls set_day as well.
  std::string day_ = "2026-12-14";
  std::vector<std::int64_t> held_;
};

}  // namespace pmf::notify::test
