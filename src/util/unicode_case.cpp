/*
 * Lower-cases UTF-8 text, with a byte-wise path for pure ASCII that spares the round trip through
 * ICU's UTF-16 strings.
 */
#include "util/unicode_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace pmf::util {

std::string unicode_lower(std::string_view utf8) {
  bool ascii = true;
  for (char c : utf8)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    std::string out(utf8);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // The root locale keeps the user's language out of it: under Turkish rules "I" would become a
  // dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace pmf::util
