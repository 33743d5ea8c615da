/*
 * Checks that leaving the runtime's scope lets all hundred spawned tasks finish first.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "util/runtime.hpp"
#include "util/sync/semaphore.hpp"

TEST(RuntimeSmoke, RunsSpawnedTasks) {
  std::atomic<int> n{0};
  {
    pmf::Runtime rt(std::chrono::milliseconds(50));
    for (int i = 0; i < 100; ++i) rt.spawn([&] { ++n; });
  }
  EXPECT_EQ(n.load(), 100);
}
