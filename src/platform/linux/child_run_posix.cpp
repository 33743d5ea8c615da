// A waited-for child: posix_spawn into its own process group, a pipe for
// standard output read with poll until the deadline, the group killed at
// the limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/process_spawner.hpp"

extern char** environ;

namespace pmf::platform {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether the child has ended, without reaping it (its pid, and so its
// group id, stays ours until reaped).
bool ended(pid_t pid, bool block) {
  siginfo_t info{};
  for (;;) {
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    if (r < 0 && errno == EINTR) continue;
    return r == 0 && info.si_pid == pid;
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

ChildExit run_child(const ChildRun& run) {
  ChildExit out;
  if (run.argv.empty() || run.argv.front().empty()) {
    out.spawn_error = ENOENT;
    return out;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    out.spawn_error = errno;
    return out;
  }
  Fd rd{p[0]}, wr{p[1]};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr.fd, 1);
  // A full pipe nobody reads would hang the child: standard error goes nowhere.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  std::vector<std::string> copy = run.argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, copy.front().c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    out.spawn_error = rc;
    return out;
  }
  ::close(wr.fd);
  wr.fd = -1;

  const auto deadline = std::chrono::steady_clock::now() + run.time_limit;
  std::uint64_t total = 0;
  std::vector<char> buf(1 << 16);
  bool kill_group = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.timed_out = kill_group = true;
      break;
    }
    pollfd pfd{rd.fd, POLLIN, 0};
    const int pr = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    const ssize_t n = ::read(rd.fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // end of output (or a read error: the same for us)
    total += static_cast<std::uint64_t>(n);
    if (total > run.output_limit) {
      out.output_exceeded = kill_group = true;
      break;
    }
    if (run.on_output && !run.on_output(std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
      out.stopped_by_reader = kill_group = true;
      break;
    }
  }
  // Output ended: the child still gets the rest of its time to exit.
  while (!kill_group && !ended(pid, false)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      out.timed_out = kill_group = true;
      break;
    }
    ::usleep(5000);
  }
  if (kill_group) ::kill(-pid, SIGKILL);
  ended(pid, true);
  // Whatever the child left behind in its group goes with it, before the
  // group's id is given up by reaping its leader.
  ::kill(-pid, SIGKILL);
  const int status = reap(pid);
  if (WIFEXITED(status)) out.exit_status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

}  // namespace pmf::platform
