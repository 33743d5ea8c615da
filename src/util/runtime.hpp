#pragma once
// Elastic worker pool that runs every asynchronous command body and every
// background task. It grows when no worker is idle and idle workers retire.
// Tasks are plain blocking functions; cancellation is by std::stop_token.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace pmf::util {

class Runtime {
 public:
  explicit Runtime(std::chrono::milliseconds idle_retire = std::chrono::seconds(10), std::size_t max_threads = 1024);
  // Waits for running and queued tasks to finish.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, created on first use and never destroyed
  // (background tasks end with the process).
  static Runtime& shared();

  // Runs fn on a worker without waiting for it. A failure escaping fn is
  // reported on standard error (tasks catch and log their own failures).
  void spawn(std::function<void()> fn);

  // Runs fn on a worker and hands back its result (or failure).
  template <class F>
  auto spawn_with_result(F&& fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    spawn([task] { (*task)(); });
    return fut;
  }

  // Blocking pool and task pool are the same pool; this is a plain call.
  template <class F>
  decltype(auto) block_on(F&& fn) {
    return std::forward<F>(fn)();
  }

  std::size_t threads() const;
  std::size_t idle_threads() const;

 private:
  void worker_loop();
  // Joins the workers that retired since the last call.
  void join_retired();
  // At exit: no worker retires any more, and those that did are joined.
  void keep_workers_and_join_retired();

  const std::chrono::milliseconds idle_retire_;
  const std::size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  // Off at exit: a worker retiring later would end the process finished but
  // never joined.
  bool retire_idle_ = true;
  // Every worker's thread is joined: a retiring worker hands its own over.
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread> retired_;
};

}  // namespace pmf::util
