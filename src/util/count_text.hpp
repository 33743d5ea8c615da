#pragma once
// A count with its noun in the one or the many form, for the English texts
// the core writes itself (its answers to the plug-ins, its toasts' English
// line): "1 missing asset", "2 missing assets". The page words its own
// texts through its catalogue.
#include <cstdint>
#include <string>
#include <string_view>

namespace pmf::util {

inline std::string count_text(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace pmf::util
