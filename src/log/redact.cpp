#include "log/redact.hpp"

namespace pmf::log {

std::string redact_url(std::string_view url) {
  std::string_view head;  // "scheme://"
  std::string_view rest = url;
  if (auto p = url.find("://"); p != std::string_view::npos &&
                                url.find_first_of("/?#") >= p) {
    head = url.substr(0, p + 3);
    rest = url.substr(p + 3);
    std::size_t auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      rest.remove_prefix(at + 1);
    }
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string out;
  out.reserve(head.size() + rest.size());
  out += head;
  out += rest;
  return out;
}

}  // namespace pmf::log
