#pragma once
// Writes of many workers stored by one task of the runtime, in batches:
// workers that each committed their own statement would queue on the
// database's single write lock (and on its connections); one writer folds
// whatever arrived while it stored the last batch into the next one. A
// caller that must know its writes are stored waits for the batch that
// carries them; the others only queue.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "util/best_effort.hpp"
#include "util/runtime.hpp"

namespace pmf::util {

template <class Write>
class BatchWriter {
 public:
  // `store` stores one batch (all of it or, in its own way, what it can);
  // it runs on the writer's task only.
  explicit BatchWriter(std::function<void(std::vector<Write>)> store) : store_(std::move(store)) {
    Runtime::shared().spawn([this] { loop(); });
  }
  // Stores what is queued, then returns.
  ~BatchWriter() {
    std::unique_lock lk(mu_);
    closed_ = true;
    arrived_.notify_one();
    stored_.wait(lk, [&] { return ended_; });
  }
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Queues writes that go into one batch together; answers their ticket for
  // `flush_until`. `stored`, when given, runs on the writer's task once that
  // batch was stored (or failed), before a flush that waits for it returns.
  std::uint64_t push(std::vector<Write> writes, std::function<void()> stored = {}) {
    std::uint64_t ticket = 0;
    bool wake = false;
    {
      // One lock for the ticket and the place in the queue, so tickets follow
      // the queue's order. The writer is woken once it is let go: no worker
      // waits on it while another one wakes the writer.
      std::lock_guard lk(mu_);
      // Counted as one write at least, so its ticket is one of its own.
      queued_ += std::max<std::size_t>(writes.size(), 1);
      ticket = queued_;
      queue_.push_back({std::move(writes), std::move(stored)});
      wake = std::exchange(writer_waits_, false);
    }
    if (wake) arrived_.notify_one();
    return ticket;
  }
  std::uint64_t push(Write w) {
    std::vector<Write> one;
    one.push_back(std::move(w));
    return push(std::move(one));
  }

  // Returns once every write queued before the call was stored, or failed.
  void flush() {
    std::unique_lock lk(mu_);
    const std::uint64_t target = queued_;
    stored_.wait(lk, [&] { return done_ >= target; });
  }
  // The ticket of the last write queued so far: a flush until it waits for
  // what was queued before, not for what comes after.
  std::uint64_t last_ticket() {
    std::lock_guard lk(mu_);
    return queued_;
  }
  // The same for the writes up to a ticket only.
  void flush_until(std::uint64_t ticket) {
    std::unique_lock lk(mu_);
    stored_.wait(lk, [&] { return done_ >= ticket; });
  }

 private:
  struct Queued {
    std::vector<Write> writes;
    std::function<void()> stored;
  };

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      while (queue_.empty() && !closed_) {
        writer_waits_ = true;
        arrived_.wait(lk);
      }
      writer_waits_ = false;
      if (queue_.empty()) break;  // closed and drained
      std::deque<Queued> taken_items = std::exchange(queue_, {});
      lk.unlock();
      std::vector<Write> batch;
      std::uint64_t taken = 0;
      for (auto& q : taken_items) {
        taken += std::max<std::size_t>(q.writes.size(), 1);
        for (auto& w : q.writes) batch.push_back(std::move(w));
      }
      // The writer's task must outlive any one failure: `store` and the
      // follow-ups report their own failures, so what reaches here is
      // dropped, as a failed write would be.
      util::best_effort([&] { store_(std::move(batch)); });
      for (auto& q : taken_items)
        if (q.stored) util::best_effort(q.stored);
      lk.lock();
      done_ += taken;
      stored_.notify_all();
    }
    // Closed and drained. Notified under the lock: the destructor may go on
    // the moment it sees the flag.
    ended_ = true;
    stored_.notify_all();
  }

  const std::function<void(std::vector<Write>)> store_;
  std::mutex mu_;
  std::deque<Queued> queue_;
  bool closed_ = false;
  bool writer_waits_ = false;  // the writer sleeps on `arrived_`
  std::condition_variable arrived_, stored_;
  std::uint64_t queued_ = 0;  // writes ever queued
  std::uint64_t done_ = 0;    // of those, stored or dropped
  bool ended_ = false;        // the writer's task has returned
};

}  // namespace pmf::util
