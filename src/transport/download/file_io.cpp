/*
 * Wraps the POSIX file calls of a download: positioned reads and writes, preallocation, syncs,
 * renames and free space. Failures are raised as local failures built from errno. A finished file
 * goes through rename_into_place, which syncs the data, renames, and then syncs the folder, where
 * callers for the same folder share syncs. Process-wide switches, hooks and time sums, each atomic
 * or under its own mutex, let tests and benchmarks alter or observe these steps.
 */
#include "transport/download/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transport/failure.hpp"

namespace pmf::transport::download {

namespace {

// Raised as the local cause it is, the path naming its folder.
[[noreturn]] void fail(std::string_view what, const std::filesystem::path& p) {
  // Saved first, because building the message may change errno.
  int e = errno;
  throw_local_failure(e, std::string(what) + " " + p.string());
}

[[noreturn]] void fail_fd(std::string_view what) {
  int e = errno;
  throw_local_failure(e, std::string(what));
}

// The page cache backs a write with folios as large as the write allows;
// on a memory full of other files' pages, each larger folio is first sought
// by compacting memory in the writer itself, and most often not found.
// Slices of 64 KiB cost a few more calls and none of that.
constexpr std::size_t kWriteSlice = 64 * 1024;

// When off, file and folder syncs and early writeback are skipped, so nothing is promised to
// survive a crash.
std::atomic<bool> syncs_on{true};
std::mutex refusal_mu;
// Zero means no refusal. An empty name below applies the error to every sync, otherwise only to
// the file or folder of that name.
int sync_error = 0;
std::string sync_error_name;

// The errno of the refusal a test asked for, else 0.
int asked_sync_refusal(const std::string& name) {
  std::lock_guard lk(refusal_mu);
  return sync_error_name.empty() || sync_error_name == name ? sync_error : 0;
}

// Nanoseconds summed over all threads, so parallel calls can add up to more than the elapsed time.
std::atomic<std::uint64_t> write_ns{0}, sync_ns{0}, final_sync_ns{0}, preallocate_ns{0};

// Adds the time from its making to its end to `sum`.
class Timed {
 public:
  explicit Timed(std::atomic<std::uint64_t>& sum) : sum_(sum), t0_(std::chrono::steady_clock::now()) {}
  ~Timed() {
    sum_.fetch_add(
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0_).count()),
        std::memory_order_relaxed);
  }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  std::atomic<std::uint64_t>& sum_;
  std::chrono::steady_clock::time_point t0_;
};

// Lets a sync skip the mutex when no watch is set.
std::atomic<bool> watching{false};
std::mutex watch_mu;
std::function<void(const SyncStep&)>& watch_slot() {
  static std::function<void(const SyncStep&)> watch;
  return watch;
}
void tell_watch(const std::string& name, bool folder, bool returned) {
  if (!watching.load()) return;
  // Copied under the lock and called outside it, so a watch may replace itself without deadlock.
  std::function<void(const SyncStep&)> watch;
  {
    std::lock_guard lk(watch_mu);
    watch = watch_slot();
  }
  if (watch) watch({name, folder, returned});
}

std::mutex probe_mu;
FreeSpaceProbe& probe_slot() {
  static FreeSpaceProbe probe;
  return probe;
}

