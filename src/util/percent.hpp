#pragma once
// Percent-decoding of URL parts (outside input).
#include <string>
#include <string_view>

namespace pmf::util {

// "%41" becomes "A"; a '%' not followed by two hex digits stays as it is.
// The result may hold any byte (NUL included) and need not be UTF-8.
std::string percent_decode(std::string_view in);

}  // namespace pmf::util
