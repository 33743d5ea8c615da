#pragma once
// Kept jobs go out again while the application runs: a submission left
// "retrying" with its request in the render queue, or kept because the farm
// did not answer, is sent once more after a full-jitter backoff, the way the
// Resume button sends it (the frozen key, so the farm makes one job at
// most), until none waits. While the farm does not answer, the waits are
// short (a pass then reaches no farm); its return starts a pass at once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace pmf::submission {

struct KeptRetryTiming {
  std::chrono::milliseconds base{5000};
  std::chrono::milliseconds cap{std::chrono::minutes(5)};
  std::chrono::milliseconds away_cap{std::chrono::seconds(30)};  // while the farm does not answer
};

class KeptJobRetry {
 public:
  // `resume`: one pass of the Resume button. `waiting`: whether a kept job
  // still waits for its send. Both run on the retry's own thread.
  // `farm_away`: whether the farm's last exchange got no answer.
  KeptJobRetry(std::function<void()> resume, std::function<bool()> waiting, KeptRetryTiming timing,
               std::function<bool()> farm_away = {});
  // Stops the waits and joins a pass in progress.
  ~KeptJobRetry();
  KeptJobRetry(const KeptJobRetry&) = delete;
  KeptJobRetry& operator=(const KeptJobRetry&) = delete;

  // A kept job is waiting: passes run until none is left. A kick during
  // the passes keeps them going without restarting the backoff.
  void kick();
  // The farm answers again: while passes run, the next one starts now and
  // the backoff starts over.
  void wake();
  // Passes run since the start (tests).
  std::uint64_t passes() const;

 private:
  void run(std::stop_token stop);

  std::function<void()> resume_;
  std::function<bool()> waiting_;
  KeptRetryTiming timing_;
  std::function<bool()> farm_away_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool kicked_ = false;
  bool woken_ = false;
  std::uint64_t passes_ = 0;
  std::jthread worker_;  // last: stopped and joined before the rest goes
};

}  // namespace pmf::submission
