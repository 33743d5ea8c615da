/*
 * Writes files and prepares folders that only the current user can access, and swaps finished
 * files into place. Each check and permission change works on an open descriptor, not on the path
 * again, so it applies to the very object that was opened. For a replacement that survives a
 * crash, callers write a temporary file with write_owner_only_file, which syncs its data, and then
 * pass it to replace_file, which renames it and syncs the folder. Failures throw util::Error,
 * except in sync_folder, which is best effort.
 */
#include "platform/owner_only_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "util/error.hpp"

namespace pmf::platform {

namespace {

// Reads errno, so it must directly follow the failed call.
[[noreturn]] void fail(std::string_view step) { throw util::Error(std::string(step) + ": " + std::strerror(errno)); }

// Closes the descriptor on scope exit, so the throwing checks below do not leak it. A negative
// value is allowed and means nothing is open.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failure of the close itself.
  void close_checked() {
    int fd = fd_;
    // Cleared before the close, so that the destructor does not close the same number again when
    // fail throws.
    fd_ = -1;
    if (::close(fd) != 0) fail("close");
  }

 private:
  int fd_;
};

}  // namespace

// On failure a partly written file may remain; removing it is up to the caller.
void write_owner_only_file(const std::string& path, std::string_view bytes, bool exclusive) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  Fd fd(::open(path.c_str(), flags, 0600));
  if (fd.get() < 0) fail("open");
  // The mode given to open counts only for new files; this also narrows an existing one before any
  // byte is written.
  if (::fchmod(fd.get(), 0600) != 0) fail("restrict to owner");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("stat");
  // Tests what the file system really stored. Any group or other bit is refused: 0640 & 077 leaves
  // 040.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    throw util::Error("restrict to owner: the file is not a regular file of this user alone");
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) fail("fsync");
  fd.close_checked();
}

void make_owner_only_folder(const std::string& path) {
  const std::filesystem::path folder(path);
  if (folder.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) throw util::Error("create " + folder.parent_path().string() + ": " + ec.message());
  }
  // An existing path is accepted here; the open with O_DIRECTORY then refuses anything but a
  // folder. Parents created above get default permissions, not 0700.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fail("create " + path);
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) fail("open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("stat " + path);
  if (st.st_uid != ::geteuid()) throw util::Error(path + " belongs to another user");
  // 0755 has group and other bits and becomes 0700; a stricter 0500 is left alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) fail("restrict " + path + " to its owner");
}

void narrow_to_owner(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return;
    fail("open " + path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("stat " + path);
  // Only takes bits away: 0644 becomes 0600 and 0444 becomes 0400.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0600) != 0) fail("restrict " + path + " to its owner");
}

void replace_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail("rename");
  sync_folder(std::filesystem::path(to).parent_path().string());
}

void sync_folder(const std::string& dir) {
  int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
}

}  // namespace pmf::platform
