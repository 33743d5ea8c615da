/*
 * Answers two questions by plain text search: whether a presigned URL's signature covers a given
 * header, and whether a storage error body blames headers left unsigned.
 */
#include "transport/signed_url.hpp"

#include <string>

namespace pmf::transport {

bool url_signs_header(std::string_view url, std::string_view header) {
  constexpr std::string_view kName = "X-Amz-SignedHeaders=";
  std::size_t start = 0;
  while (start <= url.size()) {
    // The part before the query is a piece too; after the last piece, end + 1 exceeds size() and
    // ends the loop.
    std::size_t end = url.find_first_of("?&", start);
    if (end == std::string_view::npos) end = url.size();
    std::string_view piece = url.substr(start, end - start);
    start = end + 1;
    if (!piece.starts_with(kName)) continue;
    // The list decoded (";" may come as %3B) and lowered, in one pass.
    const std::string_view raw = piece.substr(kName.size());
    std::string list;
    list.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw.compare(i, 3, "%3B") == 0 || raw.compare(i, 3, "%3b") == 0) {
        // With the loop's ++i this passes all three characters: "host%3BRange" becomes
        // "host;range".
        list.push_back(';');
        i += 2;
        continue;
      }
      const char c = raw[i];
      list.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    std::size_t s = 0;
    while (s <= list.size()) {
      std::size_t e = list.find(';', s);
      if (e == std::string::npos) e = list.size();
      // Whole names are compared, so "range" does not match a listed "x-range".
      if (std::string_view(list).substr(s, e - s) == header) return true;
      s = e + 1;
    }
    return false;
  }
  return false;
}

bool names_unsigned_headers(std::string_view error_body) {
  return error_body.find("HeadersNotSigned") != std::string_view::npos ||
         error_body.find("headers present in the request which were not signed") != std::string_view::npos;
}

}  // namespace pmf::transport
