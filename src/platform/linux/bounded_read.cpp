/*
 * Loads a regular file whole, up to a byte limit, or returns the reason it did not. The checks use
 * the open descriptor, so the file examined is the file read even if the path is replaced
 * meanwhile.
 */
#include "platform/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pmf::platform {

namespace {

// ENOENT alone counts as missing; a denied access, for example, is a failure.
ReadRefusal failure(int err) {
  return ReadRefusal{err == ENOENT ? ReadRefusal::Kind::missing : ReadRefusal::Kind::failed, std::strerror(err)};
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The limit is inclusive: with max_bytes 10, a file of 10 bytes is returned and one of 11 is
// too_large.
std::variant<std::string, ReadRefusal> read_regular_file(const std::string& path, std::uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO that nobody writes would otherwise wait.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) return failure(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return failure(errno);
  if (S_ISDIR(st.st_mode)) return ReadRefusal{ReadRefusal::Kind::not_regular, "Is a directory (os error 21)"};
  if (!S_ISREG(st.st_mode)) return ReadRefusal{ReadRefusal::Kind::not_regular, "not a regular file"};
  const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  // Tested before reserve, so an oversized file costs no allocation of its size.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return ReadRefusal{ReadRefusal::Kind::too_large, too_large};
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(errno);
    if (n == 0) return text;
    // A file that grows while it is read is held to the same bound.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes)
      return ReadRefusal{ReadRefusal::Kind::too_large, too_large};
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace pmf::platform
