#pragma once
// Wall-clock helpers in whole Unix seconds / milliseconds.
#include <chrono>
#include <cstdint>

namespace pmf::util {

// Current Unix time in whole seconds; 0 for a clock before 1970.
inline std::int64_t unix_now_secs() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

}  // namespace pmf::util
