#pragma once
// Routing of raw request targets (outside input). The target is split at
// '/' before any decoding, so an encoded "/" inside an id stays inside that
// one segment; each segment is then percent-decoded.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/http_types.hpp"

namespace pmf::bridge {

enum class Route {
  user_configs,         // "/user_configs", every method
  autopackage,          // POST "/autopackage"
  capabilities,         // GET "/capabilities"
  job_status,           // GET "/jobs/{id}"
  job_analyze,          // GET "/jobs/{id}/analyze"
  job_actions,          // POST "/jobs/{id}/actions"
  job_pending_actions,  // GET "/jobs/{id}/pending-actions"
  job_action_result,    // GET "/jobs/{id}/action-result"
};

struct RouteMatch {
  Route route;
  std::string id;  // the decoded {id} segment (valid UTF-8), or ""
};

// The path of a target (query dropped) split at '/', after the leading '/';
// "/" gives one empty segment, "/a/" gives "a" and "".
std::vector<std::string_view> split_path(std::string_view target);

// The route of a request, or the router's own answer: 404 with an empty
// body for a path not in the table (a trailing slash included), 405 with
// Allow for a listed path under another method (a GET route takes HEAD
// too), 400 "Invalid URL: ..." (text/plain) for an id that does not decode
// to UTF-8.
std::variant<RouteMatch, BridgeResponse> route_request(std::string_view method, std::string_view target);

// True for the routes that read a JSON body.
bool takes_json_body(Route r);

}  // namespace pmf::bridge
