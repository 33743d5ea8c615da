#pragma once
// Unbounded multi-producer single-consumer queue. recv answers none once the
// channel is closed and drained, or when stop is requested.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace pmf::util::sync {

template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when the channel is closed (the value is dropped).
  bool send(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  std::optional<T> recv(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return !q_.empty() || closed_; })) return std::nullopt;
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  // As recv, and none once `deadline` passed with nothing queued.
  template <class Clock, class Duration>
  std::optional<T> recv_until(std::chrono::time_point<Clock, Duration> deadline, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, stop, deadline, [&] { return !q_.empty() || closed_; })) return std::nullopt;
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  // Later sends fail; values already queued can still be received.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Closed with nothing left to receive: no value will ever come.
  bool drained() const {
    std::lock_guard lock(mu_);
    return closed_ && q_.empty();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace pmf::util::sync
