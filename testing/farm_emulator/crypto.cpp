/*
 * Wraps OpenSSL and zlib in functions that take string views and return strings, where a string
 * may hold raw bytes as well as text. The digest and HMAC functions produce raw bytes, which the
 * hex and base64 encoders turn into text. Failures of the libraries throw, while malformed base64
 * is reported by a false return. Nothing here keeps state between calls.
 */
#include "crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace farm_emu {
namespace {

// Returns the raw digest, whose length OpenSSL reports in len: 16 bytes for MD5 and 32 for
// SHA-256. The buffer is sized for the longest digest, so the copy must use len.
std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string sha256_raw(std::string_view data) { return digest(EVP_sha256(), data); }
std::string sha256_hex(std::string_view data) { return to_hex(sha256_raw(data)); }
std::string md5_hex(std::string_view data) { return to_hex(digest(EVP_md5(), data)); }

// Returns 32 raw bytes, not hex, so that callers can encode them as they need: the access tokens
// use base64url.
std::string hmac_sha256_raw(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len)) {
    throw std::runtime_error("HMAC failed");
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable is unsigned on purpose: with a signed char, a byte from 0x80 up would give a
  // negative table index. 0xAF becomes af.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

namespace {
// Each three bytes become four characters of six bits. A rest of one byte gives two characters and
// a rest of two gives three: the single byte 0x4D becomes TQ, or TQ== with padding.
std::string base64_with(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  std::size_t i = 0;
  while (i + 3 <= bytes.size()) {
    std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                      std::uint8_t(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
    i += 3;
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += "=";
  }
  return out;
}

// With `pad`, the text is whole quads whose last may end in one or two "=".
bool base64_decode_with(std::string_view text, std::string_view alphabet, bool pad, std::string& out) {
  // At most two padding signs are removed. One left over, or one in unpadded input, is not in the
  // alphabet and fails in the loop below.
  if (pad) {
    if (text.size() % 4 != 0) return false;
    for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.remove_suffix(1);
  }
  out.clear();
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    std::size_t v = alphabet.find(c);
    if (v == std::string_view::npos) return false;
    // Old bits fall off the top of the unsigned accumulator, which does no harm because only the
    // lowest 12 are ever still needed.
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  // After whole quads no bits are left, and after two or three further characters 4 or 2 are. Six
  // left means a single stray character, which cannot encode a byte.
  return bits < 6;
}

// The two alphabets differ only in their last two characters: + and / have special meanings in
// URLs.
constexpr std::string_view std_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}  // namespace

std::string base64url_encode(std::string_view bytes) { return base64_with(bytes, url_alphabet, false); }

std::string base64_encode(std::string_view bytes) { return base64_with(bytes, std_alphabet, true); }

bool base64url_decode(std::string_view text, std::string& out) {
  return base64_decode_with(text, url_alphabet, false, out);
}

bool base64_decode(std::string_view text, std::string& out) {
  return base64_decode_with(text, std_alphabet, true, out);
}

std::string from_hex(std::string_view hex) {
  // Throws on a character that is not a hex digit, which leaves from_hex() without a partial
  // result.
  auto nibble = [](char c) -> unsigned {
    if (c >= '0' && c <= '9') return unsigned(c - '0');
    if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
    throw std::invalid_argument("not a hex digit");
  };
  std::string raw;
  raw.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) raw.push_back(char(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return raw;
}

// The argument counts random bytes, so the text is twice as long: 24 gives 48 characters.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return to_hex(raw);
}

std::string random_text(std::size_t length, std::string_view alphabet) {
  std::string raw(length, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(length)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  std::string out;
  out.reserve(length);
  // One random byte picks each character by remainder, so the alphabet must not be empty. With 64
  // characters the 256 byte values divide evenly and each is equally likely.
  for (unsigned char c : raw) out.push_back(alphabet[c % alphabet.size()]);
  return out;
}

std::uint32_t crc32_update(std::uint32_t crc, std::string_view data) {
  // zlib's, not the client's ISA-L: the two sides must not share a mistake.
  uLong c = crc;
  const auto* p = reinterpret_cast<const Bytef*>(data.data());
  for (std::size_t left = data.size(); left > 0;) {
    // zlib takes a 32-bit length, so longer data goes in slices of at most 1 GiB. Feeding each
    // result into the next call gives the same checksum as one pass.
    uInt n = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    c = ::crc32(c, p, n);
    p += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(c);
}

std::string crc32_checksum_text(std::uint32_t crc) {
  // Shifting fixes the byte order whatever the machine's own. 0x01020304 becomes the bytes 1, 2,
  // 3, 4 and then AQIDBA==.
  std::string be{char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
  return base64_encode(be);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are collected over the whole length instead of stopping at the first, so the time
  // taken does not show where two values part.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace farm_emu
