/*
 * Hands out counted permits in arrival order under one mutex. acquire and acquire_until both go
 * through take, which queues a waiter when it cannot be served at once; releasing a permit returns
 * its count through give_back and wakes the waiters. A permit keeps a plain pointer, so the
 * semaphore must outlive it.
 */
#include "util/sync/semaphore.hpp"

#include <algorithm>

namespace pmf::util::sync {

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    // Gives back the permits held so far, which overwriting the fields would lose.
    release();
    sem_ = o.sem_;
    count_ = o.count_;
    o.sem_ = nullptr;
    o.count_ = 0;
  }
  return *this;
}

void SemaphorePermit::release() {
  if (sem_) {
    sem_->give_back(count_);
    sem_ = nullptr;
    count_ = 0;
  }
}

SemaphorePermit Semaphore::acquire(std::uint64_t n, std::stop_token stop) {
  return take(n, std::nullopt, std::move(stop));
}

SemaphorePermit Semaphore::acquire_until(std::uint64_t n, std::chrono::steady_clock::time_point deadline,
                                         std::stop_token stop) {
  return take(n, deadline, std::move(stop));
}

SemaphorePermit Semaphore::take(std::uint64_t n, std::optional<std::chrono::steady_clock::time_point> deadline,
                                std::stop_token stop) {
  n = std::min(n, total_);
  std::unique_lock lock(mu_);
  // With 4 free and a waiter for 8 queued, a request for 2 queues as well.
  if (queue_.empty() && available_ >= n) {
    available_ -= n;
    return SemaphorePermit(this, n);
  }
  auto me = queue_.insert(queue_.end(), Waiter{n});
  auto ready = [&] { return queue_.begin() == me && available_ >= n; };
  bool got = deadline ? cv_.wait_until(lock, stop, *deadline, ready) : cv_.wait(lock, stop, ready);
  // Leaves the queue on either outcome, or the waiters behind would never reach the head.
  queue_.erase(me);
  if (got) available_ -= n;
  // The head changed (served or gave up): let the next waiter look.
  cv_.notify_all();
  if (!got) return {};
  return SemaphorePermit(this, n);
}

SemaphorePermit Semaphore::try_acquire(std::uint64_t n) {
  n = std::min(n, total_);
  std::lock_guard lock(mu_);
  if (queue_.empty() && available_ >= n) {
    available_ -= n;
    return SemaphorePermit(this, n);
  }
  return {};
}

std::uint64_t Semaphore::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

std::size_t Semaphore::waiters() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void Semaphore::give_back(std::uint64_t n) {
  {
    std::lock_guard lock(mu_);
    available_ += n;
  }
  // Wakes all: only the head may proceed, and a single wake could reach another waiter.
  cv_.notify_all();
}

}  // namespace pmf::util::sync
