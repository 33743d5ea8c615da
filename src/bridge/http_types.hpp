#pragma once
// The bridge's own view of one HTTP exchange, apart from the server library,
// so that routes, the guard and the router are plain functions of values.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace pmf::bridge {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Outside input: every field is as the peer sent it.
struct BridgeRequest {
  std::string method;  // "GET", "HEAD", "POST", ...
  std::string target;  // the raw request target, percent-encoding kept
  HeaderList headers;  // in arrival order (repeats kept)
  std::string body;

  // The first header of that name (ASCII case-insensitive), or none.
  std::optional<std::string_view> first_header(std::string_view name) const;
};

struct BridgeResponse {
  int status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  HeaderList headers;
};

// The first header of that name in the list (ASCII case-insensitive).
std::optional<std::string_view> first_header(const HeaderList& headers, std::string_view name);
// How many headers of that name the list holds.
std::size_t header_count(const HeaderList& headers, std::string_view name);

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kPlainType = "text/plain; charset=utf-8";

// Compact JSON (invalid UTF-8 in a text replaced, never a throw).
std::string compact_json(const util::Json& v);
std::string compact_json(const util::OrderedJson& v);
BridgeResponse json_response(int status, const util::Json& body);
BridgeResponse json_response(int status, const util::OrderedJson& body);
BridgeResponse text_response(int status, std::string text);
BridgeResponse empty_response(int status);

}  // namespace pmf::bridge
