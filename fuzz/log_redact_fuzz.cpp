// Texts headed for logs and error messages quote outside answers and URLs:
// what comes out keeps no user info, query or signing value.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "log/redact.hpp"
#include "transport/upload/outcome.hpp"

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change, whatever the locale, so positions and bytes above 0x7f stay as they
  // were.
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// A signing parameter still followed by its value.
bool has_signing_value(std::string_view text) {
  const std::string s = lower(text);
  for (std::string_view name : {"x-amz-signature=", "x-amz-credential=", "x-amz-security-token="}) {
    for (std::size_t at = s.find(name); at != std::string::npos; at = s.find(name, at + 1)) {
      // A name at the very end of the text reads as 0, which counts as a stop: "X-Amz-Signature="
      // alone or before "&" passes, while "X-Amz-Signature=ab" is a leak.
      const auto u = at + name.size() < s.size() ? static_cast<unsigned char>(s[at + name.size()]) : 0u;
      const bool stop = u <= 0x20 || u == 0x7f || u == '"' || u == '\'' || u == '<' || u == '>' || u == '`' || u == '&';
      if (!stop) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string url = pmf::log::redact_url(text);
  PMF_FUZZ_CHECK(url.find_first_of("?#") == std::string::npos);
  PMF_FUZZ_CHECK(url.size() <= text.size());
  PMF_FUZZ_CHECK(pmf::log::redact_url(url) == url);
  if (auto sep = url.find("://"); sep != std::string::npos && url.find_first_of("/?#") >= sep) {
    // With no slash after the host, find gives npos and the length stays huge; substr cuts it at
    // the end of the text.
    const std::string_view authority = std::string_view(url).substr(sep + 3, url.find('/', sep + 3) - sep - 3);
    PMF_FUZZ_CHECK(authority.find('@') == std::string_view::npos);
  }

  const std::string prose = pmf::log::redact_urls_in(text);
  PMF_FUZZ_CHECK(!has_signing_value(prose));

  (void)pmf::transport::upload::strip_url_queries(text);
  return 0;
}
