#pragma once
// Counting semaphore with weighted, FIFO-fair acquire (the shared byte budget).
// A waiter at the head of the queue blocks later, smaller requests, so a large
// request is never starved. Every wait wakes on its stop token.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>

namespace pmf::util::sync {

class Semaphore;

// Holds permits; releases them when destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(Semaphore* s, std::uint64_t n) : sem_(s), count_(n) {}
  SemaphorePermit(SemaphorePermit&& o) noexcept : sem_(o.sem_), count_(o.count_) {
    o.sem_ = nullptr;
    o.count_ = 0;
  }
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  std::uint64_t count() const { return count_; }
  explicit operator bool() const { return sem_ != nullptr; }
  void release();

 private:
  Semaphore* sem_ = nullptr;
  std::uint64_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::uint64_t permits) : total_(permits), available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits until n permits are free and every earlier waiter is served.
  // n is clamped to the semaphore's total, so no request can wait for ever.
  // Returns an empty permit when stop was requested first.
  SemaphorePermit acquire(std::uint64_t n, std::stop_token stop = {});
  // The same, giving up at the deadline as well.
  SemaphorePermit acquire_until(std::uint64_t n, std::chrono::steady_clock::time_point deadline,
                                std::stop_token stop = {});
  // Takes n permits only when free now and nobody waits.
  SemaphorePermit try_acquire(std::uint64_t n);

  std::uint64_t total() const { return total_; }
  std::uint64_t available() const;
  std::size_t waiters() const;

 private:
  friend class SemaphorePermit;
  void give_back(std::uint64_t n);
  SemaphorePermit take(std::uint64_t n, std::optional<std::chrono::steady_clock::time_point> deadline,
                       std::stop_token stop);

  struct Waiter {
    std::uint64_t n;
  };
  const std::uint64_t total_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t available_;
  std::list<Waiter> queue_;
};

}  // namespace pmf::util::sync
