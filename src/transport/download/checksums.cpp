/*
 * Computes running CRC-32 and CRC-64 values and turns them into the base64 text that a storage
 * header carries. Data goes piece by piece through an update function, and CRC-32 values of
 * separate pieces can be folded into one without rereading bytes. compare_checksum formats the
 * final value and compares texts, so the expected text is not decoded.
 */
#include "transport/download/checksums.hpp"

#include <isa-l/crc.h>
#include <zlib.h>

#include <array>
#include <cstring>

namespace pmf::transport::download {

namespace {

constexpr std::uint64_t kPoly64 = 0x9a6c9329ac4bc9b5ULL;

// Slicing-by-8 tables: t[0] is the plain byte table, t[k][b] the CRC of b
// followed by k zero bytes.
struct Tables64 {
  std::array<std::array<std::uint64_t, 256>, 8> t{};
  // The first loop runs eight bit steps for each byte value; every later table takes the one
  // before it through one more zero byte, so t[0] must be complete first.
  Tables64() {
    for (std::uint32_t b = 0; b < 256; ++b) {
      std::uint64_t c = b;
      for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ kPoly64 : c >> 1;
      t[0][b] = c;
    }
    for (std::size_t k = 1; k < 8; ++k)
      for (std::size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
  }
};

const Tables64& tables64() {
  static const Tables64 tables;
  return tables;
}

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t len) {
  // An empty piece leaves the CRC unchanged, and data may then be null.
  if (len == 0) return crc;
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), len);
}

std::uint32_t crc32_combine(std::uint32_t a, std::uint32_t b, std::uint64_t len_b) {
  return static_cast<std::uint32_t>(::crc32_combine64(a, b, static_cast<z_off64_t>(len_b)));
}

std::uint32_t crc32_combine_parts(const std::vector<CrcPiece>& pieces) {
  // Zero is the CRC of no bytes, so the first piece folds in as itself and an empty list gives 0.
  // Pieces must come in file order, because the fold depends on it.
  std::uint32_t crc = 0;
  for (const CrcPiece& p : pieces)
    if (p.length > 0) crc = crc32_combine(crc, p.crc, p.length);
  return crc;
}

std::uint64_t crc64nvme_update(std::uint64_t crc, const void* data, std::size_t len) {
  const auto& t = tables64().t;
  const auto* p = static_cast<const unsigned char*>(data);
  // Undoes the inversion made on return, so a result can be passed in again to continue; a start
  // of 0 becomes all ones.
  std::uint64_t c = ~crc;
  while (len >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);  // little-endian host: the first byte is the low byte
    c ^= w;
    // The low byte came first and has seven bytes after it, hence t[7]; the eighth has none, hence
    // t[0].
    c = t[7][c & 0xff] ^ t[6][(c >> 8) & 0xff] ^ t[5][(c >> 16) & 0xff] ^ t[4][(c >> 24) & 0xff] ^
        t[3][(c >> 32) & 0xff] ^ t[2][(c >> 40) & 0xff] ^ t[1][(c >> 48) & 0xff] ^ t[0][c >> 56];
    p += 8;
    len -= 8;
  }
  while (len--) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xff];
  return ~c;
}

std::uint64_t crc64nvme_bitwise(std::uint64_t crc, const void* data, std::size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t c = ~crc;
  for (std::size_t i = 0; i < len; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly64 : c >> 1;
  }
  return ~c;
}

std::string_view checksum_kind_text(ChecksumKind kind) { return kind == ChecksumKind::crc32 ? "crc32" : "crc64nvme"; }

std::string base64_encode(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two symbols and "==", two give three symbols and "=". For "M" (0x4D) v is
  // 0x4D0000, the indexes are 19 and 16, and the text is "TQ==".
  if (std::size_t rest = in.size() - i) {
    std::uint32_t v = std::uint8_t(in[i]) << 16;
    if (rest == 2) v |= std::uint8_t(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string checksum_text(ChecksumKind kind, std::uint64_t value) {
  std::size_t n = kind == ChecksumKind::crc32 ? 4 : 8;
  std::string bytes(n, '\0');
  // Highest byte first: for crc32 the shifts are 24, 16, 8 and 0, so 0x01020304 becomes the bytes
  // 01 02 03 04.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((value >> (8 * (n - 1 - i))) & 0xff);
  return base64_encode(bytes);
}

bool whole_object_checksum_text(ChecksumKind kind, std::string_view text) {
  // 4 bytes: 6 symbols + "=="; 8 bytes: 11 symbols + "=".
  std::size_t symbols = kind == ChecksumKind::crc32 ? 6 : 11;
  std::size_t pads = kind == ChecksumKind::crc32 ? 2 : 1;
  // The exact length also keeps the index loops below within the text.
  if (text.size() != symbols + pads) return false;
  auto is_b64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  for (std::size_t i = 0; i < symbols; ++i)
    if (!is_b64(text[i])) return false;
  for (std::size_t i = symbols; i < text.size(); ++i)
    if (text[i] != '=') return false;
  return true;
}

CompareResult compare_checksum(ChecksumKind computed_kind, std::uint64_t computed,
                               std::optional<ChecksumKind> expected_kind,
                               const std::optional<std::string>& expected_text) {
  if (!expected_text || !expected_kind) return CompareResult::no_expected;
  // A checksum of another kind cannot confirm this one, so it counts as a mismatch and not as a
  // missing value.
  if (*expected_kind != computed_kind) return CompareResult::mismatch;
  return checksum_text(computed_kind, computed) == *expected_text ? CompareResult::match : CompareResult::mismatch;
}

}  // namespace pmf::transport::download
