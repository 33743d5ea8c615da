/*
 * Appends a string to JSON text, escaping quotes, backslashes and control characters and copying
 * other bytes unchanged.
 */
#include "util/json_text.hpp"

#include "util/utf8.hpp"

namespace pmf::util {

// Escaped as the JSON library writes them, so a body reads the same whichever
// wrote it.
bool append_json_string(std::string& out, std::string_view s) {
  // Checked before the first write, so a refusal leaves `out` as it was.
  if (!is_valid_utf8(s)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (char ch : s) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        if (static_cast<unsigned char>(ch) < 0x20) {
          out += "\\u00";
          out += kHex[static_cast<unsigned char>(ch) >> 4];
          out += kHex[ch & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return true;
}

}  // namespace pmf::util
