#pragma once
// Hashes, encodings and random text used by the emulator (OpenSSL underneath).
#include <cstdint>
#include <string>
#include <string_view>

namespace farm_emu {

std::string sha256_raw(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string hmac_sha256_raw(std::string_view key, std::string_view data);
std::string md5_hex(std::string_view data);
std::string to_hex(std::string_view bytes);
// Pairs of hex digits (either case) back to bytes; throws std::invalid_argument.
std::string from_hex(std::string_view hex);
std::string base64url_encode(std::string_view bytes);  // no padding
bool base64url_decode(std::string_view text, std::string& out);
std::string base64_encode(std::string_view bytes);            // standard alphabet, padded
bool base64_decode(std::string_view text, std::string& out);  // standard alphabet, padded
std::string random_hex(std::size_t bytes);
// Random text over an alphabet (for access key ids and secrets).
std::string random_text(std::size_t length, std::string_view alphabet);
std::uint32_t crc32_update(std::uint32_t crc, std::string_view data);
inline std::uint32_t crc32_of(std::string_view data) { return crc32_update(0, data); }
// The x-amz-checksum-crc32 form: base64 of the four big-endian bytes.
std::string crc32_checksum_text(std::uint32_t crc);
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace farm_emu
