#include "util/runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "util/report_failure.hpp"

namespace pmf::util {

Runtime::Runtime(std::chrono::milliseconds idle_retire, std::size_t max_threads)
    : idle_retire_(idle_retire), max_threads_(max_threads) {}

Runtime::~Runtime() {
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return queue_.empty(); });
  stopping_ = true;
  work_cv_.notify_all();
  done_cv_.wait(lock, [&] { return threads_ == 0; });
  lock.unlock();
  join_retired();
}

void Runtime::join_retired() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(retired_);
  }
  for (auto& t : done) t.join();
}

void Runtime::keep_workers_and_join_retired() {
  {
    std::lock_guard lock(mu_);
    retire_idle_ = false;
  }
  join_retired();
}

Runtime& Runtime::shared() {
  // Leaked on purpose: lives until exit. At exit the workers that retired
  // are joined and the idle ones stay (what runs at exit after this handler
  // may take longer than a worker's idle limit), so none ends the process
  // finished but never joined.
  static Runtime* rt = [] {
    auto* r = new Runtime();
    std::atexit([] { shared().keep_workers_and_join_retired(); });
    return r;
  }();
  return *rt;
}

void Runtime::spawn(std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(retired_);
    queue_.push_back(std::move(fn));
    // Grow when every worker is busy; the queue absorbs the rest at the cap.
    // The new worker waits for the lock until its thread is filed.
    if (idle_ < queue_.size() && threads_ < max_threads_) {
      try {
        std::thread t([this] { worker_loop(); });
        workers_.emplace(t.get_id(), std::move(t));
        ++threads_;
      } catch (const std::system_error&) {
        if (threads_ == 0) std::fputs("runtime: cannot start a worker thread\n", stderr);
      }
    }
  }
  work_cv_.notify_one();
  for (auto& t : done) t.join();
}

void Runtime::worker_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = work_cv_.wait_for(lock, idle_retire_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke && retire_idle_) break;  // idle too long: retire
      continue;
    }
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    if (queue_.empty()) done_cv_.notify_all();
    lock.unlock();
    run_reporting_failure(fn, "runtime: task failed");
    fn = nullptr;
    lock.lock();
  }
  --threads_;
  auto self = workers_.find(std::this_thread::get_id());
  if (self != workers_.end()) {
    retired_.push_back(std::move(self->second));
    workers_.erase(self);
  }
  done_cv_.notify_all();
}

std::size_t Runtime::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t Runtime::idle_threads() const {
  std::lock_guard lock(mu_);
  return idle_;
}

}  // namespace pmf::util
