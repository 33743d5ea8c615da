/*
 * Sleeps by waiting on a private condition variable until the deadline or a stop request.
 */
#include "util/sync/sleep.hpp"

#include <condition_variable>
#include <mutex>

namespace pmf::util::sync {

bool interruptible_sleep(std::chrono::steady_clock::duration d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto deadline = std::chrono::steady_clock::now() + d;
  // The wait yields false for both endings, so the token tells them apart.
  return !cv.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested();
}

}  // namespace pmf::util::sync
