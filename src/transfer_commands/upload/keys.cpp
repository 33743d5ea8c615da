/*
 * Builds object keys from a space prefix and a relative path, and answers questions about keys
 * already built. The naming rule sits in key_parts: scoped_key puts the prefix in front of its
 * result, cloud_name gives that result alone, and manifest_row_key is scoped_key with the reason
 * for a refusal dropped. The other helpers compare or cut text and touch no file system. Functions
 * that return string views point into the caller's text, which must outlive them.
 */
#include "transfer_commands/upload/keys.hpp"

#include <algorithm>

namespace pmf::transfer_commands::upload {

std::string key_error_text(KeyError e) {
  switch (e) {
    case KeyError::empty_rel:
      return "empty relative path";
    case KeyError::parent_traversal:
      return "path traversal (`..`) is not allowed";
    case KeyError::absolute:
      return "absolute paths are not allowed";
    case KeyError::nul_byte:
      return "null byte in path";
    case KeyError::too_long:
      return "derived key exceeds " + std::to_string(MAX_KEY_BYTES) + " bytes";
    case KeyError::empty_prefix:
      return "empty space prefix";
    case KeyError::outside_workspace:
      return "object key is outside your workspace";
  }
  // Reached only by a value that is none of the enumerators.
  return {};
}

// The result has at least one element, as "" gives {""}; common_folder_segments relies on this
// when it pops the last one.
std::vector<std::string_view> split_segments(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find('/', start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string_view last_segment(std::string_view s) {
  auto at = s.rfind('/');
  return at == std::string_view::npos ? s : s.substr(at + 1);
}

std::vector<std::string_view> common_folder_segments(const std::vector<std::string_view>& paths) {
  if (paths.empty()) return {};
  auto folder_of = [](std::string_view p) {
    auto parts = split_segments(p);
    parts.pop_back();
    return parts;
  };
  // The first path's folders are the candidate, and each further path can only shorten it: "a/b/x"
  // and "a/c/y" leave {"a"}. A path without a folder empties it and ends the loop.
  auto common = folder_of(paths[0]);
  for (std::size_t i = 1; i < paths.size() && !common.empty(); ++i) {
    auto parts = folder_of(paths[i]);
    std::size_t n = 0;
    while (n < common.size() && n < parts.size() && common[n] == parts[n]) ++n;
    common.resize(n);
  }
  return common;
}

namespace {

// The parts of `rel` the key takes, joined with "/".
std::variant<std::string, KeyError> key_parts(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return KeyError::nul_byte;
  std::string r(rel);
  // Backslashes are turned before the checks below, so "\a" counts as absolute and "a\..\b" as
  // traversal.
  std::replace(r.begin(), r.end(), '\\', '/');
  if (!r.empty() && r.front() == '/') return KeyError::absolute;
  std::string parts;
  std::size_t start = 0;
  // The bound includes r.size(), so an empty text or one ending in "/" yields a last empty part,
  // which is skipped. "a/./b//c.png" becomes "a/b/c.png".
  while (start <= r.size()) {
    std::size_t end = r.find('/', start);
    if (end == std::string::npos) end = r.size();
    std::string_view part(r.data() + start, end - start);
    // Only a whole part equal to ".." is refused, so "a..b" passes; "a/../b" is refused, not
    // resolved.
    if (part == "..") return KeyError::parent_traversal;
    if (!part.empty() && part != ".") {
      if (!parts.empty()) parts += '/';
      parts += part;
    }
    start = end + 1;
  }
  if (parts.empty()) return KeyError::empty_rel;
  return parts;
}

}  // namespace

// The order of the checks decides which error is reported when several apply: an empty prefix
// comes first, the length last. Segments inside the prefix are taken as they stand;
// valid_space_prefix is the test for those.
std::variant<std::string, KeyError> scoped_key(std::string_view prefix, std::string_view rel) {
  std::string_view p = trim_slashes(prefix);
  if (p.empty()) return KeyError::empty_prefix;
  if (rel.find('\0') != std::string_view::npos) return KeyError::nul_byte;
  if (prefix.find('\0') != std::string_view::npos) return KeyError::nul_byte;
  auto parts = key_parts(rel);
  if (auto* err = std::get_if<KeyError>(&parts)) return *err;
  std::string key = std::string(p) + "/" + std::get<std::string>(parts);
  // The limit counts bytes of the whole key, prefix and slash included: 1024 pass, 1025 do not.
  if (key.size() > MAX_KEY_BYTES) return KeyError::too_long;
  return key;
}

std::optional<std::string> cloud_name(std::string_view rel) {
  auto parts = key_parts(rel);
  if (auto* s = std::get_if<std::string>(&parts)) return std::move(*s);
  return std::nullopt;
}

std::optional<std::string> manifest_row_key(std::string_view project_prefix, std::string_view rel) {
  auto k = scoped_key(project_prefix, rel);
  if (auto* s = std::get_if<std::string>(&k)) return std::move(*s);
  return std::nullopt;
}

bool key_within_folder(std::string_view key, std::string_view folder) {
  if (key == folder) return true;
  // The trailing "/" keeps siblings apart: "u/ab/x" is not within "u/a/". A folder given without
  // it matches only a key equal to it.
  return !folder.empty() && folder.back() == '/' && folder.size() <= key.size() &&
         key.substr(0, folder.size()) == folder;
}

std::optional<std::string> top_folder_key(std::string_view space_prefix, std::string_view key) {
  std::string_view root = trim_slashes(space_prefix);
  // The character after the root must be "/", otherwise "u421/C/a" would count as part of space
  // "u42".
  if (root.empty() || key.size() <= root.size() || !key.starts_with(root) || key[root.size()] != '/')
    return std::nullopt;
  std::size_t end = key.find('/', root.size() + 1);
  // No further slash means a file at the top; a slash right after the root's own, as in "u42//a",
  // would give a folder without a name.
  if (end == std::string_view::npos || end == root.size() + 1) return std::nullopt;
  return std::string(key.substr(0, end + 1));
}

// An absolute path gives its root as the first component: "/a/b" becomes {"/", "a", "b"}.
std::vector<std::string> path_components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) out.push_back(c.string());
  return out;
}

bool valid_space_prefix(std::string_view prefix) {
  std::string_view p = trim_slashes(prefix);
  if (p.empty() || p.find('\0') != std::string_view::npos || p.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = p.find('/', start);
    std::string_view part = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Outer slashes are already trimmed, so an empty part here comes from a doubled slash inside,
    // as in "users//42".
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::vector<std::string> chosen_item_keys(const std::vector<ChosenItem>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(i.key);
  return out;
}

// Items are matched by key but answered by path, in their given order and with duplicates kept.
// Both lists are searched linearly for each item.
std::vector<std::string> collect_paths_excluding(const std::vector<ChosenItem>& items,
                                                 const std::vector<std::string>& first,
                                                 const std::vector<std::string>& second) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    if (std::find(first.begin(), first.end(), i.key) != first.end()) continue;
    if (std::find(second.begin(), second.end(), i.key) != second.end()) continue;
    out.push_back(i.rel_path.string());
  }
  return out;
}

}  // namespace pmf::transfer_commands::upload
