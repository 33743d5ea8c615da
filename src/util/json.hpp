#pragma once
// One spelling of the JSON types for the whole code base.
#include <nlohmann/json.hpp>

namespace pmf {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
}  // namespace pmf
