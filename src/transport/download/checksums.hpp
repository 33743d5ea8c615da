#pragma once
// Whole-object checksums of the object storage: CRC-32 (zlib's, through
// ISA-L) and CRC-64/NVME (ours), their base64 text form and the comparison
// with a storage header value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmf::transport::download {

// Running CRC-32 (ISO-HDLC): start at 0, feed, the value is final at any time.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t len);
// CRC-32 of A followed by B from crc(A), crc(B) and len(B).
std::uint32_t crc32_combine(std::uint32_t a, std::uint32_t b, std::uint64_t len_b);

struct CrcPiece {
  std::uint32_t crc = 0;
  std::uint64_t length = 0;
};
std::uint32_t crc32_combine_parts(const std::vector<CrcPiece>& pieces);

// CRC-64/NVME: reflected 0x9a6c9329ac4bc9b5, init and final XOR all ones.
// Running value convention as for crc32_update: start at 0.
std::uint64_t crc64nvme_update(std::uint64_t crc, const void* data, std::size_t len);
// One bit at a time; the reference the table kernel is tested against.
std::uint64_t crc64nvme_bitwise(std::uint64_t crc, const void* data, std::size_t len);

enum class ChecksumKind { crc32, crc64nvme };
std::string_view checksum_kind_text(ChecksumKind kind);

std::string base64_encode(std::string_view bytes);
// Standard padded base64 of the big-endian bytes (4 or 8 of them).
std::string checksum_text(ChecksumKind kind, std::uint64_t value);

// True when the text is the padded base64 of exactly 4 (crc32) or 8
// (crc64nvme) bytes. Composite per-part values ("...-12") are not.
bool whole_object_checksum_text(ChecksumKind kind, std::string_view text);

enum class CompareResult { match, mismatch, no_expected };
CompareResult compare_checksum(ChecksumKind computed_kind, std::uint64_t computed,
                               std::optional<ChecksumKind> expected_kind,
                               const std::optional<std::string>& expected_text);

}  // namespace pmf::transport::download
