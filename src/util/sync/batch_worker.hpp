#pragma once
// One thread that takes whatever was handed over while its last batch ran
// as its next batch: the threads that hand work over go on at once, and the
// costly step of a batch (a sync, a commit) is paid once for all of it. The
// failures a batch reports are kept for the next drain().
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace pmf::util::sync {

template <class T, class Failure>
class BatchWorker {
 public:
  // Runs on the worker's thread; appends to `failed` what it could not do.
  using Commit = std::function<void(std::vector<T>& batch, std::vector<Failure>& failed)>;

  explicit BatchWorker(Commit commit) : commit_(std::move(commit)), thread_([this] { loop(); }) {}
  // Commits what was handed over, then stops.
  ~BatchWorker() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  BatchWorker(const BatchWorker&) = delete;
  BatchWorker& operator=(const BatchWorker&) = delete;

  void push(T item) {
    {
      std::lock_guard lk(mu_);
      pending_.push_back(std::move(item));
    }
    wake_.notify_one();
  }

  // Waits until everything handed over so far is committed or failed;
  // answers the failures since the last call.
  std::vector<Failure> drain() {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return pending_.empty() && !busy_; });
    return std::exchange(failures_, {});
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      wake_.wait(lk, [&] { return stop_ || !pending_.empty(); });
      if (pending_.empty()) return;
      std::vector<T> batch = std::exchange(pending_, {});
      busy_ = true;
      lk.unlock();
      std::vector<Failure> failed;
      commit_(batch, failed);
      lk.lock();
      for (auto& f : failed) failures_.push_back(std::move(f));
      busy_ = false;
      if (pending_.empty()) idle_.notify_all();
    }
  }

  Commit commit_;
  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::vector<T> pending_;
  std::vector<Failure> failures_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: started once everything above is there
};

}  // namespace pmf::util::sync
