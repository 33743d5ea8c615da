#include "state/pool.hpp"

#include <string>

#include "log/log.hpp"

namespace pmf::state {

using Clock = std::chrono::steady_clock;

Pool::Pool(PoolOptions opts) : opts_(std::move(opts)) {
  if (opts_.max_connections == 0) throw util::Error("pool needs at least one connection");
  if (opts_.checkpoint_aside) checkpointer_ = std::make_unique<WalCheckpointer>(opts_.connect);
  auto now = Clock::now();
  idle_.push_back(Slot{connect(), now, now});
  open_ = 1;
}

std::unique_ptr<Connection> Pool::connect() {
  auto c = Connection::open(opts_.connect);
  if (checkpointer_) checkpointer_->watch(*c);
  return c;
}

Pool::~Pool() = default;

Pool::Lease::~Lease() {
  if (pool_) pool_->give_back(std::move(slot_));
}

bool Pool::expired(const Slot& s, Clock::time_point now) const {
  return now - s.idle_since >= opts_.idle_timeout || now - s.created >= opts_.max_lifetime;
}

void Pool::warn_if_slow(Clock::time_point start) const {
  auto waited = Clock::now() - start;
  if (waited > opts_.slow_acquire_warning) {
    log::warn("pmf_desktop_lib::state::pool", "slow database connection acquire",
              {log::num("waited_ms", std::chrono::duration_cast<std::chrono::milliseconds>(waited).count())});
  }
}

// Opens a connection in a place already counted in open_.
Pool::Lease Pool::open_new() {
  try {
    auto t = Clock::now();
    return Lease(this, Slot{connect(), t, t});
  } catch (...) {
    std::lock_guard relock(mu_);
    --open_;
    hand_room_locked();
    throw;
  }
}

void Pool::hand_room_locked() {
  if (closed_ || waiters_.empty() || open_ >= opts_.max_connections) return;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  ++open_;
  w->may_open = true;
  w->cv.notify_one();
}

Pool::Lease Pool::acquire() {
  const auto start = Clock::now();
  lent_.fetch_add(1, std::memory_order_relaxed);
  std::vector<Slot> to_close;  // closed outside the lock
  std::unique_lock lock(mu_);
  if (closed_) throw util::Error("the database is closed: the application ends");
  if (waiters_.empty()) {
    auto now = Clock::now();
    while (!idle_.empty()) {
      Slot s = std::move(idle_.back());
      idle_.pop_back();
      // A connection left inside a transaction or past its time is not reused.
      if (expired(s, now) || s.conn->in_transaction()) {
        --open_;
        to_close.push_back(std::move(s));
        continue;
      }
      lock.unlock();
      to_close.clear();
      return Lease(this, std::move(s));
    }
    if (open_ < opts_.max_connections) {
      ++open_;
      lock.unlock();
      to_close.clear();
      return open_new();
    }
  }
  // Every connection is lent: queue. Whoever hands one back gives it to the
  // first in the queue and wakes that caller alone; the others sleep on.
  Waiter me;
  auto place = waiters_.insert(waiters_.end(), &me);
  const auto deadline = start + opts_.acquire_timeout;
  while (!me.slot && !me.may_open) {
    if (closed_) {
      waiters_.erase(place);
      throw util::Error("the database is closed: the application ends");
    }
    if (me.cv.wait_until(lock, deadline) == std::cv_status::timeout && !me.slot && !me.may_open &&
        Clock::now() >= deadline) {
      waiters_.erase(place);
      throw util::Error("pool timed out while waiting for an open connection");
    }
  }
  lock.unlock();
  to_close.clear();
  warn_if_slow(start);
  if (me.slot) return Lease(this, std::move(*me.slot));
  return open_new();
}

void Pool::give_back(Slot s) {
  s.idle_since = Clock::now();
  std::vector<Slot> to_close;  // closed outside the lock
  std::lock_guard lock(mu_);
  auto now = s.idle_since;
  // Close what has idled past its time while we are here.
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (expired(*it, now)) {
      to_close.push_back(std::move(*it));
      it = idle_.erase(it);
      --open_;
    } else {
      ++it;
    }
  }
  if (closed_ || s.conn->in_transaction() || now - s.created >= opts_.max_lifetime) {
    to_close.push_back(std::move(s));
    --open_;
    hand_room_locked();
  } else if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->slot = std::move(s);
    // Under the lock: once it sees its slot the waiter may return, and its
    // condition variable is gone with it.
    w->cv.notify_one();
  } else {
    idle_.push_back(std::move(s));
  }
}

void Pool::close() {
  // Its connection gone, the file's last close finds nothing left in the log.
  if (checkpointer_) checkpointer_->stop();
  std::vector<Slot> to_close;  // closed outside the lock
  std::lock_guard lock(mu_);
  closed_ = true;
  open_ -= idle_.size();
  to_close = std::move(idle_);
  idle_.clear();
  for (Waiter* w : waiters_) w->cv.notify_one();
}

std::size_t Pool::open_connections() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t Pool::idle_connections() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::size_t Pool::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace pmf::state
