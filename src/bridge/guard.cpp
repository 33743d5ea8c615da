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

std::string_view host_part(std::string_view v) {
  if (!v.empty() && v.front() == '[') {
    std::string_view rest = v.substr(1);
    return rest.substr(0, rest.find(']'));
  }
  auto colon = v.rfind(':');
  return colon == std::string_view::npos ? v : v.substr(0, colon);
}

bool is_loopback_name(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

namespace {

bool host_ok(const HeaderList& headers) {
  auto host = first_header(headers, "host");
  if (!host || !is_visible_text(*host)) return true;
  return is_loopback_name(host_part(*host));
}

bool origin_ok(const HeaderList& headers) {
  auto origin = first_header(headers, "origin");
  if (!origin || !is_visible_text(*origin)) return true;
  std::string_view rest = *origin;
  if (auto s = rest.find("://"); s != std::string_view::npos) {
    rest = rest.substr(s + 3);
    rest = rest.substr(0, rest.find("://"));
  }
  rest = rest.substr(0, rest.find('/'));
  return is_loopback_name(host_part(rest));
}

bool token_ok(std::string_view expected, const HeaderList& headers) {
  auto token = first_header(headers, kTokenHeader);
  if (!token || !is_visible_text(*token)) return false;
  return util::constant_time_equal(*token, expected);
}

util::OrderedJson refusal(std::string_view msg) { return util::OrderedJson{{"msg", msg}, {"status", "failed"}}; }

}  // namespace

std::optional<BridgeResponse> check_bridge_request(std::string_view expected_token, const HeaderList& headers) {
  if (!host_ok(headers) || !origin_ok(headers) || !token_ok(expected_token, headers)) return forbidden_response();
  return std::nullopt;
}

BridgeResponse forbidden_response() { return json_response(403, refusal("forbidden")); }
BridgeResponse invalid_id_response() { return json_response(400, refusal("invalid id")); }

}  // namespace pmf::bridge
