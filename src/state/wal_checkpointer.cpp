#include "state/wal_checkpointer.hpp"

#include <sqlite3.h>

#include "log/log.hpp"

namespace pmf::state {

WalCheckpointer::WalCheckpointer(ConnectOptions connect)
    : connect_([&] {
        connect.create_if_missing = false;
        return std::move(connect);
      }()),
      thread_([this] { loop(); }) {}

WalCheckpointer::~WalCheckpointer() { stop(); }

void WalCheckpointer::watch(Connection& c) { sqlite3_wal_hook(c.handle(), &WalCheckpointer::on_commit, this); }

void WalCheckpointer::stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  due_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t WalCheckpointer::checkpoints() const {
  std::lock_guard lk(mu_);
  return checkpoints_;
}

int WalCheckpointer::on_commit(void* self, sqlite3*, const char*, int pages) {
  if (pages < kPagesDue) return SQLITE_OK;
  auto* me = static_cast<WalCheckpointer*>(self);
  {
    std::lock_guard lk(me->mu_);
    if (me->stop_) return SQLITE_OK;
    me->due_ = true;
  }
  me->due_cv_.notify_one();
  return SQLITE_OK;
}

void WalCheckpointer::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    due_cv_.wait(lk, [&] { return stop_ || due_; });
    if (stop_) return;
    due_ = false;
    lk.unlock();
    try {
      // A connection of its own for each checkpoint: none is held between them.
      auto c = Connection::open(connect_);
      c->exec_batch("PRAGMA wal_checkpoint(PASSIVE);");
    } catch (const std::exception& e) {
      // The next full log asks again; the file's last close checkpoints too.
      log::debug("pmf_desktop_lib::state::pool", "write-ahead log checkpoint failed", {log::text("error", e.what())});
    }
    lk.lock();
    ++checkpoints_;
  }
}

}  // namespace pmf::state
