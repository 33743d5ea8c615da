/*
 * Turns the stored parts of a multipart upload into one object. fold_parts works out the size,
 * CRC-32 and ETag from the parts' recorded metadata alone, while join_part_files copies their
 * bytes end to end into the object file. Farm::commit_joined_object runs that copy with the farm
 * lock released, then takes the lock again to publish the metadata it was handed and drop the
 * upload. Both steps depend on the order of the list and on each recorded size matching its file.
 */
#include "object_assembly.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "crypto.hpp"

namespace farm_emu {
namespace {

// Closes the descriptor when the scope ends, also when a copy throws; -1 means nothing was opened.
// Keep it uncopied, since a copy would close the same descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The checksum text (base64 of four big-endian bytes) back to its value;
// false when it is not one.
bool crc32_from_text(const std::string& text, std::uint32_t& out) {
  std::string be;
  if (!base64_decode(text, be) || be.size() != 4) return false;
  // The cast to uint8_t comes first because char may be signed: a byte of 0x80 or more would
  // otherwise fill the higher bits with ones. "AAAAAQ==" decodes to 00 00 00 01 and gives 1.
  out = std::uint32_t(std::uint8_t(be[0])) << 24 | std::uint32_t(std::uint8_t(be[1])) << 16 |
        std::uint32_t(std::uint8_t(be[2])) << 8 | std::uint32_t(std::uint8_t(be[3]));
  return true;
}

std::string md5_raw_of_etag(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return from_hex(etag);
}

void copy_whole(int from, int to, std::uint64_t size, std::uint64_t out_offset, const std::string& what) {
  loff_t in_off = 0, out_off = static_cast<loff_t>(out_offset);
  std::uint64_t left = size;
  while (left > 0) {
    // Both offsets are passed in, so the kernel advances these variables and not the file
    // positions; the fallback loop can then go on exactly where this one stopped.
    ssize_t n = ::copy_file_range(from, &in_off, to, &out_off, left, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= static_cast<std::uint64_t>(n);
  }
  // Fallback through a buffer where the kernel will not copy (or stopped).
  std::string buf(1 << 20, '\0');
  while (left > 0) {
    ssize_t got = ::pread(from, buf.data(), std::min<std::uint64_t>(left, buf.size()), in_off);
    if (got < 0 && errno == EINTR) continue;
    // Zero here means the file ends before its recorded size.
    if (got <= 0) throw std::runtime_error("cannot read " + what);
    for (ssize_t done = 0; done < got;) {
      ssize_t w = ::pwrite(to, buf.data() + done, static_cast<std::size_t>(got - done), out_off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw std::runtime_error("cannot write the object");
      done += w;
      out_off += w;
    }
    in_off += got;
    left -= static_cast<std::uint64_t>(got);
  }
}

}  // namespace

AssembledObject fold_parts(const std::vector<PartOnDisk>& parts) {
  AssembledObject out;
  std::string md5s;
  uLong crc = 0;
  for (const auto& p : parts) {
    std::uint32_t part_crc = 0;
    if (!crc32_from_text(p.part.crc32, part_crc)) throw std::runtime_error("part without its CRC");
    // Combining needs the length of the right-hand piece, and the order matters; the starting 0 is
    // the CRC of no bytes.
    crc = crc32_combine64(crc, part_crc, static_cast<z_off64_t>(p.part.size));
    md5s += md5_raw_of_etag(p.part.etag);
    out.size += p.part.size;
  }
  out.crc32 = static_cast<std::uint32_t>(crc);
  out.crc32_text = crc32_checksum_text(out.crc32);
  out.etag = "\"" + md5_hex(md5s) + "-" + std::to_string(parts.size()) + "\"";
  return out;
}

void join_part_files(const std::vector<PartOnDisk>& parts, const std::string& object_path) {
  Fd dst;
  dst.fd = ::open(object_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (dst.fd < 0) throw std::runtime_error("cannot write " + object_path + ": " + std::strerror(errno));
  std::uint64_t at = 0;
  for (const auto& p : parts) {
    Fd src;
    src.fd = ::open(p.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (src.fd < 0) throw std::runtime_error("cannot read part " + p.path);
    copy_whole(src.fd, dst.fd, p.part.size, at, p.path);
    at += p.part.size;
  }
}

// Call with lk held; it is held again on a normal return, but not when the join throws. False
// means the upload vanished during the copy.
bool Farm::commit_joined_object(std::unique_lock<std::mutex>& lk, const std::string& upload_id, const std::string& key,
                                const std::vector<PartOnDisk>& parts, const AssembledObject& made) {
  lk.unlock();
  join_part_files(parts, object_file(key));
  lk.lock();
  auto m = mpus.find(upload_id);
  if (m == mpus.end()) return false;
  objects[key] = ObjectMeta{made.size, made.etag, s3_now(), made.crc32_text};
  std::error_code ec;
  // Removes the files of all parts the upload recorded, including those left out of the joined
  // list. This must come before the erase, which destroys the map being walked.
  for (const auto& [n, _] : m->second.parts) std::filesystem::remove(part_file(upload_id, n), ec);
  mpus.erase(m);
  return true;
}

}  // namespace farm_emu
