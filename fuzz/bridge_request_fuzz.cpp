// Bridge requests: the first line is "METHOD TARGET", every further line a
// header "name: value". The target goes through segment splitting, decoding
// and routing; the headers through the guard. The guard accepts only with
// the expected token as the first token header; a route's id is valid
// UTF-8 and splitting never leaves a '/' inside a segment.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/guard.hpp"
#include "bridge/router.hpp"
#include "fuzz_check.hpp"
#include "util/utf8.hpp"

namespace {

constexpr std::string_view kToken = "Ab3_-xYz0123456789Ab3_-xYz0123456789Ab3_-xY";

std::string_view next_line(std::string_view& rest) {
  auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view first = next_line(rest);
  auto sp = first.find(' ');
  std::string_view method = first.substr(0, sp);
  std::string_view target = sp == std::string_view::npos ? std::string_view() : first.substr(sp + 1);

  for (auto seg : pmf::bridge::split_path(target)) PMF_FUZZ_CHECK(seg.find('/') == std::string_view::npos);
  auto routed = pmf::bridge::route_request(method, target);
  if (auto* m = std::get_if<pmf::bridge::RouteMatch>(&routed)) {
    PMF_FUZZ_CHECK(pmf::util::is_valid_utf8(m->id));
  } else {
    int s = std::get<pmf::bridge::BridgeResponse>(routed).status;
    PMF_FUZZ_CHECK(s == 400 || s == 404 || s == 405);
  }

  pmf::bridge::HeaderList headers;
  while (!rest.empty()) {
    std::string_view line = next_line(rest);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  bool accepted = !pmf::bridge::check_bridge_request(kToken, headers);
  if (accepted) {
    auto token = pmf::bridge::first_header(headers, "x-pmf-bridge-token");
    PMF_FUZZ_CHECK(token && *token == kToken);
    PMF_FUZZ_CHECK(pmf::bridge::header_count(headers, "host") <= 1);
    PMF_FUZZ_CHECK(pmf::bridge::header_count(headers, "origin") <= 1);
    if (auto host = pmf::bridge::first_header(headers, "host"))
      PMF_FUZZ_CHECK(pmf::bridge::is_loopback_authority(*host));
  }
  (void)pmf::bridge::is_loopback_authority(target);
  return 0;
}
