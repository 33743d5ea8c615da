// The passes of kept jobs on a stepped clock: when they run, how long they
// wait for a farm in trouble, and that a wait the farm asked for holds them
// whatever else wakes them. That no pass runs is read once the retry waits
// on the clock again for an instant it has not reached.
#include "submission/kept_retry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/manual_clock.hpp"

using namespace pmf;
using namespace pmf::submission;
using namespace std::chrono_literals;

namespace {

// A retry whose passes are counted; `left` passes still find a kept job.
struct Rig {
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::atomic<int> left{0};
  std::atomic<bool> troubled{false};
  // A pass meets a throttle asking for this wait.
  std::atomic<int> pass_asks_secs{0};
  std::mutex mu;
  api::FarmReach::AskedWait ask;
  KeptJobRetry retry;

  explicit Rig(KeptRetryTiming timing)
      : retry(
            [this] {
              if (pass_asks_secs) asks(std::chrono::seconds(pass_asks_secs.exchange(0)));
            },
            [this] { return --left > 0; }, timing,
            KeptRetryFarm{[this] { return troubled.load(); },
                          [this] {
                            std::lock_guard lk(mu);
                            return ask;
                          }},
            clock) {}
  void asks(std::chrono::seconds wait) {
    std::lock_guard lk(mu);
    ask = {ask.seq + 1, wait};
  }
  // Once the retry waits on the clock, moves it by `d`. (After a pass, the
  // retry waits again only once it has computed its next wait.)
  void step(std::chrono::milliseconds d) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(d);
  }
  // The passes reach `n` (they run on the retry's thread, in real time).
  bool passes_reach(std::uint64_t n) {
    for (int i = 0; i < 2000 && retry.passes() < n; ++i) std::this_thread::sleep_for(5ms);
    return retry.passes() >= n;
  }
};

}  // namespace

TEST(KeptRetry, PassesRunWithinTheirBackoffUntilNoneWaits) {
  Rig rig({1000ms, 8000ms, 2000ms});
  rig.left = 3;
  rig.retry.kick();
  for (std::uint64_t n = 1; n <= 3; ++n) {
    // Attempt n waits at most base * 2^(n-1).
    rig.step(std::chrono::milliseconds(1000 << (n - 1)));
    EXPECT_TRUE(rig.passes_reach(n)) << n;
  }
  // None waits any more: no further pass, however far the clock goes.
  rig.clock->advance(1h);
  ASSERT_TRUE(rig.clock->wait_for_settled(0));
  EXPECT_EQ(rig.retry.passes(), 3u);

  // A farm in trouble keeps the waits within the short cap.
  rig.left = 10;
  rig.troubled = true;
  rig.retry.kick();
  for (std::uint64_t n = 4; n <= 7; ++n) {
    rig.step(2000ms);
    EXPECT_TRUE(rig.passes_reach(n)) << n;
  }
}

// A Retry-After holds the next pass until it has passed: neither the
// backoff's end nor the farm's return lets a pass go sooner.
TEST(KeptRetry, AWaitTheFarmAskedForHoldsThePasses) {
  Rig rig({1000ms, 60000ms, 2000ms});
  rig.left = 100;
  rig.asks(20s);
  rig.retry.kick();
  rig.step(1000ms);  // past the first backoff
  const std::uint64_t begun = rig.clock->waits_begun();
  rig.retry.wake();  // the farm answers again
  ASSERT_TRUE(rig.clock->wait_for_settled(1, begun));
  rig.clock->advance(18000ms);
  ASSERT_TRUE(rig.clock->wait_for_settled(1));
  EXPECT_EQ(rig.retry.passes(), 0u) << "a pass went before the farm's Retry-After";
  rig.step(1000ms);
  EXPECT_TRUE(rig.passes_reach(1));

  // A throttle met during a pass holds the pass after it.
  rig.pass_asks_secs = 30;
  rig.step(2000ms);
  EXPECT_TRUE(rig.passes_reach(2));
  rig.step(29000ms);
  ASSERT_TRUE(rig.clock->wait_for_settled(1));
  EXPECT_EQ(rig.retry.passes(), 2u);
  rig.step(1000ms);
  EXPECT_TRUE(rig.passes_reach(3));
}
