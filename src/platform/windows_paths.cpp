/*
 * Handles paths and PATH-style lists purely as text, without asking the file system. One splitter,
 * split_components, stands behind folder names, path comparison and the mapping of fixed Windows
 * folders; it knows nothing of drives or shares, so its callers cut a prefix off first where one
 * matters. The rules with a windows and a posix form are both compiled everywhere, and the
 * unsuffixed function picks one at compile time. Nothing is kept between calls.
 */
#include "platform/windows_paths.hpp"

#include <cctype>

#include "util/utf8.hpp"

namespace pmf::platform {

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::vector<std::string> split_components(std::string_view s, bool windows_seps) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // i may equal s.size() after a trailing separator: that last pass sees an empty part, which is
  // dropped. "a/" runs with i = 0 and i = 2, then i = 3 ends the loop.
  while (i <= s.size()) {
    std::size_t j = i;
    while (j < s.size() && !(s[j] == '/' || (windows_seps && s[j] == '\\'))) ++j;
    std::string_view part = s.substr(i, j - i);
    // ".." is kept as an ordinary component, not resolved; last_or_empty relies on seeing it.
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

// Length of a Windows prefix: "X:" or "\\server\share" (UNC, verbatim too).
std::size_t windows_prefix_len(std::string_view s) {
  if (s.size() >= 2 && ascii_letter(s[0]) && s[1] == ':') return 2;
  // A third separator rules out a share. For "\\srv\share\x" the scan passes "srv", one separator
  // and "share" and returns 11; for "\\?\C:\x" it returns 6, just after the drive.
  if (s.size() >= 3 && is_sep(s[0]) && is_sep(s[1]) && !is_sep(s[2])) {
    std::size_t i = 2;
    while (i < s.size() && !is_sep(s[i])) ++i;  // server (or "?" / ".")
    if (i < s.size()) ++i;
    while (i < s.size() && !is_sep(s[i])) ++i;  // share (or the verbatim drive)
    return i;
  }
  return 0;
}

std::string last_or_empty(const std::vector<std::string>& comps) {
  if (comps.empty() || comps.back() == "..") return {};
  return comps.back();
}

}  // namespace

std::optional<std::string> env_raw(const Environment& env, std::string_view name) {
  auto it = env.find(std::string(name));
  if (it == env.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> env_unicode(const Environment& env, std::string_view name) {
  auto v = env_raw(env, name);
  if (!v || !util::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::filesystem::path> windows_fixed_path(std::string_view windows_path, const Environment& env) {
#ifdef _WIN32
  (void)env;
  return std::filesystem::path(std::string(windows_path));
#else
  // Read as raw bytes, so a root folder whose name is not valid UTF-8 still works.
  auto root = env_raw(env, "PMF_WINDOWS_ROOT");
  if (!root || root->empty()) return std::nullopt;
  std::filesystem::path out = *root;
  std::string_view rest = windows_path;
  if (rest.size() >= 2 && ascii_letter(rest[0]) && rest[1] == ':') {
    // Upper case makes "c:\x" and "C:\x" land in the same folder even where file names are
    // case-sensitive.
    out /= std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0]))));
    rest.remove_prefix(2);
  }
  // Parts hold no separator, so each /= appends. A rest that began with "/" would instead replace
  // the root collected so far.
  for (auto& c : split_components(rest, true)) out /= c;
  return out;
#endif
}

std::string trim_trailing_backslashes(std::string_view text) {
  while (!text.empty() && text.back() == '\\') text.remove_suffix(1);
  return std::string(text);
}

std::vector<std::string> split_path_list_windows(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') {
      // A quote only flips the state and is not copied, so "C:\a;b" in quotes stays one entry.
      // After an unclosed quote the remaining semicolons become part of the entry.
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::vector<std::string> split_path_list_posix(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find(':', i);
    if (j == std::string_view::npos) j = text.size();
    // Skips empty entries: "/a::/b" gives "/a" and "/b", the pass at i = 3 finding j = 3.
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::vector<std::string> split_path_list(std::string_view text) {
#ifdef _WIN32
  return split_path_list_windows(text);
#else
  return split_path_list_posix(text);
#endif
}

bool is_bin_component(std::string_view name) {
  if (name.size() != 3) return false;
  // Folds A to Z only, so the result does not depend on the locale.
  auto lc = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  return lc(name[0]) == 'b' && lc(name[1]) == 'i' && lc(name[2]) == 'n';
}

std::string folder_name_windows(std::string_view path) {
  return last_or_empty(split_components(path.substr(windows_prefix_len(path)), true));
}

std::string folder_name_posix(std::string_view path) { return last_or_empty(split_components(path, false)); }

std::string folder_name(std::string_view path) {
#ifdef _WIN32
  return folder_name_windows(path);
#else
  return folder_name_posix(path);
#endif
}

bool is_absolute_windows(std::string_view path) {
  // Must answer here and not fall through: "C:x" has a drive prefix but no root, and the prefix
  // length of 2 below would make it count as absolute.
  if (path.size() >= 2 && ascii_letter(path[0]) && path[1] == ':') return path.size() >= 3 && is_sep(path[2]);
  return windows_prefix_len(path) > 0;  // UNC and verbatim prefixes carry their root
}

bool is_absolute_posix(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool is_absolute_native(std::string_view path) {
#ifdef _WIN32
  return is_absolute_windows(path);
#else
  return is_absolute_posix(path);
#endif
}

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t prefix = 0;
  if (path.size() >= 2 && ascii_letter(path[0]) && path[1] == ':') {
    out.emplace_back(path.substr(0, 2));
    prefix = 2;
  }
  // The root is a component of its own, so "C:\x" ("C:", "/", "x") differs from "C:x" ("C:", "x").
  if (prefix < path.size() && is_sep(path[prefix])) out.emplace_back("/");
  for (auto& c : split_components(path.substr(prefix), true)) out.push_back(std::move(c));
  return out;
}

bool same_path_text(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

}  // namespace pmf::platform
