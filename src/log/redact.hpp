#pragma once
// What may be logged of values that carry secrets. Signed URLs carry their
// signature in the query, and URLs may carry credentials as user info.
#include <string>
#include <string_view>

namespace pmf::log {

// The URL without user info, query and fragment:
// "https://u:p@host:8443/a/b?X-Sig=..#f" -> "https://host:8443/a/b".
std::string redact_url(std::string_view url);

}  // namespace pmf::log
