/*
 * Checks and converts UTF-8 and UTF-16 text. The UTF-8 readers share one decoder, sequence_at(),
 * which reports either a well-formed sequence to advance by or the number of bad bytes to step
 * over, so validation, lossy copying and conversion to UTF-16 agree on what is ill-formed. In the
 * other direction surrogates are paired by hand and the result is written by append_utf8(). The
 * last two functions just split and join little-endian byte pairs and do not check surrogates.
 */
#include "util/utf8.hpp"

#include <cstdint>

namespace pmf::util {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at i, 0 when ill-formed. On 0, `skip`
// is the length of the maximal ill-formed subsequence (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& skip, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  skip = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  int need = 0;
  // Bounds for the second byte alone; later bytes take 80 to BF. The narrowed bounds below shut
  // out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    need = 2;
  } else if (c == 0xED) {
    need = 2, hi = 0x9F;
  } else if (c == 0xF0) {
    need = 3, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
  } else if (c == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    // Bytes 80 to C1 and F5 to FF cannot start a sequence; skip stays 1.
    return 0;
  }
  char32_t v = need == 1 ? (c & 0x1F) : need == 2 ? (c & 0x0F) : (c & 0x07);
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    v = (v << 6) | (b & 0x3F);
    // Grows with each accepted byte: in E2 82 41 it reaches 2 before 41 fails, so the first two
    // bytes become one U+FFFD and the "A" is read afresh.
    skip = j - i + 1;
  }
  cp = v;
  return static_cast<std::size_t>(need) + 1;
}

// Does not check for surrogates, so the caller has to filter unpaired ones out first.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, skip = 0;
  char32_t cp = 0;
  while (i < s.size()) {
    std::size_t n = sequence_at(s, i, skip, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, skip = 0;
  char32_t cp = 0;
  while (i < s.size()) {
    std::size_t n = sequence_at(s, i, skip, cp);
    if (n == 0) {
      out.append(kReplacement);
      i += skip;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_valid_utf16(std::u16string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_high(s[i])) {
      if (i + 1 >= s.size() || !is_low(s[i + 1])) return false;
      ++i;
    } else if (is_low(s[i])) {
      return false;
    }
  }
  return true;
}

std::string utf16_to_utf8_lossy(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    if (is_high(u) && i + 1 < s.size() && is_low(s[i + 1])) {
      // For D83D DE00: 0x3D << 10 is 0xF400, and adding 0x200 and 0x10000 gives U+1F600.
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (is_high(u) || is_low(u)) {
      out.append(kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0, skip = 0;
  char32_t cp = 0;
  while (i < s.size()) {
    std::size_t n = sequence_at(s, i, skip, cp);
    if (n == 0) {
      // sequence_at() leaves cp untouched on failure, so without this the previous character would
      // be written again.
      cp = 0xFFFD;
      n = skip;
    }
    if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D give D83D and its lower ten bits 0x200
      // give DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

std::string utf16le_bytes(std::u16string_view units) {
  std::string out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

std::u16string utf16le_units(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  // The casts to unsigned char matter: where char is signed, a low byte of 0x80 or more would
  // sign-extend and fill the high byte with ones.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    units.push_back(
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return units;
}

}  // namespace pmf::util
