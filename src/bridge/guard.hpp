#pragma once
// The request guard every bridge route runs first, and the small answers the
// routes share. Pure functions of the request and the per-start token.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/http_types.hpp"
#include "bridge/wire_states.hpp"
#include "command/codes.hpp"

namespace pmf::bridge {

inline constexpr std::string_view kTokenHeader = "x-pmf-bridge-token";

// Every byte 0x20..0x7E, or a horizontal tab.
bool is_visible_text(std::string_view v);
// Exactly "127.0.0.1", "localhost" or "[::1]", byte for byte, alone or
// followed by ':' and a port of 1 to 5 digits up to 65535: nothing before
// the name, nothing after the port.
bool is_loopback_authority(std::string_view v);

// None when accepted; else the refusal to answer unchanged. Checks, in
// order: Host, when sent, is sent once and is a loopback authority; Origin,
// when sent, is sent once and is a scheme, "://" and a loopback authority,
// optionally followed by a path; the token header (first occurrence) equals
// the expected token (compared in constant time for its length). A value
// the guard cannot read (a byte outside visible text) is refused. Writes no
// log line.
std::optional<BridgeResponse> check_bridge_request(std::string_view expected_token, const HeaderList& headers);

// 403 {"msg":"forbidden","status":"failed"}.
BridgeResponse forbidden_response();
// 400 {"msg":"invalid id","status":"failed"}.
BridgeResponse invalid_id_response();
// 503 {"msg":"the application is busy with other requests, try again in a moment",
// "status":"failed"}: a body with the token past the bound of those held
// at once (the server's loop sends it, with Retry-After).
BridgeResponse busy_response();

// {"status":..., "msg":...} in that order.
struct BridgeStatusBody {
  AnswerState status = AnswerState::failed;
  std::string msg;
  // Why it failed or waits, and the render job it became: for the plug-in's
  // logic (msg is for the artist, in the artist's language).
  std::optional<command::Code> code = std::nullopt;
  std::optional<std::int64_t> job_id = std::nullopt;
  static BridgeStatusBody failed(std::string msg) { return {AnswerState::failed, std::move(msg)}; }
  // {"status","msg","code"?,"job_id"?} in that order.
  util::OrderedJson to_json() const {
    util::OrderedJson j{{"status", answer_state_text(status)}, {"msg", msg}};
    if (code) j["code"] = command::code_text(*code);
    if (job_id) j["job_id"] = *job_id;
    return j;
  }
};

}  // namespace pmf::bridge
