#pragma once
// What may be logged of values that carry secrets. Signed URLs carry their
// signature in the query, and URLs may carry credentials as user info.
#include <string>
#include <string_view>

namespace pmf::log {

// The URL without user info, query and fragment:
// "https://u:p@host:8443/a/b?X-Sig=..#f" -> "https://host:8443/a/b".
std::string redact_url(std::string_view url);

// Free text (an error text, a quoted answer) with every URL in it passed
// through redact_url, and the value of any signing parameter outside a URL
// (X-Amz-Signature, X-Amz-Credential, X-Amz-Security-Token) blanked:
// "PUT https://h/k?X-Amz-Signature=ab failed" -> "PUT https://h/k failed".
std::string redact_urls_in(std::string_view text);

}  // namespace pmf::log
