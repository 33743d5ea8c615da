#pragma once
// The page's own words for a failure code and its params, in en-US, put
// together as the page's errorText does (ui/src/frame/errorText.ts), from
// the page's catalogue of the tree the harness was built from: the harness
// prints what the window would show.
#include <optional>
#include <string>

#include "util/json.hpp"

namespace pmf::harness {

// None when the page has no text for the code.
std::optional<std::string> page_words(const std::string& code, const util::Json& params);

}  // namespace pmf::harness
