#pragma once
// UTF-8 checks and the lossy decoding of outside bytes.
#include <string>
#include <string_view>

namespace pmf {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD (the
// way browsers decode a stream).
std::string lossy_utf8(std::string_view bytes);

}  // namespace pmf
