#pragma once
// cpp-httplib's connection pool as tasks of the runtime: at most `limit`
// connections are served at once, later ones wait in order. Workers come
// and go with the load instead of `limit` threads held for the server's
// life. shutdown returns once every queued connection was served.
#include <httplib.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "util/runtime.hpp"
#include "util/task_group.hpp"

namespace pmf::util::http {

class ServerTasks final : public httplib::TaskQueue {
 public:
  explicit ServerTasks(std::size_t limit, Runtime& runtime = Runtime::shared());
  ~ServerTasks() override;
  ServerTasks(const ServerTasks&) = delete;
  ServerTasks& operator=(const ServerTasks&) = delete;

  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

 private:
  void drain();

  const std::size_t limit_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::size_t draining_ = 0;  // tasks taking from the queue, at most limit_
  TaskGroup tasks_;
};

}  // namespace pmf::util::http
