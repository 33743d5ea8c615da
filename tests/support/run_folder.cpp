#include "support/run_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Named to the linker by every program of the test kit (tests/CMakeLists.txt),
// so that the folder is made before main even where no code asks for it.
extern "C" {
extern const int pmf_test_run_folder_linked;
const int pmf_test_run_folder_linked = 1;
}

namespace pmf::test {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "pmf-run-";

// The process a run folder's name carries, or 0 when the name is not one's.
pid_t owner_of(const fs::path& folder) {
  const std::string name = folder.filename().string();
  if (!name.starts_with(kPrefix)) return 0;
  const char* first = name.data() + kPrefix.size();
  const char* last = name.data() + name.size();
  long pid = 0;
  auto [end, ec] = std::from_chars(first, last, pid);
  if (ec != std::errc() || end == first || (end != last && *end != '-') || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// A folder of a gone process may hold the folder of a process still running
// (a run of the tests it started): that one keeps it.
bool holds_a_live_run(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t pid = owner_of(it->path());
    if (pid > 0 && it->is_directory(ec) && !it->is_symlink(ec) && (alive(pid) || holds_a_live_run(it->path())))
      return true;
  }
  return false;
}

// The mount points of this process's view of the system.
std::set<std::string> mount_points() {
  std::set<std::string> points;
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    if (fields >> id >> parent >> devno >> root >> point)
      points.insert(point);  // octal escapes kept: such names never match ours
  }
  return points;
}

void remove_inside(int dir_fd, const std::string& path, const std::set<std::string>& mounts) {
  DIR* d = ::fdopendir(dir_fd);
  if (!d) {
    ::close(dir_fd);
    return;
  }
  std::vector<std::string> folders;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode))
      folders.emplace_back(name);
    else
      ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  for (const std::string& name : folders) {
    const std::string inner = path + "/" + name;
    if (mounts.count(inner)) continue;  // what is mounted here is not ours to remove
    // A folder a test left without rights is opened first.
    ::fchmodat(::dirfd(d), name.c_str(), 0700, 0);
    const int fd = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) remove_inside(fd, inner, mounts);
    ::unlinkat(::dirfd(d), name.c_str(), AT_REMOVEDIR);
  }
  ::closedir(d);
}

// Removes a folder and what it holds, never through a mount point below it
// (that one and the folders above it stay).
void remove_tree(const fs::path& dir) {
  const std::set<std::string> mounts = mount_points();
  const std::string path = dir.string();
  if (mounts.count(path)) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  remove_inside(fd, path, mounts);
  ::rmdir(path.c_str());
}

// Removes the folders of gone processes in `base`.
void sweep(const fs::path& base) {
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t pid = owner_of(it->path());
    if (pid <= 0 || pid == ::getpid() || alive(pid)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (!holds_a_live_run(it->path())) remove_tree(it->path());
  }
}

// The folders this process made, for the exit and the signal handlers; the
// paths are kept as the handler needs them (it may only fork and exec).
struct Owned {
  std::mutex mu;
  pid_t owner = 0;
  std::map<fs::path, fs::path> by_base;
  std::array<std::array<char, 512>, 8> paths{};
  std::atomic<int> count{0};
};

Owned& owned() {
  static Owned* o = new Owned;  // never destroyed: the exit handler reads it last
  return *o;
}

void remove_owned_at_exit() {
  Owned& o = owned();
  if (::getpid() != o.owner) return;  // a forked child of the test leaves them to it
  std::lock_guard lk(o.mu);
  for (const auto& [base, folder] : o.by_base) remove_tree(folder);
}

extern "C" void remove_owned_on_signal(int sig) {
  Owned& o = owned();
  if (::getpid() == o.owner) {
    for (int i = 0; i < o.count.load(); ++i) {
      char rm[] = "/bin/rm", flags[] = "-rf", one[] = "--one-file-system";
      char* argv[] = {rm, flags, one, o.paths[static_cast<std::size_t>(i)].data(), nullptr};
      const pid_t child = ::fork();
      if (child == 0) {
        ::execv(rm, argv);
        ::_exit(127);
      }
      if (child > 0) ::waitpid(child, nullptr, 0);
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void take_signals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // One ignored or handled by its own code stays so.
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction act {};
    act.sa_handler = remove_owned_on_signal;
    ::sigemptyset(&act.sa_mask);
    ::sigaction(sig, &act, nullptr);
  }
}

// Makes this process's run folder in `base` (the lock held by the caller).
fs::path make_owned(Owned& o, const fs::path& base) {
  sweep(base);
  // Short, as a socket's path in it must stay within its bound.
  std::string tmpl = (base / (std::string(kPrefix) + std::to_string(::getpid()))).string();
  if (::mkdir(tmpl.c_str(), 0700) != 0) {
    // One of this name left by a gone process of the same number is ours to take again.
    struct stat st {};
    if (errno == EEXIST && ::lstat(tmpl.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
      remove_tree(tmpl);
    if (::mkdir(tmpl.c_str(), 0700) != 0) {
      tmpl += "-XXXXXX";  // another's stands there
      if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a run folder in " + base.string());
    }
  }
  if (o.owner == 0) {
    o.owner = ::getpid();
    std::atexit(remove_owned_at_exit);
    take_signals();
  }
  o.by_base.emplace(base, tmpl);
  const int n = o.count.load();
  if (n < static_cast<int>(o.paths.size()) && tmpl.size() < o.paths[0].size()) {
    tmpl.copy(o.paths[static_cast<std::size_t>(n)].data(), tmpl.size());
    o.count.store(n + 1);
  }
  return tmpl;
}

fs::path make_main() {
  const char* given = std::getenv("TMPDIR");
  fs::path tmp = fs::path(given && *given ? given : "/tmp").lexically_normal();
  if (!tmp.has_filename()) tmp = tmp.parent_path();
  // A process started inside a run (a child of a test, a test of a suite)
  // keeps to the run's folder.
  if (const pid_t owner = owner_of(tmp); owner > 0 && owner != ::getpid() && alive(owner) && fs::is_directory(tmp))
    return tmp;
  Owned& o = owned();
  std::lock_guard lk(o.mu);
  fs::path folder = make_owned(o, tmp);
  ::setenv("TMPDIR", folder.c_str(), 1);
  return folder;
}

[[maybe_unused]] const bool kMadeBeforeMain = !run_folder().empty();

}  // namespace

const fs::path& run_folder() {
  static const fs::path folder = make_main();
  return folder;
}

fs::path run_folder_under(const fs::path& base) {
  const fs::path& main = run_folder();
  const fs::path b = fs::weakly_canonical(base);
  const fs::path m = fs::weakly_canonical(main);
  if (std::mismatch(m.begin(), m.end(), b.begin(), b.end()).first == m.end())
    return base;  // the run folder or inside it
  Owned& o = owned();
  std::lock_guard lk(o.mu);
  if (auto it = o.by_base.find(b); it != o.by_base.end()) return it->second;
  return make_owned(o, b);
}

fs::path temp_folder(std::string_view stem) {
  std::string tmpl = (run_folder_under(fs::temp_directory_path()) / (std::string(stem) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make the folder " + tmpl);
  return tmpl;
}

}  // namespace pmf::test
