#pragma once
// CRC-32 (IEEE, reflected 0xEDB88320) of file bytes and the combination of
// the CRCs of consecutive pieces into the CRC of the whole, so the whole
// object is never read twice.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pmf::transport::upload {

// Continues `crc` (0 for a fresh start) over the bytes.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t n) noexcept;

struct CrcPiece {
  std::uint32_t crc32 = 0;
  std::uint64_t length = 0;
};

// CRC of the concatenation; empty pieces change nothing; no pieces give 0.
std::uint32_t crc32_combine_parts(const std::vector<CrcPiece>& pieces) noexcept;

// CRC and count of at most `length` bytes of an open descriptor from
// `offset`, in 256 KiB reads. Stops early at the end of the file. Throws
// std::system_error on a read error.
std::pair<std::uint32_t, std::uint64_t> file_crc32(int fd, std::uint64_t offset, std::uint64_t length);

// Opens the path and runs file_crc32 over the range. Throws
// std::system_error (open or read).
std::uint32_t read_part_crc(const std::string& path, std::uint64_t offset, std::uint64_t length);

// Base64 (standard alphabet, padded) of the four bytes, most significant
// first: always 8 characters; 0 gives "AAAAAA==".
std::string checksum_text(std::uint32_t crc);

}  // namespace pmf::transport::upload
