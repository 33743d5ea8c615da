#pragma once
// What a libcurl result means for the caller, decided where curl's own code
// is known, never from its text.
#include "util/http/client.hpp"

namespace pmf::util::http {

// The kind of a failed transfer: `curl_code` is its CURLcode, `redirects`
// the number followed before it failed.
TransportError::Kind curl_failure_kind(int curl_code, long redirects) noexcept;

}  // namespace pmf::util::http
