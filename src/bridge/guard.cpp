/*
 * Decides from a request's headers alone whether it may go on to a bridge route.
 * check_bridge_request runs the Host, Origin and token checks and stops at the first that fails;
 * each failure gives the same 403, so the answer does not tell which check refused. Both address
 * checks read the first header of the name, refuse repeats and leave the name and port to
 * is_loopback_authority. The refusal bodies share one JSON shape, and nothing here keeps state
 * between calls.
 */
#include "bridge/guard.hpp"

#include "util/constant_time.hpp"

namespace pmf::bridge {

bool is_visible_text(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c != 0x09 && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool is_loopback_authority(std::string_view v) {
  // A prefix match only picks the name; what follows must be nothing or a port, so
  // "localhost.example" is refused at its '.'.
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!v.starts_with(name)) continue;
    std::string_view port = v.substr(name.size());
    if (port.empty()) return true;
    // The size counts the colon: 2 to 6 means one to five digits, and "localhost:" alone is
    // refused. Five digits give at most 99999, so the sum below cannot overflow, and 65536 fails
    // only at the final comparison.
    if (port.front() != ':' || port.size() < 2 || port.size() > 6) return false;
    port.remove_prefix(1);
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
  }
  return false;
}

namespace {

bool host_ok(const HeaderList& headers) {
  auto host = first_header(headers, "host");
  if (!host) return true;
  return header_count(headers, "host") == 1 && is_visible_text(*host) && is_loopback_authority(*host);
}

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool is_scheme(std::string_view s) {
  // Setting bit 0x20 folds upper case to lower; the neighbours stay outside, as '@' becomes 0x60
  // and '[' becomes 0x7B.
  auto alpha = [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
  if (s.empty() || !alpha(s.front())) return false;
  for (char c : s)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

bool origin_ok(const HeaderList& headers) {
  auto origin = first_header(headers, "origin");
  if (!origin) return true;
  if (header_count(headers, "origin") != 1 || !is_visible_text(*origin)) return false;
  const std::string_view v = *origin;
  const auto sep = v.find("://");
  // An Origin of "null" has no "://" and is refused here.
  if (sep == std::string_view::npos || !is_scheme(v.substr(0, sep))) return false;
  std::string_view authority = v.substr(sep + 3);
  return is_loopback_authority(authority.substr(0, authority.find('/')));
}

bool token_ok(std::string_view expected, const HeaderList& headers) {
  auto token = first_header(headers, kTokenHeader);
  // Unlike Host and Origin, a missing token refuses the request.
  if (!token || !is_visible_text(*token)) return false;
  return util::constant_time_equal(*token, expected);
}

util::OrderedJson refusal(std::string_view msg) {
  return util::OrderedJson{{"msg", msg}, {"status", answer_state_text(AnswerState::failed)}};
}

}  // namespace

std::optional<BridgeResponse> check_bridge_request(std::string_view expected_token, const HeaderList& headers) {
  if (!host_ok(headers) || !origin_ok(headers) || !token_ok(expected_token, headers)) return forbidden_response();
  return std::nullopt;
}

BridgeResponse forbidden_response() { return json_response(403, refusal("forbidden")); }
BridgeResponse invalid_id_response() { return json_response(400, refusal("invalid id")); }
BridgeResponse busy_response() {
  return json_response(503, refusal("the application is busy with other requests, try again in a moment"));
}

}  // namespace pmf::bridge
