#pragma once
// Kept jobs go out again while the application runs: a submission left
// "retrying" with its request in the render queue is sent once more after a
// full-jitter backoff, the way the Resume button sends it (the frozen key,
// so the farm makes one job at most), until none waits.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace pmf::dcc {

struct KeptRetryTiming {
  std::chrono::milliseconds base{5000};
  std::chrono::milliseconds cap{std::chrono::minutes(5)};
};

class KeptJobRetry {
 public:
  // `resume`: one pass of the Resume button. `waiting`: whether a kept job
  // still waits for its send. Both run on the retry's own thread.
  KeptJobRetry(std::function<void()> resume, std::function<bool()> waiting, KeptRetryTiming timing);
  // Stops the waits and joins a pass in progress.
  ~KeptJobRetry();
  KeptJobRetry(const KeptJobRetry&) = delete;
  KeptJobRetry& operator=(const KeptJobRetry&) = delete;

  // A kept job is waiting: passes run until none is left. A kick during
  // the passes keeps them going without restarting the backoff.
  void kick();
  // Passes run since the start (tests).
  std::uint64_t passes() const;

 private:
  void run(std::stop_token stop);

  std::function<void()> resume_;
  std::function<bool()> waiting_;
  KeptRetryTiming timing_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool kicked_ = false;
  std::uint64_t passes_ = 0;
  std::jthread worker_;  // last: stopped and joined before the rest goes
};

}  // namespace pmf::dcc
