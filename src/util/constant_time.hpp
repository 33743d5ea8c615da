#pragma once
// Comparing secrets (per-start tokens) without leaking where they differ.
#include <string_view>

namespace pmf::util {

// True when both texts hold the same bytes. A length difference answers at
// once; for equal lengths every byte is visited (XOR, then OR into one
// accumulator), so the time does not depend on where a difference sits.
// Two empty texts are equal.
bool constant_time_equal(std::string_view given, std::string_view expected);

}  // namespace pmf::util
