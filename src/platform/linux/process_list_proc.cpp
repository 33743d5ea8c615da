// Running processes from /proc.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/process_list.hpp"
#include "util/error.hpp"

namespace pmf::platform {

namespace {

// Picks the process folders out of /proc: "1234" passes, "self" and an empty name do not.
bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Prefers the target of the exe link and falls back to comm when the link cannot be read, as with
// kernel threads or other users' processes. The kernel cuts comm to 15 characters, so such names
// may be shortened.
std::string exe_name(const std::string& pid_dir) {
  char buf[4096];
  ssize_t n = ::readlink((pid_dir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    // readlink adds no terminator, so the length must come from n.
    std::string target(buf, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    // Linux adds this suffix when the program file was removed or replaced while running:
    // "/usr/bin/app (deleted)" still gives "app".
    if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
    auto slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
  }
  int fd = ::open((pid_dir + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return {};
  std::string comm(buf, static_cast<std::size_t>(n));
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

class ProcProcessList final : public ProcessList {
 public:
  // Gives one name for each process that could be read, so a program running twice appears twice.
  // The list may be out of date as soon as it is returned.
  std::vector<std::string> executable_names() override {
    DIR* d = ::opendir("/proc");
    if (!d) throw util::Error(std::string("list /proc: ") + std::strerror(errno));
    std::vector<std::string> out;
    while (dirent* e = ::readdir(d)) {
      if (!all_digits(e->d_name)) continue;
      std::string name = exe_name(std::string("/proc/") + e->d_name);
      if (!name.empty()) out.push_back(std::move(name));  // empty: the process ended meanwhile
    }
    ::closedir(d);
    return out;
  }
};

}  // namespace

bool process_runs(std::uint32_t pid) {
  // kill gives other values a wider meaning: 0 is the caller's own group, and 4294967295 would
  // turn into -1, which addresses every process it may signal.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  // Signal 0 only asks; EPERM means it runs under another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::shared_ptr<ProcessList> machine_process_list() {
  static const std::shared_ptr<ProcessList> list = std::make_shared<ProcProcessList>();
  return list;
}

}  // namespace pmf::platform
