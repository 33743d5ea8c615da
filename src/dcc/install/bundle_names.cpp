/*
 * Turns the raw bytes of an archive entry's name into a clean relative path, or refuses the name.
 * Decoding comes first, so the later checks work on valid UTF-8 whatever the archive stored. The
 * name is then split at both kinds of slash, and each piece has to pass the component rules before
 * the pieces are joined with backslashes. The collision key and the search for a common top folder
 * build on that cleaned result, so entries must be cleaned before either is used.
 */
#include "dcc/install/bundle_names.hpp"

#include <array>
#include <cstdint>

#include "util/unicode_case.hpp"
#include "util/utf8.hpp"

namespace pmf::dcc::install {

namespace {

// Code page 437, 0x80 to 0xFF (the lower half is ASCII).
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Writes one code point as one to four bytes. For example, 0x00C7 becomes C3 87: the upper bits go
// into the lead byte and the low six into the byte after it.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Code points of valid UTF-8.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    // The lead byte alone decides the length, and the bytes after it are read without a bounds
    // check. The input must therefore be valid UTF-8, or a sequence cut short would be read past
    // the end. For C3 A9, n is 2 and the result is 0xE9.
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    out.push_back(c);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

bool is_reserved_stem(std::string_view stem) {
  for (std::string_view n : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"})
    if (equals_ascii_ci(stem, n)) return true;
  // The shortest port name is three letters and one digit. COM1 is reserved, while COM0 and COM10
  // are not.
  if (stem.size() < 4) return false;
  const std::string_view head = stem.substr(0, 3), digit = stem.substr(3);
  if (!equals_ascii_ci(head, "COM") && !equals_ascii_ci(head, "LPT")) return false;
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // The raised digits take two bytes each in UTF-8, so the one-byte test above cannot match them.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// The piece must not be empty, because its last character is read below; clean_entry_name skips
// empty pieces before calling.
bool component_allowed(std::string_view c) {
  std::size_t units = 0;
  for (char32_t cp : code_points(c)) {
    // Windows counts UTF-16 units, and a code point above 0xFFFF takes two. So 128 such characters
    // make 256 units and are refused.
    units += cp > 0xFFFF ? 2 : 1;
    if (cp < 32 || cp == 127) return false;
    switch (cp) {
      case '<':
      case '>':
      case ':':
      case '/':
      case '\\':
      case '|':
      case '?':
      case '*':
      case '"':
        return false;
      default:
        break;
    }
  }
  if (units > 255) return false;
  if (c.back() == '.' || c.back() == ' ') return false;
  // Device names are reserved with an extension too, so only the part before the first dot is
  // compared: "nul.tar.gz" is refused for "nul". Trimming then makes "CON .txt" count as "CON". A
  // name such as ".config" has an empty stem and passes.
  std::string_view stem = c.substr(0, c.find_first_of(".:"));
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
  return !is_reserved_stem(stem);
}

}  // namespace

std::optional<std::string> decode_entry_name(std::string_view stored) {
  if (util::is_valid_utf8(stored)) return std::string(stored);
  std::string out;
  for (char ch : stored) {
    const unsigned char b = static_cast<unsigned char>(ch);
    // Each byte from 0x80 up has a table entry, so the fallback gives a name for any input: byte
    // 0x82 takes entry 2, 0x00E9.
    append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{kCp437High[b - 0x80]});
  }
  return out;
}

std::string entry_display_name(std::string_view stored) {
  return decode_entry_name(stored).value_or("undecodable name");
}

bool is_folder_entry(std::string_view stored) {
  return !stored.empty() && (stored.back() == '/' || stored.back() == '\\');
}

std::optional<CleanName> clean_entry_name(std::string_view stored) {
  const auto decoded = decode_entry_name(stored);
  if (!decoded) return std::nullopt;
  const std::string_view name = *decoded;
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return std::nullopt;
  // Refused anywhere in the name, as a colon can mark a drive or an alternate data stream on
  // Windows.
  if (name.find(':') != std::string_view::npos) return std::nullopt;
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  CleanName out;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is handled like the others. "a//./b/" gives
  // the components a and b and the text "a\b".
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i != name.size() && name[i] != '/' && name[i] != '\\') continue;
    const std::string_view piece = name.substr(start, i - start);
    start = i + 1;
    // Refused rather than resolved, so "a/../b" fails even though it would stay inside the folder.
    if (piece == "..") return std::nullopt;
    if (piece.empty() || piece == ".") continue;
    if (!component_allowed(piece)) return std::nullopt;
    out.components.emplace_back(piece);
  }
  for (const auto& c : out.components) out.text += (out.text.empty() ? "" : "\\") + c;
  // A name made up only of empty pieces and "." gives a result without components, not a refusal,
  // so callers have to allow for an empty text.
  return out;
}

std::string collision_key(const CleanName& name) { return util::unicode_lower(name.text); }

std::optional<std::string> single_root(const std::vector<RootEntry>& entries) {
  std::optional<std::string> root;
  for (const auto& e : entries) {
    if (e.clean->components.empty()) return std::nullopt;
    const std::string& first = e.clean->components.front();
    // A file directly at the top means there is no common folder, while the entry of the folder
    // itself is fine: "kit/" and "kit/a.txt" give "kit", but adding "readme.txt" gives none.
    if (e.clean->components.size() == 1 && !is_folder_entry(e.stored)) return std::nullopt;
    if (!root)
      root = first;
    else if (*root != first)
      return std::nullopt;
  }
  return root;
}

}  // namespace pmf::dcc::install
