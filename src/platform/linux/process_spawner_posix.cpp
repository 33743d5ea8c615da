// Program starts over posix_spawn: detached ones, waited-for ones (their own
// process group, standard output through a pipe read with poll until the
// deadline, the group killed at the limit), and the recording stand-in.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/process_spawner.hpp"
#include "util/runtime.hpp"

extern char** environ;

namespace pmf::platform {

namespace {

// argv as posix_spawn takes it. posix_spawn, not posix_spawnp: the path is
// used as given, never looked up in PATH.
class CArgv {
 public:
  explicit CArgv(std::vector<std::string> argv) : copy_(std::move(argv)) {
    for (auto& a : copy_) ptrs_.push_back(a.data());
    ptrs_.push_back(nullptr);
  }
  const char* path() const { return copy_.front().c_str(); }
  char* const* data() { return ptrs_.data(); }

 private:
  std::vector<std::string> copy_;
  std::vector<char*> ptrs_;
};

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

// The child gets standard input, output and error and nothing else: no
// connection of a plug-in (which carries the bridge token), no database or
// log file, whether or not its opener asked for close-on-exec.
void keep_only_standard_streams(posix_spawn_file_actions_t& fa) { posix_spawn_file_actions_addclosefrom_np(&fa, 3); }

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

class PosixSpawner final : public ProcessSpawner {
 public:
  void spawn_detached(const std::vector<std::string>& argv) override {
    if (argv.empty() || argv.front().empty()) throw std::system_error(ENOENT, std::generic_category());
    CArgv args(argv);
    pid_t pid = 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    keep_only_standard_streams(fa);
    // glibc reports a failed exec as the result.
    const int rc = ::posix_spawn(&pid, args.path(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::system_error(rc, std::generic_category());
    // Nothing waits for the program; a worker only reaps it when it ends.
    util::Runtime::shared().spawn([pid] { reap(pid); });
  }
};

// Starts argv as the leader of a process group of its own, its standard
// output to `out_fd`, no input, standard error nowhere (a full pipe nobody
// reads would hang it), every signal at its default. Answers posix_spawn's
// result.
int spawn_in_own_group(const std::vector<std::string>& argv, int out_fd, pid_t& pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  keep_only_standard_streams(fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  CArgv args(argv);
  const int rc = ::posix_spawn(&pid, args.path(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Reads the child's output until it ends, the time is up, it grows past the
// limit or the reader wants no more. True when the child's group is to be
// killed.
bool read_child_output(const ChildRun& run, int fd, std::chrono::steady_clock::time_point deadline, ChildExit& out) {
  std::uint64_t total = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.timed_out = true;
      return true;
    }
    pollfd pfd{fd, POLLIN, 0};
    const int pr = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;  // end of output (or a read error: the same for us)
    total += static_cast<std::uint64_t>(n);
    if (total > run.output_limit) {
      out.output_exceeded = true;
      return true;
    }
    if (run.on_output && !run.on_output(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return true;
  }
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
  pid_t pid = 0;
  if (const int rc = spawn_in_own_group(run.argv, wr.fd, pid); rc != 0) {
    out.spawn_error = rc;
    return out;
  }
  ::close(wr.fd);
  wr.fd = -1;

  const auto deadline = std::chrono::steady_clock::now() + run.time_limit;
  bool kill_group = read_child_output(run, rd.fd, deadline, out);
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
  if (WIFEXITED(status))
    out.exit_status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    out.signal = WTERMSIG(status);
  return out;
}

std::shared_ptr<ProcessSpawner> machine_process_spawner() {
  static const std::shared_ptr<ProcessSpawner> s = std::make_shared<PosixSpawner>();
  return s;
}

void RecordingSpawner::spawn_detached(const std::vector<std::string>& argv) {
  std::lock_guard l(mu_);
  if (err_ != 0) throw std::system_error(err_, std::generic_category());
  started_.push_back(argv);
}

void RecordingSpawner::fail_with(int err) {
  std::lock_guard l(mu_);
  err_ = err;
}

std::vector<std::vector<std::string>> RecordingSpawner::started() const {
  std::lock_guard l(mu_);
  return started_;
}

}  // namespace pmf::platform
