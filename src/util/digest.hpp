#pragma once
// SHA-256 and HMAC-SHA-256 (OpenSSL), hex / base64 codings of bytes, and a
// constant-time compare of secrets.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pmf {

using Sha256 = std::array<unsigned char, 32>;

Sha256 sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
Sha256 hmac_sha256(std::string_view key, std::string_view data);

// SHA-256 of pieces fed one after another (a file read in chunks).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view piece);
  // The digest in lower-case hex; the stream is spent afterwards.
  std::string hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};
std::string hex_lower(const unsigned char* bytes, std::size_t n);
inline std::string hex_lower(const Sha256& d) { return hex_lower(d.data(), d.size()); }

// Strict base64url without "=" fill: none for any other character, a
// length of 1 mod 4, or bits left over in the last character.
std::optional<std::string> base64url_decode_strict(std::string_view text);
std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);

}  // namespace pmf
