/*
 * Turns a key's relative path into a local path, or into the reason it is refused. Both rule sets
 * share one walk: the text is split at its separators, each segment that names something goes
 * through a name rule passed as a function pointer, and the results are joined again. The build
 * platform decides which rule real downloads use, while both string forms can be called on any
 * platform. The root is put in front last, and the result is then compared with it. Everything
 * works on text alone: the disk is not consulted and no state is kept.
 */
#include "transport/download/safe_path.hpp"

#include <array>
#include <vector>

namespace pmf::transport::download {

namespace {

// Only ASCII letters change, so the UTF-8 bytes of the superscript digits reach the comparison in
// reserved_stem untouched.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view trim_dots_spaces_right(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

bool reserved_stem(std::string_view stem) {
  std::string u = upper_ascii(stem);
  if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL" || u == "CONIN$" || u == "CONOUT$") return true;
  // Past this line there are at least three characters, so substr(3) is in range. "COMMA" leaves
  // "MA" and "COM10" leaves "10", both ordinary names; "com7" leaves "7" and is a device.
  if (u.size() < 3 || (u.compare(0, 3, "COM") != 0 && u.compare(0, 3, "LPT") != 0)) return false;
  std::string_view rest = std::string_view(u).substr(3);
  if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
  // Windows also treats the superscript digits as device numbers.
  return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";
}

// Device names are matched on the name up to its first dot, with trailing
// spaces removed, because Windows resolves "CON ", "NUL .txt" the same way.
bool reserved_name(std::string_view segment) {
  // Without a dot, find returns npos and the whole segment is the stem. "nul.tar.gz" gives "nul";
  // ".profile" gives an empty stem, which is not reserved.
  std::string_view stem = segment.substr(0, segment.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  return reserved_stem(stem);
}

// The parameter is unsigned so that UTF-8 bytes from 0x80 up do not turn negative, and so count as
// below 0x20, where char is signed.
bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|';
}

// Compares whole components, so "/data2/x" does not count as lying under "/data". The test is
// lexical: links are not followed.
bool starts_with_components(const std::filesystem::path& p, const std::filesystem::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator of the root
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace

std::string_view unsafe_path_text(UnsafePath reason) {
  switch (reason) {
    case UnsafePath::empty:
      return "empty relative path";
    case UnsafePath::traversal:
      return "path traversal (`..`) is not allowed";
    case UnsafePath::absolute:
      return "absolute path is not allowed";
    case UnsafePath::nul_byte:
      return "null byte in path";
    case UnsafePath::colon:
      return "drive-letter / UNC / alternate-data-stream (`:`) is not allowed";
    case UnsafePath::reserved_name:
      return "Windows reserved device name (CON/PRN/AUX/NUL/COM1-9/LPT1-9)";
    case UnsafePath::escapes_root:
      return "resolved path escapes the download root";
    case UnsafePath::too_long:
      return "file name too long for the file system";
  }
  return "";
}

namespace {

using NameRule = std::variant<std::string, UnsafePath> (*)(std::string_view segment);

// Windows writes a name as it reads it only without device names, ":" and
// the characters it refuses, and drops trailing dots and blanks.
std::variant<std::string, UnsafePath> windows_name(std::string_view seg) {
  if (seg.find(':') != std::string_view::npos) return UnsafePath::colon;
  if (reserved_name(seg)) return UnsafePath::reserved_name;
  std::string clean;
  clean.reserve(seg.size());
  for (unsigned char c : seg) {
    if (needs_escape(c)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      // One refused byte becomes three: "*" is 0x2A and is written "%2A". That is why
      // relative_path measures the finished name and not the segment.
      clean += '%';
      clean += kHex[c >> 4];
      clean += kHex[c & 15];
    } else {
      clean += static_cast<char>(c);
    }
  }
  std::string_view trimmed = trim_dots_spaces_right(clean);
  // A segment of only dots and blanks, such as "..." or ".. ", passes the exact ".." test in
  // relative_path but ends up with no name here.
  if (trimmed.empty()) return UnsafePath::empty;
  if (reserved_name(trimmed)) return UnsafePath::reserved_name;
  return std::string(trimmed);
}

std::variant<std::string, UnsafePath> posix_name(std::string_view seg) { return std::string(seg); }

// What every folder refuses, each name by the folder's own rule.
std::variant<std::string, UnsafePath> relative_path(std::string_view relative, NameRule name_rule) {
  if (relative.find('\0') != std::string_view::npos) return UnsafePath::nul_byte;
  std::string rel(relative);
  for (char& c : rel)
    if (c == '\\') c = '/';
  // Runs after "\" became "/", so "\\server\share" is refused here as well.
  if (!rel.empty() && rel.front() == '/') return UnsafePath::absolute;

  std::vector<std::string> built;
  std::size_t start = 0;
  // start may equal the size: "a/" yields a last empty segment, which is skipped, and the next
  // start lies past the end.
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string_view seg = std::string_view(rel).substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return UnsafePath::traversal;
    auto name = name_rule(seg);
    if (auto* refused = std::get_if<UnsafePath>(&name)) return *refused;
    built.push_back(std::move(std::get<std::string>(name)));
  }
  if (built.empty()) return UnsafePath::empty;
  // The last name also carries ".part" while it downloads.
  std::string joined;
  for (std::size_t i = 0; i < built.size(); ++i) {
    // A last name of 250 bytes just fits, since 250 + 5 is 255; one of 251 is refused. Folder
    // names may use all 255.
    std::size_t extra = i + 1 == built.size() ? 5 : 0;
    if (built[i].size() + extra > kMaxNameBytes) return UnsafePath::too_long;
    if (i > 0) joined += '/';
    joined += built[i];
  }
  return joined;
}

}  // namespace

std::variant<std::string, UnsafePath> windows_relative_path(std::string_view relative) {
  return relative_path(relative, windows_name);
}

std::variant<std::string, UnsafePath> posix_relative_path(std::string_view relative) {
  return relative_path(relative, posix_name);
}

std::variant<std::filesystem::path, UnsafePath> safe_download_path(const std::filesystem::path& root,
                                                                   std::string_view relative) {
#ifdef _WIN32
  auto rel = windows_relative_path(relative);
#else
  auto rel = posix_relative_path(relative);
#endif
  if (auto* refused = std::get_if<UnsafePath>(&rel)) return *refused;
  // operator/ would discard the root if the right side were absolute, so the refusals in
  // relative_path must come first.
  std::filesystem::path joined = root / std::get<std::string>(rel);
  if (!starts_with_components(joined, root)) return UnsafePath::escapes_root;
  return joined;
}

std::filesystem::path part_path_for(const std::filesystem::path& final_path) {
  std::filesystem::path p = final_path;
  // += appends to the name itself, giving "a.txt.part"; /= would add a component below it.
  p += ".part";
  return p;
}

std::string collision_key(const std::filesystem::path& p) {
  std::string s = p.string();
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace pmf::transport::download
