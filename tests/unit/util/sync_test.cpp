/*
 * Exercises the concurrency helpers with real threads: semaphore, watch, broadcast, channel, task
 * group, connection queue, sleep, runtime and ordered hand-off. Where a test needs another thread
 * to be blocked first, it polls a count through eventually, or sleeps a few milliseconds where it
 * has nothing to poll. Blocking calls mostly run in std::async, so their result comes back through
 * a future. The lambdas capture locals by reference, so threads and tasks must end before those
 * locals go out of scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/http/server_tasks.hpp"
#include "util/runtime.hpp"
#include "util/sync/broadcast.hpp"
#include "util/sync/channel.hpp"
#include "util/sync/ordered_hand_off.hpp"
#include "util/sync/semaphore.hpp"
#include "util/sync/sleep.hpp"
#include "util/sync/watch.hpp"
#include "util/task_group.hpp"

using namespace std::chrono_literals;
using pmf::util::sync::Semaphore;

namespace {
// Spins (briefly) until cond holds; the tests use it to order threads.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 2000ms) {
  // The steady clock keeps the limit unaffected by changes to the wall clock.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return cond();
}
}  // namespace

TEST(Semaphore, LargeWaiterAtHeadBlocksLaterSmallOnes) {
  Semaphore sem(10);
  auto held = sem.acquire(8);
  ASSERT_TRUE(held);

  std::vector<int> order;
  std::mutex mu;
  // The big request takes every permit, so the small one can only follow
  // after big has recorded itself and let go.
  std::thread big([&] {
    auto p = sem.acquire(10);
    // Locals die in reverse order: the entry is recorded and mu unlocked before p returns its
    // permits, so small cannot record itself first.
    std::lock_guard l(mu);
    order.push_back(10);
  });
  // Big must be queued before small starts; otherwise small would take one of the 2 free permits
  // and finish first.
  ASSERT_TRUE(eventually([&] { return sem.waiters() == 1; }));
  std::thread small([&] {
    auto p = sem.acquire(1);  // 2 free, but the big waiter came first
    std::lock_guard l(mu);
    order.push_back(1);
  });
  ASSERT_TRUE(eventually([&] { return sem.waiters() == 2; }));
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(order.empty()) << "small request overtook the waiting large one";
  }
  // Returns 8 permits to the 2 free ones, which is just enough for big's 10.
  held.release();
  big.join();
  small.join();
  EXPECT_EQ(order, (std::vector<int>{10, 1}));
  EXPECT_EQ(sem.available(), 10u);
}

TEST(Semaphore, OversizedRequestIsClampedInsteadOfWaitingForever) {
  Semaphore sem(2048);
  // Asks for 5000 of 2048: the request is cut to 2048, which leaves nothing available.
  auto p = sem.acquire(5000);
  ASSERT_TRUE(p);
  EXPECT_EQ(p.count(), 2048u);
  EXPECT_EQ(sem.available(), 0u);
}

TEST(Semaphore, CancelledWaiterLeavesAndUnblocksTheQueue) {
  Semaphore sem(4);
  auto held = sem.acquire(4);
  std::stop_source stop;
  // The permit is a temporary that dies inside the lambda, so whatever it took is back before the
  // future is ready.
  auto waiter = std::async(std::launch::async, [&] { return bool(sem.acquire(3, stop.get_token())); });
  ASSERT_TRUE(eventually([&] { return sem.waiters() == 1; }));
  auto behind = std::async(std::launch::async, [&] { return bool(sem.acquire(1)); });
  ASSERT_TRUE(eventually([&] { return sem.waiters() == 2; }));
  // The cancelled request for 3 stands at the head of the queue; unless it leaves, the request for
  // 1 stays stuck behind it.
  stop.request_stop();
  // Checked while held still has all 4 permits, so the false can only come from the stop.
  EXPECT_FALSE(waiter.get());
  held.release();
  EXPECT_TRUE(behind.get());
  EXPECT_EQ(sem.available(), 4u);
}

TEST(Semaphore, DeadlineWaiterGivesUpOrIsServedBeforeIt) {
  Semaphore sem(1);
  auto held = sem.acquire(1);
  // Past its deadline already: gives up, leaving the queue as it was.
  EXPECT_FALSE(sem.acquire_until(1, std::chrono::steady_clock::now()));
  EXPECT_EQ(sem.waiters(), 0u);
  // Released while it waits: served well before a far deadline.
  auto waiter =
      std::async(std::launch::async, [&] { return bool(sem.acquire_until(1, std::chrono::steady_clock::now() + 1h)); });
  // Release only once the waiter is queued, so that the test covers being woken rather than
  // finding a free permit.
  ASSERT_TRUE(eventually([&] { return sem.waiters() == 1; }));
  held.release();
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, PermitsBalanceUnderContention) {
  Semaphore sem(16);
  std::atomic<std::int64_t> in_use{0};
  std::atomic<bool> over{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Sizes run from 1 to 7, so eight threads can together want more than the 16 permits and
        // have to queue.
        std::uint64_t n = 1 + (t + i) % 7;
        auto p = sem.acquire(n);
        // The sum rises after acquire and falls before p is released, so it never exceeds the
        // permits really held; above 16 means too many were granted.
        if ((in_use += n) > 16) over = true;
        in_use -= n;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(over.load());
  EXPECT_EQ(sem.available(), 16u);
}

TEST(Watch, SetWakesWaitersWithNewVersion) {
  pmf::util::sync::Watch<bool> paused(false);
  // Read before the waiter starts, so a set that comes first still counts as a change from v0.
  auto v0 = paused.version();
  auto fut = std::async(std::launch::async, [&] { return paused.wait_changed(v0); });
  std::this_thread::sleep_for(10ms);
  paused.set(true);
  auto got = fut.get();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->first);
  EXPECT_EQ(got->second, v0 + 1);

  std::stop_source stop;
  // The value is still true, so the predicate cannot hold and only the stop can end this wait.
  auto cancelled =
      std::async(std::launch::async, [&] { return paused.wait_until([](bool p) { return !p; }, stop.get_token()); });
  std::this_thread::sleep_for(10ms);
  stop.request_stop();
  EXPECT_FALSE(cancelled.get());
}

TEST(Broadcast, SlowReceiverIsToldHowManyItLost) {
  pmf::util::sync::Broadcast<int> bus(4);
  auto rx = bus.subscribe();
  // Ten values go through a buffer of 4: 0 to 5 are lost, hence 6 missed, and 6 to 9 can still be
  // read.
  for (int i = 0; i < 10; ++i) bus.send(i);
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<pmf::util::sync::Lagged>(*first));
  EXPECT_EQ(std::get<pmf::util::sync::Lagged>(*first).missed, 6u);
  for (int want = 6; want < 10; ++want) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r && std::holds_alternative<int>(*r));
    EXPECT_EQ(std::get<int>(*r), want);
  }
  EXPECT_FALSE(rx.try_recv());
  auto late = bus.subscribe();  // sees only what comes after it
  bus.send(42);
  bus.close();
  // A value sent before the close is still delivered; Closed comes only after it.
  EXPECT_EQ(std::get<int>(*late.recv()), 42);
  EXPECT_TRUE(std::holds_alternative<pmf::util::sync::Closed>(*late.recv()));
}

TEST(Channel, CloseDrainsThenEnds) {
  pmf::util::sync::Channel<int> ch;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&, p] {
      // The value carries its producer and index: 3042 is item 42 of producer 3.
      for (int i = 0; i < 100; ++i) ch.send(p * 1000 + i);
    });
  for (auto& t : producers) t.join();
  ch.close();
  // A refused value must not be queued either, or the count below would be 401.
  EXPECT_FALSE(ch.send(7));
  int n = 0;
  // Starts below the first index, 0, so that each producer's first item passes the order check.
  std::vector<int> last(4, -1);
  while (auto v = ch.recv()) {
    int p = *v / 1000, i = *v % 1000;
    EXPECT_GT(i, last[p]) << "per-producer order lost";
    last[p] = i;
    ++n;
  }
  EXPECT_EQ(n, 400);

  pmf::util::sync::Channel<int> idle;
  std::stop_source stop;
  auto fut = std::async(std::launch::async, [&] { return idle.recv(stop.get_token()); });
  std::this_thread::sleep_for(10ms);
  stop.request_stop();
  EXPECT_FALSE(fut.get());
}

TEST(Channel, TimedReceiveAnswersAValueTheDeadlineOrTheClose) {
  pmf::util::sync::Channel<int> ch;
  ch.send(1);
  EXPECT_EQ(ch.recv_until(std::chrono::steady_clock::now() - 1s), 1);  // a queued value beats a past deadline
  EXPECT_FALSE(ch.recv_until(std::chrono::steady_clock::now() + 20ms));
  // Empty but still open, so not drained; a receiver needs this to tell a timeout from the end.
  EXPECT_FALSE(ch.drained());
  // Whether the receiver or the send comes first, the answer is 2.
  auto fut = std::async(std::launch::async, [&] { return ch.recv_until(std::chrono::steady_clock::now() + 60s); });
  ch.send(2);
  EXPECT_EQ(fut.get(), 2);
  ch.close();
  EXPECT_TRUE(ch.drained());
  EXPECT_FALSE(ch.recv_until(std::chrono::steady_clock::now() + 60s));  // at once: closed and empty
}

TEST(Channel, RecvUntilTakesWhatIsQueuedElseEndsAtTheDeadline) {
  pmf::util::sync::Channel<int> ch;
  EXPECT_FALSE(ch.recv_until(std::chrono::steady_clock::now() + 5ms));
  ch.send(3);
  EXPECT_EQ(ch.recv_until(std::chrono::steady_clock::now() - 1s), 3) << "a queued value is taken even late";
  auto fut = std::async(std::launch::async, [&] { return ch.recv_until(std::chrono::steady_clock::now() + 60s); });
  ch.send(4);
  EXPECT_EQ(fut.get(), 4);
  ch.close();
  EXPECT_FALSE(ch.recv_until(std::chrono::steady_clock::now() + 60s)) << "closed and drained: at once";
}

TEST(TaskGroup, StopReachesEveryTaskAndWaitOutlastsThem) {
  pmf::util::Runtime rt(50ms);
  std::atomic<int> ended{0};
  {
    pmf::util::TaskGroup group(rt);
    for (int i = 0; i < 4; ++i)
      group.spawn([&](std::stop_token stop) {
        // Far longer than the test should take, so in practice only the stop ends it.
        pmf::util::sync::interruptible_sleep(600s, stop);
        ++ended;
      });
    // Waits until all four tasks occupy workers, so the stop reaches tasks that are already
    // running.
    ASSERT_TRUE(eventually([&] { return rt.threads() - rt.idle_threads() == 4; }));
    EXPECT_EQ(group.running(), 4u);
    // Stays in force for the group: a task spawned later gets a stopped token too.
    group.request_stop();
    group.wait();
    EXPECT_EQ(ended, 4);
    EXPECT_EQ(group.running(), 0u);
    // Stopped before it ran: it still runs, with its token stopped.
    std::atomic<bool> saw_stop{false};
    group.spawn([&](std::stop_token stop) { saw_stop = stop.stop_requested(); });
    group.wait();
    EXPECT_TRUE(saw_stop);
    // A task that outlives the group's scope is waited for by its destructor.
    group.spawn([&](std::stop_token stop) {
      pmf::util::sync::interruptible_sleep(600s, stop);
      ++ended;
    });
  }
  EXPECT_EQ(ended, 5);
  // Retiring follows the 50ms idle limit given to the runtime, so it has to be polled for.
  EXPECT_TRUE(eventually([&] { return rt.threads() == 0; })) << "idle workers did not retire";
}

TEST(ServerTasks, ServesAtMostItsLimitAtOnceAndShutdownWaitsForTheQueue) {
  pmf::util::Runtime rt(50ms);
  std::mutex mu;
  std::condition_variable cv;
  int now = 0, most = 0, done = 0;
  bool go = false;
  pmf::util::http::ServerTasks tasks(2, rt);
  for (int i = 0; i < 6; ++i)
    tasks.enqueue([&] {
      std::unique_lock lk(mu);
      // Records the peak number of tasks inside at once; with a limit of 2 it must end at exactly
      // 2.
      most = std::max(most, ++now);
      cv.notify_all();
      cv.wait(lk, [&] { return go; });
      --now;
      ++done;
    });
  {
    std::unique_lock lk(mu);
    // Tasks stay inside until go is set, so reaching 2 proves that two run side by side.
    cv.wait(lk, [&] { return now >= 2; });
    go = true;
  }
  cv.notify_all();
  // Four of the six tasks may still be queued here; done must be 6 once this returns.
  tasks.shutdown();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(done, 6);
    EXPECT_EQ(most, 2);
  }

  // A connection that fails does not take its worker's place in the queue.
  pmf::util::http::ServerTasks one(1, rt);
  std::atomic<bool> after{false};
  // With a limit of one, the next task runs only if the place survives the exception.
  one.enqueue([] { throw std::runtime_error("connection failed"); });
  one.enqueue([&] { after = true; });
  one.shutdown();
  EXPECT_TRUE(after);
}

TEST(Sleep, StopCutsTheSleepShort) {
  std::stop_source stop;
  auto t0 = std::chrono::steady_clock::now();
  auto fut =
      std::async(std::launch::async, [&] { return pmf::util::sync::interruptible_sleep(10s, stop.get_token()); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  // False means cut short; the full sleep below returns true.
  EXPECT_FALSE(fut.get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // An empty token can never be stopped, so this sleep runs its full length.
  EXPECT_TRUE(pmf::util::sync::interruptible_sleep(1ms, {}));
}

TEST(Runtime, GrowsForBlockedTasksAndRetiresIdleWorkers) {
  pmf::util::Runtime rt(50ms);
  // Eight tasks that wait for each other need eight workers at once.
  std::atomic<int> arrived{0};
  std::promise<void> go;
  // Shared, because eight tasks wait on the same result and a plain future has a single owner.
  auto gate = go.get_future().share();
  std::vector<std::future<int>> results;
  for (int i = 0; i < 8; ++i)
    results.push_back(rt.spawn_with_result([&, i, gate] {
      ++arrived;
      gate.wait();
      return i;
    }));
  // No task can pass the gate yet, so a count of 8 means eight workers are blocked at once.
  ASSERT_TRUE(eventually([&] { return arrived == 8; }));
  go.set_value();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i].get(), i);
  EXPECT_TRUE(eventually([&] { return rt.threads() == 0; })) << "idle workers did not retire";
  // A failing task does not take the pool down.
  auto failed = rt.spawn_with_result([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failed.get(), std::runtime_error);
  // No future carries this exception, so the runtime itself must absorb it; the next task shows
  // that it still works.
  rt.spawn([] { throw std::runtime_error("escaped"); });
  EXPECT_EQ(rt.spawn_with_result([] { return 5; }).get(), 5);
}

// Light items stay on the caller's thread while nothing waits; a heavy one
// goes to a task and the light ones after it queue behind it there; with no
// task to be had the caller handles them itself, in order all the same.
TEST(OrderedHandOff, HeavyItemsLeaveTheCallerAndNothingOvertakesThem) {
  for (const bool spawn_fails : {false, true}) {
    SCOPED_TRACE(spawn_fails ? "no task to be had" : "a task of its own");
    const auto caller = std::this_thread::get_id();
    std::mutex mu;
    std::vector<std::pair<int, bool>> handled;  // item, on the caller's thread
    std::promise<void> let_go;
    std::shared_future<void> released = let_go.get_future().share();
    std::vector<std::thread> tasks;
    // The three callbacks are the handler, the test for heavy items (only 2 is heavy) and the way
    // to start a task.
    auto line = std::make_shared<pmf::util::sync::OrderedHandOff<int>>(
        [&](int& n) {
          // Holds item 2 until 3 has been taken, so 3 arrives while the heavy one is unfinished.
          // When spawning fails, the handler runs on the caller, which sets let_go only later, so
          // waiting here would deadlock.
          if (n == 2 && !spawn_fails) released.wait();
          std::lock_guard lk(mu);
          handled.emplace_back(n, std::this_thread::get_id() == caller);
        },
        [](const int& n) { return n == 2; },
        [&](std::function<void()> fn) {
          if (spawn_fails) throw std::runtime_error("no task");
          tasks.emplace_back(std::move(fn));
        });
    line->take(1);
    line->take(2);
    line->take(3);
    let_go.set_value();
    // Joined before handled is read, since the comparison below does not take mu.
    for (auto& t : tasks) t.join();
    const std::vector<std::pair<int, bool>> want =
        spawn_fails ? std::vector<std::pair<int, bool>>{{1, true}, {2, true}, {3, true}}
                    : std::vector<std::pair<int, bool>>{{1, true}, {2, false}, {3, false}};
    EXPECT_EQ(handled, want);
  }
}
