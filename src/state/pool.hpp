#pragma once
// A bounded pool of connections to one database file. No connection is
// kept when nothing asks (minimum 0); waiting callers are served in order,
// a released connection going straight to the first of them (only that one
// wakes); a wait fails after the acquire time-out. Connections idle too long
// or older than their lifetime are closed instead of handed out, and every
// connection is checked before hand-out.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "state/sqlite.hpp"
#include "state/wal_checkpointer.hpp"

namespace pmf::state {

struct PoolOptions {
  ConnectOptions connect;
  std::size_t max_connections = 4;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds slow_acquire_warning{2'000};
  std::chrono::milliseconds idle_timeout{10 * 60 * 1000};
  std::chrono::milliseconds max_lifetime{30 * 60 * 1000};
  // The pool's commits leave their write-ahead log checkpoints to a thread
  // of its own (WalCheckpointer): for callers that must not wait on syncs.
  bool checkpoint_aside = false;
};

class Pool {
  struct Slot {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point idle_since;
  };

 public:
  // Opens one connection at once, so a file that cannot be opened fails here.
  explicit Pool(PoolOptions opts);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A borrowed connection; handed back when destroyed.
  class Lease {
   public:
    Lease(Lease&& o) noexcept : pool_(o.pool_), slot_(std::move(o.slot_)) { o.pool_ = nullptr; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    Connection& operator*() const { return *slot_.conn; }
    Connection* operator->() const { return slot_.conn.get(); }

   private:
    friend class Pool;
    Lease(Pool* p, Slot s) : pool_(p), slot_(std::move(s)) {}
    Pool* pool_;
    Slot slot_;
  };

  // Throws DbError on a failed connect, Error on a time-out or once closed.
  Lease acquire();
  // The application ends: idle connections close now, lent ones as they
  // come back, and every later acquire (and every waiting one) fails. The
  // file is left whole: nothing waits in its write-ahead log once the last
  // connection is gone.
  void close();

  // Runs f(Connection&) on a borrowed connection.
  template <class F>
  decltype(auto) with(F&& f) {
    Lease c = acquire();
    return std::forward<F>(f)(*c);
  }

  const PoolOptions& options() const { return opts_; }
  std::size_t open_connections() const;
  std::size_t idle_connections() const;
  std::size_t waiting() const;  // callers queued for a connection
  // Connections lent so far: what the callers asked of the file.
  std::uint64_t lent() const { return lent_.load(); }

 private:
  // A queued caller: it wakes once, when a connection (or the room to
  // open one) was handed to it, or at its time-out.
  struct Waiter {
    std::condition_variable cv;
    std::optional<Slot> slot;
    bool may_open = false;
  };

  Lease open_new();
  // Opens a connection, watched by the checkpointer if there is one.
  std::unique_ptr<Connection> connect();
  void give_back(Slot s);
  // Under mu_: the first waiter may open a connection in a place just freed.
  void hand_room_locked();
  bool expired(const Slot& s, std::chrono::steady_clock::time_point now) const;
  void warn_if_slow(std::chrono::steady_clock::time_point start) const;

  const PoolOptions opts_;
  // Before the connections: it outlives every one of them.
  std::unique_ptr<WalCheckpointer> checkpointer_;
  mutable std::mutex mu_;
  std::vector<Slot> idle_;  // empty while anyone waits
  std::size_t open_ = 0;    // idle + lent + being opened
  std::list<Waiter*> waiters_;
  bool closed_ = false;
  std::atomic<std::uint64_t> lent_{0};
};

}  // namespace pmf::state
