#pragma once
// Bounded broadcast ring (the live-event feed): every receiver sees every
// value sent after it subscribed, unless it falls more than `capacity`
// behind; then it is told how many it lost and skips to the oldest kept.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

namespace pmf::util::sync {

struct Lagged {
  std::uint64_t missed;
};
struct Closed {};

template <class T>
class Broadcast {
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<T> ring;
    std::uint64_t first_seq = 0;  // sequence number of ring.front()
    std::size_t capacity;
    bool closed = false;
    explicit Shared(std::size_t cap) : capacity(cap) {}
  };

 public:
  class Receiver {
   public:
    // The next value, Lagged when values were lost, Closed when the sender
    // closed and nothing is left; none when stop was requested.
    using Result = std::variant<T, Lagged, Closed>;
    std::optional<Result> recv(std::stop_token stop = {}) {
      std::unique_lock lock(s_->mu);
      bool ready = s_->cv.wait(lock, stop, [&] { return next_ < s_->first_seq + s_->ring.size() || s_->closed; });
      if (!ready) return std::nullopt;
      return take(lock);
    }
    // Non-blocking: none when nothing is waiting.
    std::optional<Result> try_recv() {
      std::unique_lock lock(s_->mu);
      if (next_ < s_->first_seq + s_->ring.size() || s_->closed) return take(lock);
      return std::nullopt;
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Shared> s, std::uint64_t next) : s_(std::move(s)), next_(next) {}
    Result take(std::unique_lock<std::mutex>&) {
      if (next_ < s_->first_seq) {
        std::uint64_t missed = s_->first_seq - next_;
        next_ = s_->first_seq;
        return Lagged{missed};
      }
      if (next_ < s_->first_seq + s_->ring.size()) {
        return T(s_->ring[static_cast<std::size_t>(next_++ - s_->first_seq)]);
      }
      return Closed{};
    }
    std::shared_ptr<Shared> s_;
    std::uint64_t next_;
  };

  explicit Broadcast(std::size_t capacity = 256) : s_(std::make_shared<Shared>(capacity)) {}

  // Never blocks; the oldest value is dropped when the ring is full.
  void send(T v) {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return;
      s_->ring.push_back(std::move(v));
      if (s_->ring.size() > s_->capacity) {
        s_->ring.pop_front();
        ++s_->first_seq;
      }
    }
    s_->cv.notify_all();
  }
  Receiver subscribe() {
    std::lock_guard lock(s_->mu);
    return Receiver(s_, s_->first_seq + s_->ring.size());
  }
  void close() {
    {
      std::lock_guard lock(s_->mu);
      s_->closed = true;
    }
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace pmf::util::sync
