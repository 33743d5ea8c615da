#include "state/dcc_kind.hpp"

#include <limits>
#include <string>

#include "util/unicode_trim.hpp"

namespace pmf::state {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Value of the leading ASCII digits; none when there are none or it overflows.
template <class T>
std::optional<T> leading_number(std::string_view s) {
  if (s.empty() || !is_digit(s[0])) return std::nullopt;
  T v = 0;
  for (char c : s) {
    if (!is_digit(c)) break;
    T d = static_cast<T>(c - '0');
    if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A whole part read as digits only; anything else counts 0.
std::uint64_t whole_number_or_zero(std::string_view s) {
  if (s.empty()) return 0;
  for (char c : s)
    if (!is_digit(c)) return 0;
  auto v = leading_number<std::uint64_t>(s);
  return v.value_or(0);
}

std::optional<std::uint64_t> c4d_version_code(std::string_view raw) {
  std::string t = trim_unicode_ws(raw);
  std::string_view s = t;
  if (s.empty()) return std::nullopt;
  if (s[0] == 'R' || s[0] == 'S' || s[0] == 'r' || s[0] == 's') {
    return leading_number<std::uint64_t>(s.substr(1));
  }
  auto dot1 = s.find('.');
  auto first = leading_number<std::uint64_t>(s.substr(0, dot1));
  if (!first) return std::nullopt;
  if (*first < 1000) return *first;
  if (*first > 1'000'000'000'000ULL) return *first;  // far outside; keeps the sum from wrapping
  std::string_view rest = dot1 == std::string_view::npos ? std::string_view() : s.substr(dot1 + 1);
  auto dot2 = rest.find('.');
  std::string_view minor_s = dot1 == std::string_view::npos ? std::string_view() : rest.substr(0, dot2);
  std::string_view patch_s;
  if (dot1 != std::string_view::npos && dot2 != std::string_view::npos) {
    patch_s = rest.substr(dot2 + 1);
    patch_s = patch_s.substr(0, patch_s.find('.'));
  }
  return *first * 1000 + whole_number_or_zero(minor_s) * 10 + whole_number_or_zero(patch_s);
}

}  // namespace

std::optional<DccKind> dcc_from_token(std::string_view t) {
  if (t == "3dsmax") return DccKind::max3ds;
  if (t == "maya") return DccKind::maya;
  if (t == "blender") return DccKind::blender;
  if (t == "cinema4d") return DccKind::cinema4d;
  if (t == "houdini") return DccKind::houdini;
  return std::nullopt;
}

std::string_view dcc_token(DccKind k) {
  switch (k) {
    case DccKind::max3ds: return "3dsmax";
    case DccKind::maya: return "maya";
    case DccKind::blender: return "blender";
    case DccKind::cinema4d: return "cinema4d";
    case DccKind::houdini: return "houdini";
  }
  return "";
}

std::optional<std::uint32_t> parse_dcc_year(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  if (n != 4) return std::nullopt;
  return leading_number<std::uint32_t>(text.substr(0, 4));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_major_minor(std::string_view text) {
  auto dot = text.find('.');
  auto major = leading_number<std::uint32_t>(text.substr(0, dot));
  if (!major) return std::nullopt;
  std::uint32_t minor = 0;
  if (dot != std::string_view::npos) {
    auto second = text.substr(dot + 1);
    minor = leading_number<std::uint32_t>(second.substr(0, second.find('.'))).value_or(0);
  }
  return std::pair(*major, minor);
}

bool parse_dcc_version(DccKind kind, std::string_view text) {
  switch (kind) {
    case DccKind::max3ds: {
      auto y = parse_dcc_year(text);
      return y && *y >= 2023 && *y <= 2027;
    }
    case DccKind::maya: {
      auto y = parse_dcc_year(text);
      return y && *y >= 2022 && *y <= 2027;
    }
    case DccKind::blender: {
      auto v = parse_major_minor(text);
      if (!v) return false;
      return (v->first == 4 && v->second >= 2) || (v->first == 5 && v->second <= 2);
    }
    case DccKind::houdini: {
      auto v = parse_major_minor(text);
      if (!v) return false;
      return (v->first == 19 && v->second >= 5) || v->first == 20 || (v->first == 21 && v->second <= 9);
    }
    case DccKind::cinema4d: {
      auto code = c4d_version_code(text);
      return code && *code >= 2023000 && *code < 2028000;
    }
  }
  return false;
}

}  // namespace pmf::state
