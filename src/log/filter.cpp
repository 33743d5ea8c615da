/*
 * Turns a filter text into an ordered list of directives and answers from it whether an event
 * passes. parse checks the encoding, splits at commas, merges duplicate targets and sorts longer
 * targets first; enabled depends on that order because it stops at the first match. With
 * "info,pmf_desktop_lib=debug" the list holds pmf_desktop_lib at 1, then the empty target at 2, so
 * a debug event from pmf_desktop_lib::log passes and one from another module does not.
 */
#include "log/filter.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace pmf::log {
namespace {

constexpr int kOff = 5;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The index in names is the level number, so their order must agree with the numeric values of
// Level that enabled compares against; "off" lands on 5, the same as kOff.
std::optional<int> parse_level(std::string_view s) {
  static constexpr std::string_view names[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i < 6; ++i) {
    if (iequals(s, names[i])) return i;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Module paths: word characters, "::" separators and hyphens.
bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalnum(u) || c == '_' || c == ':' || c == '-';
  });
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the last continuation byte, so a sequence cut short by the end of the
    // text is refused before it is read.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t min_for[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values past U+10FFFF. The bytes C0 80 decode to 0,
    // which is below min_for[1] = 0x80.
    if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) {
    return false;
  }
  std::string_view rest = target.substr(directive.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view spec) {
  if (!is_valid_utf8(spec)) return std::nullopt;
  Filter f;
  std::size_t pos = 0;
  // pos may equal the size after a trailing comma; substr then gives an empty piece, which is
  // skipped. The last piece sets pos to size + 1 and ends the loop.
  while (pos <= spec.size()) {
    std::size_t comma = spec.find(',', pos);
    if (comma == std::string_view::npos) comma = spec.size();
    std::string_view piece = trim(spec.substr(pos, comma - pos));
    pos = comma + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    Directive d;
    if (eq == std::string_view::npos) {
      // Level names are tried first, so a bare "info" sets the fallback and is not read as a
      // module.
      if (auto lvl = parse_level(piece)) {
        d.level = *lvl;
      } else if (valid_target(piece)) {
        // A bare module path enables every level of that module.
        d.target = std::string(piece);
        d.level = 0;
      } else {
        return std::nullopt;
      }
    } else {
      std::string_view target = trim(piece.substr(0, eq));
      auto lvl = parse_level(trim(piece.substr(eq + 1)));
      // Only the first '=' splits: "a=b=info" fails on the level "b=info", and "=info" on its
      // empty target.
      if (!lvl || !valid_target(target)) return std::nullopt;
      d.target = std::string(target);
      d.level = *lvl;
    }
    // A later directive for the same target replaces the earlier one.
    auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                             [&](const Directive& x) { return x.target == d.target; });
    if (same != f.directives_.end()) {
      same->level = d.level;
    } else {
      f.directives_.push_back(std::move(d));
    }
  }
  // Targets of equal length are distinct here and cannot both match one event, so their relative
  // order does not matter.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

Filter Filter::from_env_value(const char* value) {
  if (value != nullptr) {
    if (auto f = parse(value); f && !f->directives_.empty()) return std::move(*f);
  }
  // Dereferenced unchecked, so kDefaultFilter must stay parseable.
  return *parse(kDefaultFilter);
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  for (const auto& d : directives_) {
    // The first match decides even when it refuses: with "info,a=off" an error from "a" is dropped
    // and never reaches the bare level.
    if (target_matches(d.target, target)) return static_cast<int>(level) >= d.level;
  }
  return false;
}

int Filter::min_level() const noexcept {
  // Starting at kOff gives 5 for an empty list.
  int m = kOff;
  for (const auto& d : directives_) m = std::min(m, d.level);
  return m;
}

}  // namespace pmf::log
