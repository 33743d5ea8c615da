#include "util/http/server_tasks.hpp"

#include <cstdio>
#include <exception>
#include <stop_token>

#include "util/report_failure.hpp"

namespace pmf::util::http {

ServerTasks::ServerTasks(std::size_t limit, Runtime& runtime) : limit_(limit == 0 ? 1 : limit), tasks_(runtime) {}

ServerTasks::~ServerTasks() { shutdown(); }

void ServerTasks::enqueue(std::function<void()> fn) {
  bool another = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    if (draining_ < limit_) {
      ++draining_;
      another = true;
    }
  }
  if (another) tasks_.spawn([this](std::stop_token) { drain(); });
}

void ServerTasks::shutdown() { tasks_.wait(); }

// Serves until the queue is empty; the count drops under the same lock that
// enqueue reads it with, so no connection is left without a task.
void ServerTasks::drain() {
  std::unique_lock lock(mu_);
  while (!queue_.empty()) {
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_reporting_failure(fn, "http server: connection failed");
    fn = nullptr;
    lock.lock();
  }
  --draining_;
}

}  // namespace pmf::util::http
