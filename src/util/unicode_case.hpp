#pragma once
// Unicode lower-casing (the full, locale-independent mapping) of UTF-8 text.
#include <string>
#include <string_view>

namespace pmf::util {

// Ill-formed UTF-8 is converted lossily first.
std::string unicode_lower(std::string_view utf8);

}  // namespace pmf::util
