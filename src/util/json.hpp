#pragma once
// One spelling of the JSON types for the whole code base.
#include <nlohmann/json.hpp>

namespace pmf::util {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Outside JSON nesting deeper than this is refused where it is read: the
// parser is a loop, but copying and writing a value recurse once per level.
inline constexpr std::size_t kMaxJsonNesting = 512;
}  // namespace pmf::util
