// Detached program starts over posix_spawn, and the recording stand-in.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/process_spawner.hpp"
#include "util/runtime.hpp"

extern char** environ;

namespace pmf::platform {

namespace {

class PosixSpawner final : public ProcessSpawner {
 public:
  void spawn_detached(const std::vector<std::string>& argv) override {
    if (argv.empty() || argv.front().empty()) throw std::system_error(ENOENT, std::generic_category());
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn, not posix_spawnp: the path is used as given, never looked
    // up in PATH. glibc reports a failed exec as the result.
    const int rc = ::posix_spawn(&pid, copy.front().c_str(), nullptr, nullptr, args.data(), environ);
    if (rc != 0) throw std::system_error(rc, std::generic_category());
    // Nothing waits for the program; a worker only reaps it when it ends.
    Runtime::shared().spawn([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
  }
};

}  // namespace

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
