#pragma once
// HTTP status codes as every error text writes them.
#include <string>

namespace pmf::util::http {

constexpr bool is_2xx(int status) { return status >= 200 && status <= 299; }

// The code, a blank and its standard reason phrase ("404 Not Found"); a code
// without one reads "<unknown status code>" after the number.
std::string status_text(int status);

}  // namespace pmf::util::http
