#pragma once
// Crash tests: a child of this test binary runs one role until it signals
// on a pipe (parked, or a step passed), then dies by SIGKILL; another child
// resumes to its end.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/test_child.hpp"
#include "util/json.hpp"

namespace pmf::test {

// In a child: tells the parent it has parked and waits to be killed.
[[noreturn]] inline void park(int fd) {
  (void)!::write(fd, "parked\n", 7);
  for (;;) ::pause();
}

// Runs the child with `cfg` and a pipe's write end as its "fd"; once the
// child writes to it, `on_signal` decides when it dies (at once when empty).
// False when the child wrote nothing within two minutes.
inline bool run_killed_child(const std::string& gtest_filter, const char* env, nlohmann::json cfg,
                             const std::function<void()>& on_signal = {}) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return false;
  cfg["fd"] = pipefd[1];
  const pid_t pid = spawn_test_child(gtest_filter, env, cfg.dump());
  ::close(pipefd[1]);
  if (pid <= 0) {
    ::close(pipefd[0]);
    return false;
  }
  pollfd p{pipefd[0], POLLIN, 0};
  char buf[16] = {};
  const bool signalled = ::poll(&p, 1, 120'000) == 1 && ::read(pipefd[0], buf, sizeof buf) > 0;
  if (signalled && on_signal) on_signal();
  ::close(pipefd[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return signalled;
}

// Runs the child to its end; true when it exited with 0.
inline bool run_child_to_end(const std::string& gtest_filter, const char* env, const nlohmann::json& cfg) {
  const pid_t pid = spawn_test_child(gtest_filter, env, cfg.dump());
  if (pid <= 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace pmf::test
