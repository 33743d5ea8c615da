#pragma once
// SHA-256 and HMAC-SHA-256 (OpenSSL), hex / base64 codings of bytes, and a
// constant-time compare of secrets.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pmf {

using Sha256 = std::array<unsigned char, 32>;

Sha256 sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
Sha256 hmac_sha256(std::string_view key, std::string_view data);
std::string hex_lower(const unsigned char* bytes, std::size_t n);
inline std::string hex_lower(const Sha256& d) { return hex_lower(d.data(), d.size()); }

// Strict base64url without "=" fill: none for any other character, a
// length of 1 mod 4, or bits left over in the last character.
std::optional<std::string> base64url_decode_strict(std::string_view text);
std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);

}  // namespace pmf