// A caller waits for a folder sync that started after its own rename; one
// sync serves every rename made before it started, and its failure reaches
// every caller it served.
class FolderSyncs {
 public:
  // Each caller takes a ticket, and a run covers the tickets given out before it starts. If ticket
  // 1 is syncing when 2 and 3 arrive, both wait; one of them then runs with upto 3 and serves the
  // other.
  void sync(const std::string& dir, const std::string& name) {
    std::unique_lock lk(mu_);
    auto& s = dirs_[dir];
    const std::uint64_t ticket = ++s.wanted;
    ++s.users;
    while (s.synced < ticket && s.running) cv_.wait(lk);
    if (s.synced < ticket) {
      s.running = true;
      // Fixed before the lock is dropped: a rename announced during the fsync may be missed by it,
      // so its ticket must wait for the next run.
      const std::uint64_t upto = s.wanted;
      lk.unlock();
      int err = asked_sync_refusal(name);
      int fd = !err && syncs_on.load() ? ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
      if (fd >= 0) {
        tell_watch(dir, true, false);
        if (::fsync(fd) != 0) err = errno;
        ::close(fd);
        tell_watch(dir, true, true);
      }
      lk.lock();
      // Kept as a list because a caller that wakes late may find further runs finished, whose
      // errors are not its own.
      s.runs.push_back({upto, err});
      s.synced = upto;
      s.running = false;
      cv_.notify_all();
    }
    // The first run that covered this caller's ticket is the one that served it.
    int err = 0;
    // With runs {1, 0} and {3, EIO}, ticket 1 succeeds while tickets 2 and 3 both fail.
    for (const auto& r : s.runs)
      if (r.upto >= ticket) {
        err = r.err;
        break;
      }
    // The last caller drops the folder's state, and with it the run list; s must not be used after
    // this.
    if (--s.users == 0) dirs_.erase(dir);
    if (err) {
      errno = err;
      fail_fd("sync folder");
    }
  }

 private:
  struct Run {
    std::uint64_t upto = 0;
    int err = 0;
  };
  struct State {
    std::uint64_t wanted = 0, synced = 0;
    std::uint32_t users = 0;
    bool running = false;
    std::vector<Run> runs;  // of the callers still here, in order
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, State> dirs_;
};

FolderSyncs& folder_syncs() {
  static FolderSyncs s;
  return s;
}

}  // namespace

File::File(const std::filesystem::path& p, Mode mode) {
  // A file in the download's place that is a link is not written through.
  int flags = mode == Mode::read           ? O_RDONLY
              : mode == Mode::write_create ? (O_RDWR | O_CREAT | O_NOFOLLOW)
                                           : (O_RDWR | O_NOFOLLOW);
  fd_ = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
  if (fd_ < 0) fail("open", p);
  // Kept for the sync hooks, which pick files by their last path component.
  name_ = p.filename().string();
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

void File::pwrite_all(const char* data, std::size_t len, std::uint64_t offset) {
  Timed timed(write_ns);
  while (len > 0) {
    // Writes at an explicit offset without moving a shared position, so threads can fill different
    // ranges through one descriptor. A length of 150 KiB goes out as 64, 64 and 22 KiB; a short
    // write continues from where it stopped.
    ssize_t n = ::pwrite(fd_, data, std::min(len, kWriteSlice), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_fd("write");
    }
    data += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

// May return fewer bytes than asked, and 0 at the end of the file, so the caller has to loop if it
// needs them all.
std::size_t File::pread_some(char* data, std::size_t len, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd_, data, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) fail_fd("read");
  }
}

void File::set_len(std::uint64_t len) {
  if (::ftruncate(fd_, static_cast<off_t>(len)) != 0) fail_fd("set length");
}

std::uint64_t File::len() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) fail_fd("metadata");
  return static_cast<std::uint64_t>(st.st_size);
}

void File::preallocate(std::uint64_t len) {
  if (len == 0) return;
  Timed timed(preallocate_ns);
  // Mode 0 also extends the file to len if it is shorter.
  if (::fallocate(fd_, 0, 0, static_cast<off_t>(len)) == 0) return;
  // The file system cannot reserve space this way; the download goes on without it. Other errors,
  // such as a full disk, are raised.
  if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return;
  fail_fd("preallocate");
}

void File::start_writeback(std::uint64_t offset, std::uint64_t len) {
  // Starts the writing without waiting for it, which leaves less for the later sync. The result is
  // ignored because this call gives no durability; sync() does.
  if (syncs_on.load() && len > 0)
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
}

