#pragma once
// JSON request bodies (outside input): the content-type test, the size cap
// and the two readers, with the answers the routes give before their guard.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/http_types.hpp"

namespace pmf::bridge {

inline constexpr std::size_t kMaxBodyBytes = 2097152;

// "application/json" or "application/<anything>+json", parameters allowed,
// ASCII case-insensitive; none is not JSON.
bool is_json_content_type(std::optional<std::string_view> content_type);

BridgeResponse unsupported_media_type();  // 415
BridgeResponse payload_too_large();       // 413

// The body as one JSON document, of two equal keys in one object the later
// (400 with the reader's text otherwise).
std::variant<util::Json, BridgeResponse> parse_json_body(std::string_view body);

// POST "/autopackage": {"scene_name", "client_id"}, each a text or null
// (other keys ignored), or the array form [scene_name, client_id] of at
// most two elements.
struct AutopackageReq {
  std::optional<std::string> scene_name;
  std::optional<std::string> client_id;
};
// 400 for text that is not one JSON document (a third array element
// included), 422 for JSON of another shape (a known key given twice, a
// value of another type).
std::variant<AutopackageReq, BridgeResponse> read_autopackage_req(std::string_view body);

}  // namespace pmf::bridge
