/*
 * Fills buffers with random bytes from the system and makes key bytes from a caller's fill
 * function. When that function is empty or reports failure, the key is put together from clock,
 * process id and a counter instead.
 */
#include "util/random_bytes.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace pmf::util {

namespace {

bool from_getrandom(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // May deliver fewer bytes than asked, hence the loop; an interrupted call is repeated.
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool from_urandom(std::span<std::uint8_t> out) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file or an error ends the loop early; the size comparison below then reports failure.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == out.size();
}

// Lowest byte first: 0x0102 with n = 2 is stored as 02, 01.
void put_le(KeyBytes& b, std::size_t at, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

bool os_random_fill(std::span<std::uint8_t> out) { return from_getrandom(out) || from_urandom(out); }

KeyBytes fresh_key_bytes(const RandomFill& fill) {
  KeyBytes b{};
  if (fill && fill(std::span<std::uint8_t>(b))) return b;
  static std::atomic<std::uint32_t> counter{0};
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  put_le(b, 0, ns > 0 ? static_cast<std::uint64_t>(ns) : 0, 8);
  put_le(b, 8, static_cast<std::uint32_t>(::getpid()), 4);
  // Separates keys made by one process within the same clock reading.
  put_le(b, 12, counter.fetch_add(1), 4);
  return b;
}

}  // namespace pmf::util
