// The machine's file system over POSIX calls and std::filesystem.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <random>

#include "platform/file_system.hpp"

namespace pmf::platform {

namespace {

[[noreturn]] void fail(const std::error_code& ec) { throw std::system_error(ec); }
[[noreturn]] void fail_errno(int err) { throw std::system_error(err, std::generic_category()); }

// Best effort: it runs after the rename has taken effect, so a failure here is not reported. An
// empty folder means a bare file name, hence ".".
void sync_folder(const path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// write may take fewer bytes than asked: if 4 of 10 are taken, the loop goes on with the remaining
// 6.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What a status read found; none when nothing is there or it failed.
std::optional<FileMeta> kind_of(const std::filesystem::file_status& st, const std::error_code& ec) {
  if (ec || !std::filesystem::exists(st)) return std::nullopt;
  FileMeta m;
  // True only through link_metadata, because the status read in metadata follows links.
  m.is_symlink = std::filesystem::is_symlink(st);
  m.is_dir = std::filesystem::is_directory(st);
  m.is_file = std::filesystem::is_regular_file(st);
  return m;
}

class PosixFileSystem final : public FileSystem {
 public:
  std::optional<FileMeta> metadata(const path& p) override {
    std::error_code ec;
    auto m = kind_of(std::filesystem::status(p, ec), ec);
    // A failure here does not discard the result; modified then gets the library's minimum time.
    if (m) m->modified = std::filesystem::last_write_time(p, ec);
    return m;
  }

  // Describes the link itself, so a dangling link is found here while metadata answers none. The
  // modified field is not filled in.
  std::optional<FileMeta> link_metadata(const path& p) override {
    std::error_code ec;
    return kind_of(std::filesystem::symlink_status(p, ec), ec);
  }

  std::vector<DirEntry> list(const path& folder) override {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    if (ec) fail(ec);
    std::vector<DirEntry> out;
    while (it != end) {
      DirEntry e;
      e.full = it->path();
      std::error_code e1, e2, e3;
      e.is_symlink = it->is_symlink(e1);
      // Follows links, so a link to a folder has both is_symlink and is_dir set.
      e.is_dir = it->is_directory(e2);
      e.modified = std::filesystem::last_write_time(e.full, e3);
      // An entry is dropped only when its link check fails. A dangling link stays listed, with the
      // minimum time as modified.
      if (!e1) out.push_back(std::move(e));
      it.increment(ec);
      if (ec) break;  // the rest of the listing cannot be read
    }
    return out;
  }

  void rename(const path& from, const path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) fail_errno(errno);
  }

  void remove_all(const path& p) override {
    std::error_code ec;
    // A path that does not exist is no error here, unlike in remove_file, which throws for it.
    std::filesystem::remove_all(p, ec);  // removes links as links
    if (ec) fail(ec);
  }

  void remove_file(const path& p) override {
    if (::unlink(p.c_str()) != 0) fail_errno(errno);
  }

  void create_dirs(const path& p) override {
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    if (ec) fail(ec);
  }

  std::string read_file(const path& p) override {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_errno(errno);
    std::string out;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first because close may change errno.
        int err = errno;
        ::close(fd);
        fail_errno(err);
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }

  // Overwrites in place, so a failure midway leaves a truncated or partial file; write_file_atomic
  // avoids that. The mode applies only to a new file and is reduced by the umask.
  void write_file(const path& p, std::string_view bytes) override {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail_errno(errno);
    try {
      write_all(fd, bytes);
    } catch (...) {
      ::close(fd);
      throw;
    }
    // Some file systems report a failed write only at close, so its result counts.
    if (::close(fd) != 0) fail_errno(errno);
  }

  void write_file_atomic(const path& p, std::string_view bytes) override {
    static std::atomic<std::uint64_t> counter{0};
    const path folder = p.parent_path();
    path tmp = p;
    // The temporary file must sit in the target's folder, since rename cannot cross file systems.
    // For "/d/a.txt" in process 42 the first name is "/d/a.txt.tmp-42-0".
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail_errno(errno);
    try {
      // A file replaced keeps its permissions.
      struct stat st {};
      // The mask drops the file type bits: 0100640 becomes 0640. When there is no old file, stat
      // fails and the mode from open stays.
      if (::stat(p.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) fail_errno(errno);
      write_all(fd, bytes);
      // The data must reach the disk before the rename, or a crash could leave the final name on
      // an incomplete file.
      if (::fsync(fd) != 0) fail_errno(errno);
    } catch (...) {
      ::close(fd);
      ::unlink(tmp.c_str());
      throw;
    }
    ::close(fd);
    if (::rename(tmp.c_str(), p.c_str()) != 0) {
      // Saved before unlink, which may change errno.
      int err = errno;
      ::unlink(tmp.c_str());
      fail_errno(err);
    }
    sync_folder(folder);
  }
};

}  // namespace

// The reference stays valid because the static pointer in machine_file_system_ptr keeps the object
// alive.
FileSystem& machine_file_system() { return *machine_file_system_ptr(); }

std::shared_ptr<FileSystem> machine_file_system_ptr() {
  static const std::shared_ptr<FileSystem> fs = std::make_shared<PosixFileSystem>();
  return fs;
}

}  // namespace pmf::platform
