#pragma once
// Tasks of the runtime that end together: each gets the group's stop token,
// and the group can be stopped and waited for. A task stopped before it ran
// still runs (with its token stopped), so that it releases what it holds.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "util/runtime.hpp"

namespace pmf::util {

class TaskGroup {
 public:
  explicit TaskGroup(Runtime& runtime = Runtime::shared());
  // Stops the group and waits for its tasks.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // A failure escaping fn is logged on standard error, as the runtime does.
  // What fn captures is released after the task left the count, so a task
  // may hold the last reference to the group's owner.
  void spawn(std::function<void(std::stop_token)> fn);
  void request_stop();
  // Stopped with the group: for a wait that is not one of its tasks.
  std::stop_token stop_token() const;
  // Returns once no task of the group runs or waits to run.
  void wait();
  // The same within `limit`: false when a task still runs then.
  bool wait_for(std::chrono::milliseconds limit);
  std::size_t running() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable idle;
    std::size_t running = 0;
    std::stop_source stop;
  };
  Runtime& runtime_;
  std::shared_ptr<State> state_;
};

}  // namespace pmf::util
