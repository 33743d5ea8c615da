#pragma once
#include <string>
#include <string_view>

namespace pmf::util {

// A value as refusal messages show it: between double quotes, with quotes,
// backslashes and control characters escaped ("\n", "\t", "\u{1b}", ...).
std::string quoted_text(std::string_view s);

}  // namespace pmf::util
