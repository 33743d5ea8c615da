/*
 * Wraps text in double quotes for messages, escaping quotes, backslashes and control characters.
 */
#include "util/quoted.hpp"

#include <cstdio>

namespace pmf::util {

std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not compare below 0x20; they pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[12];
          std::snprintf(b, sizeof b, "\\u{%x}", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace pmf::util
