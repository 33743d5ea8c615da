#pragma once
// The hub token: the farm's answer of "/realtime/mercure-token" (untrusted
// input) and the request that gets it. The token is a secret: never logged.
#include <cstdint>
#include <stop_token>
#include <string>

#include "realtime/session_timing.hpp"
#include "util/json.hpp"

namespace pmf::api {
class ApiClient;
}

namespace pmf::realtime {

struct MercureToken {
  std::string token;
  std::string hub_url;  // also read as hubUrl
  std::string topic;
  std::int64_t exp = 0;  // Unix seconds; 0 when absent
  bool operator==(const MercureToken&) const = default;
};

// From an object, or an array of its three or four values in order. Throws
// pmf::util::Error: "missing field `topic`", "duplicate field `hub_url`", and an
// `exp` that is present but not an integer (null, text, a fraction).
MercureToken decode_mercure_token(const util::Json& payload);

// POST of an empty object, authorised, under one limit over the whole
// exchange. Throws the API client's failures ("non-JSON API response", the
// farm's error as a CmdError, "API response shape mismatch").
MercureToken request_hub_token(const api::ApiClient& api, Millis limit, std::stop_token stop);

// The GET address of the hub stream: the topic form-encoded and added to
// whatever query the URL has.
std::string hub_stream_url(const MercureToken& token);
// Only a TLS hub gets the token.
bool is_https_url(std::string_view url);

}  // namespace pmf::realtime
