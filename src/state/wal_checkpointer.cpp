#include "state/wal_checkpointer.hpp"

#include <sqlite3.h>

#include <chrono>
#include <utility>

#include "log/log.hpp"

namespace pmf::state {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::state::pool";
// While the thread holds its snapshot, other connections' checkpoints stop
// at it: it moves on this often even when no watched commit asks.
constexpr auto kTick = std::chrono::seconds(1);

struct Frames {
  std::int64_t in_log = 0, checkpointed = 0;
  bool busy = false;
};

Frames checkpoint_passive(Connection& c) {
  auto q = c.query("PRAGMA wal_checkpoint(PASSIVE)");
  Frames f;
  if (auto r = q.next()) {
    f.busy = r->i64_at(0) != 0;
    f.in_log = r->i64_at(1);
    f.checkpointed = r->i64_at(2);
  }
  while (q.next()) {
  }
  return f;
}

}  // namespace

struct WalCheckpointer::Hold {
  std::unique_ptr<Connection> writer;
  std::unique_ptr<Connection> snapshots[2];
  int held = -1;  // which of the two holds the snapshot now

  // The new snapshot first, then the old one goes: some snapshot of the
  // thread's is held throughout. A snapshot taken while the log has frames
  // left to checkpoint is one a commit cannot start the log again under.
  void take_snapshot() {
    const int next = held == 0 ? 1 : 0;
    snapshots[next]->exec_batch("BEGIN; SELECT 1 FROM sqlite_master LIMIT 1;");
    release();
    held = next;
  }
  void release() {
    if (held < 0) return;
    snapshots[held]->exec_batch("COMMIT");
    held = -1;
  }
  // The log was wholly checkpointed: starts it again with one frame of
  // its own. The write lock first, so that no other commit comes between
  // and starts it itself; none is waited for (busy is the next round's).
  void start_log_again() {
    try {
      writer->exec_batch("BEGIN IMMEDIATE");
    } catch (const std::exception&) {
      // Another connection writes now: the log is not quiet, so not yet.
      return;
    }
    try {
      release();
      std::int64_t version = 0;
      {
        auto q = writer->query("PRAGMA user_version");
        if (auto r = q.next()) version = r->i64_at(0);
        while (q.next()) {
        }
      }
      // Rewrites the header page as it is: the frame that starts the log.
      writer->exec_batch("PRAGMA user_version = " + std::to_string(version) + "; COMMIT;");
    } catch (...) {
      if (writer->in_transaction()) writer->exec_batch("ROLLBACK");
      throw;
    }
    take_snapshot();
  }
};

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

void WalCheckpointer::checkpoint(Hold& h) const {
  if (!h.writer) {
    h.writer = Connection::open(connect_);
    // Its turn to write comes when nobody else writes.
    sqlite3_busy_timeout(h.writer->handle(), 0);
    for (auto& s : h.snapshots) s = Connection::open(connect_);
  }
  if (h.held < 0) h.take_snapshot();
  Frames f = checkpoint_passive(*h.writer);
  if (!f.busy && f.in_log > f.checkpointed) {
    // Commits came after the snapshot: a later one lets the checkpoint on.
    h.take_snapshot();
    f = checkpoint_passive(*h.writer);
  }
  if (!f.busy && f.in_log >= kPagesDue && f.in_log == f.checkpointed) h.start_log_again();
}

void WalCheckpointer::loop() {
  Hold hold;
  std::unique_lock lk(mu_);
  for (;;) {
    // Without a snapshot held no other checkpoint stops at one of ours.
    auto woken = [&] { return stop_ || due_; };
    if (hold.held < 0)
      due_cv_.wait(lk, woken);
    else
      due_cv_.wait_for(lk, kTick, woken);
    if (stop_) break;
    const bool due = std::exchange(due_, false);
    lk.unlock();
    try {
      checkpoint(hold);
    } catch (const std::exception& e) {
      // The next round asks again, with connections opened anew; the
      // file's last close checkpoints too.
      log::debug(kLogTarget, "write-ahead log checkpoint failed", {log::text("error", e.what())});
      hold = Hold{};
    }
    lk.lock();
    if (due) ++checkpoints_;
  }
  lk.unlock();
  // From here on a commit that finds the log checkpointed starts it again.
  hold = Hold{};
}

}  // namespace pmf::state
