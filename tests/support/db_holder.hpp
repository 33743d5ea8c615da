// Another process that holds the database's write lock (BEGIN EXCLUSIVE kept
// open) until it is killed: this test binary started again, running only the
// test that PMF_DB_HOLDER_TEST defines. A binary that uses DbHolder defines
// that test once (the test skips itself in a normal run).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "state/sqlite.hpp"
#include "support/test_child.hpp"

namespace pmf::test {

inline constexpr const char* kHoldDbVariable = "PMF_TEST_HOLD_DB";

// The child's body: "<wal|delete>:<path>" from the variable.
inline void hold_database_until_killed() {
  const char* spec = std::getenv(kHoldDbVariable);
  if (!spec) GTEST_SKIP() << "only as another process of a lock test";
  const std::string s = spec;
  const bool wal = s.rfind("wal:", 0) == 0;
  state::ConnectOptions o;
  o.path = s.substr(s.find(':') + 1);
  auto c = state::Connection::open(o);
  c->exec_batch(wal ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE");
  c->exec_batch("BEGIN EXCLUSIVE");
  std::printf("holding\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

class DbHolder {
 public:
  // Starts the holder and waits until it holds the lock.
  DbHolder(const std::string& test_name, const std::string& db_path, bool wal, const std::string& out_file) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = spawn_test_child(test_name, kHoldDbVariable, (wal ? "wal:" : "delete:") + db_path, &fa);
    posix_spawn_file_actions_destroy(&fa);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      std::ifstream in(out_file);
      const std::string said((std::istreambuf_iterator<char>(in)), {});
      if (said.find("\nholding\n") != std::string::npos) {
        holding_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~DbHolder() { release(); }
  DbHolder(const DbHolder&) = delete;
  DbHolder& operator=(const DbHolder&) = delete;

  bool holding() const { return holding_; }
  pid_t pid() const { return pid_; }
  // The holder's program name, as the system tells it.
  std::string program() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
  }
  // Ends the holder (SIGKILL: the lock goes with the process).
  void release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  bool holding_ = false;
};

}  // namespace pmf::test

// The holder's own test, once per binary that starts a DbHolder.
#define PMF_DB_HOLDER_TEST() \
  TEST(DbHolder, HoldsTheLock) { ::pmf::test::hold_database_until_killed(); }
