#pragma once
// Kept jobs go out again while the application runs: every submission the
// application holds that is not settled is sent once more after a
// full-jitter backoff, the way the Resume button sends it (the frozen key,
// so the farm makes one job at most), until none waits. While the farm does
// not answer or cannot serve, the waits are short; its return starts a pass
// at once, and a pass never goes before a wait the farm asked for
// (Retry-After) has passed. The waits are slept on the platform clock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "api/reach.hpp"
#include "platform/clock.hpp"

namespace pmf::submission {

struct KeptRetryTiming {
  std::chrono::milliseconds base{5000};
  std::chrono::milliseconds cap{std::chrono::minutes(5)};
  std::chrono::milliseconds away_cap{std::chrono::seconds(30)};  // while the farm does not answer or serve
};

// What the passes read of the farm before each wait; both run on the
// retry's own thread.
struct KeptRetryFarm {
  // The farm's last exchange got no answer, or the kept jobs wait for a farm
  // that could not serve them: the waits stay within away_cap.
  std::function<bool()> troubled;
  // The farm's latest ask to be left alone (api::FarmReach::asked_wait);
  // each new one is honoured once, up to the cap.
  std::function<api::FarmReach::AskedWait()> asked_wait;
};

class KeptJobRetry {
 public:
  // `resume`: one pass of the Resume button. `waiting`: whether a kept job
  // still waits to go on. Both run on the retry's own thread.
  KeptJobRetry(std::function<void()> resume, std::function<bool()> waiting, KeptRetryTiming timing, KeptRetryFarm farm,
               std::shared_ptr<const platform::Clock> clock);
  // Stops the waits and joins a pass in progress.
  ~KeptJobRetry();
  // The same ahead of the end, for an owner whose members the pass uses.
  void stop_and_join();
  KeptJobRetry(const KeptJobRetry&) = delete;
  KeptJobRetry& operator=(const KeptJobRetry&) = delete;

  // A kept job is waiting: passes run until none is left. A kick during
  // the passes keeps them going without restarting the backoff (and reads
  // the farm's asks again).
  void kick();
  // The farm answers again: while passes run, the next one starts now and
  // the backoff starts over.
  void wake();
  // Passes run since the start (tests).
  std::uint64_t passes() const;

 private:
  void run(std::stop_token stop);
  // Waits until a pass is due at `due` (sooner once the farm returns, never
  // before the farm's ask ends). False when stopped; `woken` tells a return.
  bool wait_for_pass(platform::Clock::time_point due, std::stop_token stop, bool& woken);
  // The end of the farm's newest ask, once read.
  void honour_asks();

  std::function<void()> resume_;
  std::function<bool()> waiting_;
  KeptRetryTiming timing_;
  KeptRetryFarm farm_;
  std::shared_ptr<const platform::Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool kicked_ = false;
  bool woken_ = false;
  bool recheck_ = false;
  std::uint64_t passes_ = 0;
  std::uint64_t honoured_ask_ = 0;            // the retry thread's own
  platform::Clock::time_point not_before_{};  // the retry thread's own
  std::jthread worker_;                       // last: stopped and joined before the rest goes
};

}  // namespace pmf::submission
