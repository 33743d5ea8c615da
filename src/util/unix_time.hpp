#pragma once
// Wall-clock helpers in whole Unix seconds / milliseconds.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace pmf::util {

// Current Unix time in whole seconds; 0 for a clock before 1970.
inline std::int64_t unix_now_secs() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// The local calendar day of an instant, "%Y-%m-%d" (localtime_r: safe from
// any thread); empty when the system cannot tell.
inline std::string local_day(std::time_t instant) {
  std::tm tm{};
  if (!localtime_r(&instant, &tm)) return {};
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return std::string(buf, n);
}

}  // namespace pmf::util
