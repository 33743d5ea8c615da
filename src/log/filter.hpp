#pragma once
// The event filter: directives "level" and "target=level" (levels trace,
// debug, info, warn, error, off, any case). A directive's target matches
// itself and every module below it ("a" matches "a" and "a::b", not "ab");
// the most specific matching directive decides, a bare level is the fallback.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace pmf::log {

inline constexpr std::string_view kDefaultFilter = "info,pmf_desktop_lib=debug";
inline constexpr const char* kFilterEnvVar = "PMF_LOG";

class Filter {
 public:
  // Comma-separated directives; empty pieces are skipped. Untrusted text (the
  // environment): none when any piece fails to parse or it is not UTF-8.
  static std::optional<Filter> parse(std::string_view spec);

  // The filter for the value of PMF_LOG (null when unset): the value's
  // directives when every piece parses, otherwise the default. A set but
  // empty (or only commas) value also gives the default: an empty filter
  // would silence every line, the daily file included.
  static Filter from_env_value(const char* value);

  bool enabled(Level level, std::string_view target) const noexcept;

  // The most verbose level any directive lets through; 5 when none.
  int min_level() const noexcept;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int level;           // events at or above pass; 5 = off
  };
  std::vector<Directive> directives_;  // most specific first
};

}  // namespace pmf::log
