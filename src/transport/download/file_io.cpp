#include "transport/download/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

namespace pmf::transport::download {

namespace {

[[noreturn]] void fail(std::string_view what, const std::filesystem::path& p) {
  int e = errno;
  throw std::system_error(e, std::generic_category(), std::string(what) + " " + p.filename().string());
}

[[noreturn]] void fail_fd(std::string_view what) {
  int e = errno;
  throw std::system_error(e, std::generic_category(), std::string(what));
}

std::mutex probe_mu;
FreeSpaceProbe& probe_slot() {
  static FreeSpaceProbe probe;
  return probe;
}

}  // namespace

File::File(const std::filesystem::path& p, Mode mode) {
  int flags = mode == Mode::read ? O_RDONLY : mode == Mode::write_create ? (O_RDWR | O_CREAT) : O_RDWR;
  fd_ = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
  if (fd_ < 0) fail("open", p);
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

void File::pwrite_all(const char* data, std::size_t len, std::uint64_t offset) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd_, data, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_fd("write");
    }
    data += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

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

void File::sync() {
  if (::fsync(fd_) != 0) fail_fd("sync");
}

void File::close() {
  if (fd_ < 0) return;
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail_fd("close");
}

std::uint64_t file_len_or_zero(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void rename_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
  {
    File f(from, File::Mode::read);
    f.sync();
  }
  if (::rename(from.c_str(), to.c_str()) != 0) fail("rename", to);
  // The rename itself survives a crash only once the folder is synced.
  int dir = ::open(to.parent_path().empty() ? "." : to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void remove_quietly(const std::filesystem::path& p) { ::unlink(p.c_str()); }

std::optional<std::uint64_t> volume_free_bytes(const std::filesystem::path& folder) {
  {
    std::lock_guard lk(probe_mu);
    if (probe_slot()) return probe_slot()(folder);
  }
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

void set_free_space_probe(FreeSpaceProbe probe) {
  std::lock_guard lk(probe_mu);
  probe_slot() = std::move(probe);
}

}  // namespace pmf::transport::download
