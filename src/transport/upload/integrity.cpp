#include "transport/upload/integrity.hpp"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <system_error>
#include <vector>

#include "util/runtime.hpp"

namespace pmf::transport::upload {

namespace {
// Ranges from this length on are read as two halves at once, and from the
// second as four quarters.
constexpr std::uint64_t kTwoHalvesFrom = 8ull << 20;
constexpr std::uint64_t kFourPiecesFrom = 32ull << 20;
}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t n) noexcept {
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), n);
}

std::uint32_t crc32_combine_parts(const std::vector<CrcPiece>& pieces) noexcept {
  uLong running = 0;
  for (const CrcPiece& p : pieces) {
    if (p.length == 0) continue;
    running = crc32_combine64(running, p.crc32, static_cast<z_off64_t>(p.length));
  }
  return static_cast<std::uint32_t>(running);
}

std::pair<std::uint32_t, std::uint64_t> file_crc32(int fd, std::uint64_t offset, std::uint64_t length) {
  // No larger than the range and left unzeroed: a small file's CRC is one
  // short read, not a fresh 256 KiB mapping cleared and dropped.
  const std::size_t size = static_cast<std::size_t>(std::clamp<std::uint64_t>(length, 1, 256 * 1024));
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(size);
  std::uint32_t crc = 0;
  std::uint64_t done = 0;
  while (done < length) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, length - done));
    ssize_t got = ::pread(fd, buf.get(), want, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read");
    }
    if (got == 0) break;
    crc = crc32_gzip_refl(crc, buf.get(), static_cast<std::uint64_t>(got));
    done += static_cast<std::uint64_t>(got);
  }
  return {crc, done};
}

std::uint32_t read_part_crc(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The part is read front to back, then again by its PUT: a larger
  // read-ahead keeps both reads in the page cache.
  (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_SEQUENTIAL);
  if (length < kTwoHalvesFrom) return file_crc32(fd, offset, length).first;
  // One thread copies a piece out of the page cache and then hashes it, so
  // it goes at about half the speed of a bare copy: two pieces at once came
  // to 0.86 of one copy, four keep up with it.
  const std::uint64_t pieces = length < kFourPiecesFrom ? 2 : 4;
  const std::uint64_t each = length / pieces;
  auto length_of = [&](std::uint64_t k) { return k + 1 == pieces ? length - k * each : each; };
  std::vector<std::future<std::pair<std::uint32_t, std::uint64_t>>> others;
  // The other pieces read the descriptor: it is closed only after every one
  // of them ended, whatever failed.
  struct Join {
    std::vector<std::future<std::pair<std::uint32_t, std::uint64_t>>>& others;
    ~Join() {
      for (auto& f : others)
        if (f.valid()) f.wait();
    }
  } join{others};
  for (std::uint64_t k = 1; k < pieces; ++k)
    others.push_back(util::Runtime::shared().spawn_with_result(
        [fd, at = offset + k * each, n = length_of(k)] { return file_crc32(fd, at, n); }));
  std::vector<CrcPiece> read;
  const auto head = file_crc32(fd, offset, each);
  read.push_back({head.first, head.second});
  bool ended = head.second < each;
  for (std::uint64_t k = 1; k < pieces; ++k) {
    const auto got = others[k - 1].get();
    // A file that ends in one piece has nothing in the pieces after it.
    if (!ended) read.push_back({got.first, got.second});
    ended = ended || got.second < length_of(k);
  }
  return crc32_combine_parts(read);
}

std::string checksum_text(std::uint32_t crc) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const unsigned char b[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                              static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
  std::string out;
  out.push_back(kAlphabet[b[0] >> 2]);
  out.push_back(kAlphabet[((b[0] & 3) << 4) | (b[1] >> 4)]);
  out.push_back(kAlphabet[((b[1] & 15) << 2) | (b[2] >> 6)]);
  out.push_back(kAlphabet[b[2] & 63]);
  out.push_back(kAlphabet[b[3] >> 2]);
  out.push_back(kAlphabet[(b[3] & 3) << 4]);
  out += "==";
  return out;
}

}  // namespace pmf::transport::upload
