/*
 * Trims white space from both ends of UTF-8 text by decoding one code point at a time, forward
 * from the start and then backward from the end. Either scan stops at the first code point that is
 * not white space or at bytes it cannot decode, so those stay in the result.
 */
#include "util/unicode_trim.hpp"

#include <cstdint>

namespace pmf::util {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at i; len 0 when the bytes are not UTF-8.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xE3 >> 4 is 0xE, so 3 bytes. A continuation byte
  // in this place gives 0.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 0;
    return 0;
  }
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      len = 0;
      return 0;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  len = n;
  return c;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool is_unicode_white_space(char32_t c) { return is_white_space(c); }

std::string trim_unicode_ws(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len;
    char32_t c = decode_at(s, begin, len);
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    std::size_t len;
    char32_t c = decode_at(s, start, len);
    // The character must finish exactly at end: for 20 80 the step back lands on the space, whose
    // length 1 falls short of 2, so both bytes stay.
    if (len == 0 || start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace pmf::util
