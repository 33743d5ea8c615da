#pragma once
// What a presigned storage URL allows: a header the client may send only
// when the signature covers it.
#include <string_view>

namespace pmf::transport {

// Whether the URL's X-Amz-SignedHeaders lists `header` (lower case): the
// parameter name is exact, the list is read with %3B as ';' and without
// regard to letter case.
bool url_signs_header(std::string_view url, std::string_view header);

// Whether a storage 403 body says the request carried headers that its
// presigned URL does not sign: a permanent refusal, not an expired URL.
bool names_unsigned_headers(std::string_view error_body);

}  // namespace pmf::transport
