#pragma once
// A count that only grows, with a wait for it to reach a value: background
// loops bump it after each step so that tests wait on steps, not on time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pmf::util::sync {

class Counter {
 public:
  void bump() {
    {
      std::lock_guard lock(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  std::uint64_t value() const {
    std::lock_guard lock(mu_);
    return n_;
  }
  // True once the count is at least n; false when `limit` passed first.
  bool wait_at_least(std::uint64_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return n_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::uint64_t n_ = 0;
};

}  // namespace pmf::util::sync
