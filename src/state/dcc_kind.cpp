/*
 * Gives each DccKind its fixed spellings and decides whether a version text falls in the range
 * supported for that kind. parse_dcc_version picks the kind's row in one constant table, reads the
 * text in that kind's own way (a four-digit year, a major.minor pair or a Cinema 4D code) and
 * compares numbers, while support_window hands out the texts of the same row. Text that cannot be
 * read yields an empty optional, which counts as unsupported. Nothing here changes after start, so
 * calls may come in any order.
 */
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
    // Tested before the multiplication, so v never wraps: for 32 bits, 429496729 may still take a
    // 5 (4294967295) but not a 6.
    if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A whole part read as digits only; anything else (or an overflow) counts 0.
std::uint64_t whole_number_or_zero(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return 0;
  return leading_number<std::uint64_t>(s).value_or(0);
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return a != 0 && b > kMax / a ? kMax : a * b; }
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

// One comparable number per version: "2023.1.2" gives 2023 * 1000 + 1 * 10 + 2 = 2023012. A
// leading R or S, or a first part under 1000, gives the bare number instead, so "R25" and "25.1"
// both give 25, far below the window's start at 2023000.
std::optional<std::uint64_t> c4d_version_code(std::string_view raw) {
  std::string t = util::trim_unicode_ws(raw);
  std::string_view s = t;
  if (s.empty()) return std::nullopt;
  if (s[0] == 'R' || s[0] == 'S' || s[0] == 'r' || s[0] == 's') return leading_number<std::uint64_t>(s.substr(1));
  auto dot1 = s.find('.');
  auto first = leading_number<std::uint64_t>(s.substr(0, dot1));
  if (!first) return std::nullopt;
  if (*first < 1000) return *first;
  std::string_view minor_s, patch_s;
  if (dot1 != std::string_view::npos) {
    std::string_view rest = s.substr(dot1 + 1);
    auto dot2 = rest.find('.');
    minor_s = rest.substr(0, dot2);
    if (dot2 != std::string_view::npos) {
      patch_s = rest.substr(dot2 + 1);
      patch_s = patch_s.substr(0, patch_s.find('.'));
    }
  }
  // Saturating: huge parts must stay far outside the window, never wrap into it.
  return sat_add(sat_add(sat_mul(*first, 1000), sat_mul(whole_number_or_zero(minor_s), 10)),
                 whole_number_or_zero(patch_s));
}

// Both ends are inclusive. The numbers drive the test and the texts are only handed out, so a
// changed bound must be edited in both forms. The rows tested by year leave the minors unread.
struct Window {
  std::uint32_t lo_major, lo_minor, hi_major, hi_minor;
  std::string_view floor, ceiling, owner;
};

// The one table behind both the support test and the page's rows.
constexpr Window kWindows[] = {
    {2023, 0, 2027, 0, "2023", "2027", "plugin"},  // 3ds Max, years
    {2022, 0, 2027, 0, "2022", "2027", "plugin"},  // Maya, years
    {4, 2, 5, 2, "4.2", "5.2", "plugin"},          // Blender, major.minor
    {2023, 0, 2027, 0, "2023", "2027", "farm"},    // Cinema 4D, years of the version code
    {19, 5, 21, 9, "19.5", "21.9", "plugin"},      // Houdini, major.minor
};

// The enum value is the row index, unchecked: kWindows must keep the order of DccKind, with a row
// for each kind.
const Window& window_of(DccKind k) { return kWindows[static_cast<int>(k)]; }

// Pairs compare major first, then minor as a number: 4.10 lies inside 4.2 to 5.2, and 20.0 inside
// 19.5 to 21.9.
bool inside_major_minor(const Window& w, std::pair<std::uint32_t, std::uint32_t> v) {
  return std::pair(w.lo_major, w.lo_minor) <= v && v <= std::pair(w.hi_major, w.hi_minor);
}

}  // namespace

// Exact, case-sensitive inverse of kind_token; the farm's "blend" and "c4d" are not accepted.
std::optional<DccKind> dcc_from_token(std::string_view t) {
  for (DccKind k : kAllDccKinds)
    if (t == kind_token(k)) return k;
  return std::nullopt;
}

std::string_view kind_token(DccKind k) {
  switch (k) {
    case DccKind::max3ds:
      return "3dsmax";
    case DccKind::maya:
      return "maya";
    case DccKind::blender:
      return "blender";
    case DccKind::cinema4d:
      return "cinema4d";
    case DccKind::houdini:
      return "houdini";
  }
  return "";
}

std::string_view dcc_display_name(DccKind k) {
  switch (k) {
    case DccKind::max3ds:
      return "3ds Max";
    case DccKind::maya:
      return "Maya";
    case DccKind::blender:
      return "Blender";
    case DccKind::cinema4d:
      return "Cinema 4D";
    case DccKind::houdini:
      return "Houdini";
  }
  return "";
}

std::string_view farm_token(DccKind k) {
  switch (k) {
    case DccKind::max3ds:
      return "3dsmax";
    case DccKind::maya:
      return "maya";
    case DccKind::blender:
      return "blend";
    case DccKind::cinema4d:
      return "c4d";
    case DccKind::houdini:
      return "houdini";
  }
  return "";
}

// Differs from kind_token for Cinema 4D alone; Blender stays "blender" here, unlike in farm_token.
std::string_view registry_key(DccKind k) { return k == DccKind::cinema4d ? "c4d" : kind_token(k); }

std::optional<std::uint32_t> parse_dcc_year(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  // The whole run of digits is counted first, so "2025.1" gives 2025 while "20251" is refused
  // rather than cut to 2025.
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
    // A missing or unreadable minor counts as 0 and later parts are ignored: "5" gives (5, 0),
    // "4.2.1" gives (4, 2).
    minor = leading_number<std::uint32_t>(second.substr(0, second.find('.'))).value_or(0);
  }
  return std::pair(*major, minor);
}

bool parse_dcc_version(DccKind kind, std::string_view text) {
  const Window& w = window_of(kind);
  switch (kind) {
    case DccKind::max3ds:
    case DccKind::maya: {
      auto y = parse_dcc_year(text);
      return y && *y >= w.lo_major && *y <= w.hi_major;
    }
    case DccKind::blender:
    case DccKind::houdini: {
      auto v = parse_major_minor(text);
      return v && inside_major_minor(w, *v);
    }
    case DccKind::cinema4d: {
      auto code = c4d_version_code(text);
      // The upper end is the first code of the year after, so all of 2027 counts: 2027013 passes,
      // 2028000 does not.
      return code && *code >= std::uint64_t{w.lo_major} * 1000 && *code < (std::uint64_t{w.hi_major} + 1) * 1000;
    }
  }
  return false;
}

SupportWindow support_window(DccKind kind) {
  const Window& w = window_of(kind);
  return SupportWindow{w.floor, w.ceiling, w.owner};
}

}  // namespace pmf::state