void File::sync() {
  // Checked before the switch, so a requested refusal also fails when syncs are off.
  if (int refused = asked_sync_refusal(name_)) {
    errno = refused;
    fail_fd("sync");
  }
  if (!syncs_on.load()) return;
  tell_watch(name_, false, false);
  {
    Timed timed(sync_ns);
    if (::fdatasync(fd_) != 0) fail_fd("sync");
  }
  tell_watch(name_, false, true);
}

void File::close() {
  if (fd_ < 0) return;
  int fd = fd_;
  // Cleared before the call: even a failed close gives up the number, and a second close from the
  // destructor could hit a file opened since.
  fd_ = -1;
  if (::close(fd) != 0) fail_fd("close");
}

// Walks from the root one component at a time, creating missing folders, and returns the path of
// the first one that is a link. The root itself may be a link. No value means only that no link
// was met: the walk also ends quietly on other errors.
std::optional<std::filesystem::path> linked_folder_below(const std::filesystem::path& root,
                                                         const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::filesystem::path at = root;
  std::optional<std::filesystem::path> link;
  for (const auto& part : folder.lexically_relative(root)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") break;  // not below the root: nothing of it to walk
    at /= part;
    // An existing entry is fine here, whatever its type; the openat below decides whether it is a
    // real folder.
    if (::mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) break;
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      struct stat st {};
      // Opening a link with these flags can fail as "not a directory", just as a plain file does,
      // so the entry itself is examined without following it.
      if (errno == ELOOP || (::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
        link = at;
      break;
    }
    ::close(fd);
    // The next step is resolved from this open folder and not from the path text, so a later swap
    // of a parent cannot redirect it.
    fd = next;
  }
  ::close(fd);
  return link;
}

// Follows links. Zero stands for an empty file as well as for one that cannot be examined.
std::uint64_t file_len_or_zero(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void rename_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                       const std::function<void()>& before_rename) {
  {
    // Covers open, sync and close. The sync inside also adds to sync_ns, so the two sums overlap.
    Timed timed(final_sync_ns);
    File f(from, File::Mode::read);
    f.sync();
  }
  // Runs with the data already synced and the target still untouched; if it throws, the rename
  // does not happen.
  before_rename();
  rename_synced(from, to);
  // The rename itself survives a crash only once the folder is synced.
  sync_folder(to.parent_path());
}

void rename_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Replaces an existing file at the target in one step. Despite the name, no sync happens here.
  if (::rename(from.c_str(), to.c_str()) != 0) fail("rename", to);
}

void sync_folder(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which means the current folder.
  folder_syncs().sync(dir.empty() ? std::string(".") : dir.string(), dir.filename().string());
}

void sync_file_data(const std::filesystem::path& p) {
  File f(p, File::Mode::read);
  f.sync();
}

std::optional<std::uint64_t> volume_free_bytes(const std::filesystem::path& folder) {
  {
    std::lock_guard lk(probe_mu);
    // Called with probe_mu held, so a probe must not call back into this function or
    // set_free_space_probe.
    if (probe_slot()) return probe_slot()(folder);
  }
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  // Counts the blocks open to unprivileged users, in fragment units: 1000 blocks of 4096 bytes
  // give 4096000.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

FileCallSecs file_call_secs() {
  auto secs = [](const std::atomic<std::uint64_t>& ns) { return double(ns.load()) / 1e9; };
  return {secs(write_ns), secs(sync_ns), secs(final_sync_ns), secs(preallocate_ns)};
}

void set_syncs_for_benchmarks(bool on) { syncs_on.store(on); }

void fail_syncs_for_tests(int err, std::string only_name) {
  std::lock_guard lk(refusal_mu);
  sync_error = err;
  sync_error_name = std::move(only_name);
}

void watch_syncs_for_tests(std::function<void(const SyncStep&)> watch) {
  std::lock_guard lk(watch_mu);
  // Must come before the move, which leaves the parameter's content unspecified.
  watching.store(static_cast<bool>(watch));
  watch_slot() = std::move(watch);
}

void set_free_space_probe(FreeSpaceProbe probe) {
  std::lock_guard lk(probe_mu);
  probe_slot() = std::move(probe);
}

}  // namespace pmf::transport::download
