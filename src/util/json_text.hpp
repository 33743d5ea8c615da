#pragma once
// JSON written as text, for bodies of thousands of entries: building a
// document of them first cost more than their requests.
#include <string>
#include <string_view>

namespace pmf::util {

// Appends `s` as a JSON string (quoted, escaped). False, appending nothing,
// when it is not valid UTF-8: JSON text cannot carry it as is.
bool append_json_string(std::string& out, std::string_view s);

}  // namespace pmf::util
