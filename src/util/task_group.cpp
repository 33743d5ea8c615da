/*
 * Counts the tasks handed to the runtime and lets callers block until the count falls to zero.
 * Each task holds a share of the state, so the mutex and condition variable outlive the group if
 * its destructor returns before the task's notify_all().
 */
#include "util/task_group.hpp"

#include <cstdio>
#include <exception>

#include "util/report_failure.hpp"

namespace pmf::util {

TaskGroup::TaskGroup(Runtime& runtime) : runtime_(runtime), state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  request_stop();
  wait();
}

void TaskGroup::spawn(std::function<void(std::stop_token)> fn) {
  {
    // Counted before the hand-off, so a wait() straight after spawn() cannot miss a queued task.
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  runtime_.spawn([st = state_, fn = std::move(fn)]() mutable {
    run_reporting_failure([&] { fn(st->stop.get_token()); }, "task group: task failed");
    // Declared outside the lock's scope, so the captures die after the count drops; a group
    // destroyed by them would otherwise wait for this very task.
    auto captures = std::move(fn);
    {
      std::lock_guard lock(st->mu);
      --st->running;
    }
    st->idle.notify_all();
  });
}

void TaskGroup::request_stop() { state_->stop.request_stop(); }

std::stop_token TaskGroup::stop_token() const { return state_->stop.get_token(); }

void TaskGroup::wait() {
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return state_->running == 0; });
}

bool TaskGroup::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->idle.wait_for(lock, limit, [&] { return state_->running == 0; });
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace pmf::util
