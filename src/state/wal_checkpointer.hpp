#pragma once
// Checkpoints a database file's write-ahead log on a thread of its own. A
// connection it watches no longer checkpoints when its commit fills the
// log, so that commit returns without waiting for the file's syncs; the
// thread checkpoints once the log holds `kPagesDue` pages, as the commit
// itself would have. Durability is that of the connection's synchronous mode.
//
// A commit that finds the log wholly checkpointed starts it again from its
// first frame and syncs the new log header first, whatever the load. So the
// thread holds a read snapshot of its own between checkpoints, which keeps
// any other connection from starting the log again, and starts it again
// itself: on its own connection, holding the write lock, while it is quiet.
// A connection in the middle of a commit then waits for that header's sync,
// but never syncs. The log grows while commits follow each other without a
// pause, and starts again at the first pause.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "state/sqlite.hpp"

namespace pmf::state {

class WalCheckpointer {
 public:
  // SQLite's own default for a commit's checkpoint.
  static constexpr int kPagesDue = 1000;

  explicit WalCheckpointer(ConnectOptions connect);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // The connection's commits hand their checkpoints here; it must not
  // outlive this.
  void watch(Connection& c);
  // Ends the thread; a checkpoint under way ends first. Commits after it
  // leave the log to the file's last connection to close.
  void stop();
  std::uint64_t checkpoints() const;

 private:
  // The thread's connections: one that checkpoints and starts the log
  // again, and two that take turns holding the snapshot.
  struct Hold;
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  void loop();
  void checkpoint(Hold& h) const;

  const ConnectOptions connect_;
  mutable std::mutex mu_;
  std::condition_variable due_cv_;
  bool due_ = false;
  bool stop_ = false;
  std::uint64_t checkpoints_ = 0;
  std::thread thread_;  // last: started once everything above is there
};

}  // namespace pmf::state
