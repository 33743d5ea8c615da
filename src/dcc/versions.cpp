/*
 * Finds version texts in free-form names, shortens them to managed keys and turns them into
 * numbers that can be ordered. The functions work on text alone and keep no state; text that does
 * not parse yields an empty result or a zero, not an error.
 */
#include "dcc/versions.hpp"

#include <limits>

#include "util/unicode_trim.hpp"

namespace pmf::dcc {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool in_run(char c) { return is_digit(c) || c == '.' || c == '-'; }

std::string_view trim_dots_dashes(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == '-')) s.remove_suffix(1);
  return s;
}

std::uint64_t whole_or_zero(std::string_view s) {
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently to a small number.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::string> extract_version(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && !is_digit(text[first])) ++first;
  if (first == text.size()) return std::nullopt;
  std::string_view from = text.substr(first);
  // A year at the first digit wins outright, even over a longer run later: "Maya 2024 build
  // 123456" gives "2024".
  if (from.size() >= 4 && from.starts_with("20") && is_digit(from[2]) && is_digit(from[3])) {
    std::size_t n = 0;
    while (n < from.size() && in_run(from[n])) ++n;
    return std::string(trim_dots_dashes(from.substr(0, n)));
  }
  std::string_view best;
  bool found = false;
  for (std::size_t i = 0; i < text.size();) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && in_run(text[j])) ++j;
    // The run starts at a digit, so trimming its end never leaves it empty.
    std::string_view cand = trim_dots_dashes(text.substr(i, j - i));
    // Length decides: "3ds Max 2024" offers "3" and then "2024", and the longer one is kept.
    if (!found || cand.size() >= best.size()) best = cand;  // the later wins a tie
    found = true;
    i = j;
  }
  return std::string(best);
}

std::string version_major_minor(std::string_view version) {
  auto dot1 = version.find('.');
  if (dot1 == std::string_view::npos) return std::string(version);
  // With a single dot this is npos, and substr then keeps the whole text.
  auto dot2 = version.find('.', dot1 + 1);
  return std::string(version.substr(0, dot2));
}

std::string normalize_dcc_version(DccKind kind, std::string_view raw) {
  const std::string t = util::trim_unicode_ws(raw);
  switch (kind) {
    case DccKind::max3ds:
    case DccKind::maya:
    case DccKind::cinema4d:
      return t.substr(0, t.find('.'));
    case DccKind::blender:
    case DccKind::houdini:
      return version_major_minor(t);
  }
  return t;
}

std::vector<std::uint64_t> version_key(std::string_view version) {
  const std::string t = util::trim_unicode_ws(version);
  std::vector<std::uint64_t> key;
  std::size_t start = 0;
  // Runs one step past the last character to close the final part. "20.5-rc1" gives 20, 5, 0; an
  // empty text gives a single 0.
  for (std::size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || t[i] == '.' || t[i] == ' ' || t[i] == '-') {
      key.push_back(whole_or_zero(std::string_view(t).substr(start, i - start)));
      start = i + 1;
    }
  }
  return key;
}

}  // namespace pmf::dcc
