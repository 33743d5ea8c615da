#pragma once
// Trimming by the Unicode White_Space property on UTF-8 text.
#include <string>
#include <string_view>

namespace pmf::util {

// The Unicode White_Space property of one code point.
bool is_unicode_white_space(char32_t c);

// Leading and trailing Unicode white space removed (invalid UTF-8 is kept).
std::string trim_unicode_ws(std::string_view s);

}  // namespace pmf::util
