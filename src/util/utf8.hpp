#pragma once
// UTF-8 well-formedness of outside text (no overlong forms, no surrogates,
// nothing above U+10FFFF).
#include <string_view>

namespace pmf {

bool valid_utf8(std::string_view s);

}  // namespace pmf
