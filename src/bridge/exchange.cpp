/*
 * Carries one request from routing to its handler and turns every outcome, an exception included,
 * into a response. Routing either answers by itself or names a route with its id. The body is read
 * next, and parsed for autopackage and job_actions, before the handler is called.
 */
#include "bridge/exchange.hpp"

#include <variant>

#include "bridge/body.hpp"
#include "bridge/capabilities.hpp"
#include "bridge/router.hpp"
#include "bridge/sidecar_routes.hpp"
#include "bridge/state.hpp"
#include "bridge/status_route.hpp"
#include "bridge/submit_route.hpp"
#include "bridge/user_configs.hpp"

namespace pmf::bridge {

namespace {

// Reads the body of a route that takes JSON; a response when it fails.
std::optional<BridgeResponse> take_json_body(BridgeRequest& req, const ReadBody& read_body) {
  // Tested before reading, so a wrong type is answered without touching the body.
  if (!is_json_content_type(req.first_header("content-type"))) return unsupported_media_type();
  switch (read_body(req.body)) {
    case BodyRead::ok:
      return std::nullopt;
    case BodyRead::too_large:
      return payload_too_large();
    // Leaves the switch for the 400 below.
    case BodyRead::failed:
      break;
  }
  return text_response(400, "Failed to buffer the request body: the body could not be read");
}

BridgeResponse route(const std::shared_ptr<const BridgeState>& st, BridgeRequest& req, const ReadBody& read_body) {
  auto routed = route_request(req.method, req.target);
  if (auto* answer = std::get_if<BridgeResponse>(&routed)) return std::move(*answer);
  auto& m = std::get<RouteMatch>(routed);
  // This test and the switch below have to agree: a route that parses req.body there needs it
  // filled here.
  if (takes_json_body(m.route)) {
    if (auto r = take_json_body(req, read_body)) return *r;
  } else {
    // Unread, the body would be taken for the next request.
    std::string ignored;
    // The result is dropped because these routes use no body; a failed read does not change their
    // answer.
    read_body(ignored);
  }
  switch (m.route) {
    case Route::user_configs:
      return handle_user_configs(*st, req);
    case Route::capabilities:
      return capabilities_handler(*st, req);
    case Route::job_status:
      return job_status_body(*st, req, m.id);
    case Route::job_analyze:
      return job_analyze_handler(*st, req, m.id);
    case Route::job_pending_actions:
      return job_pending_actions_handler(*st, req, m.id);
    case Route::job_action_result:
      return job_confirm_status_handler(*st, req, m.id);
    case Route::autopackage: {
      auto body = read_autopackage_req(req.body);
      if (auto* r = std::get_if<BridgeResponse>(&body)) return std::move(*r);
      // Takes the shared pointer itself, where the other handlers get a reference, so it can hold
      // the state beyond this call.
      return handle_autopackage(st, req, std::get<AutopackageReq>(body));
    }
    case Route::job_actions: {
      auto body = parse_json_body(req.body);
      if (auto* r = std::get_if<BridgeResponse>(&body)) return std::move(*r);
      return job_action_request_handler(*st, req, m.id, std::get<util::Json>(body));
    }
  }
  // Reached only by a Route value that has no case above.
  return empty_response(404);
}

}  // namespace

BridgeResponse serve_exchange(const std::shared_ptr<const BridgeState>& state, BridgeRequest& req,
                              const ReadBody& read_body) {
  try {
    return route(state, req, read_body);
  } catch (...) {
    // A fixed text, so the exception's own message does not reach the client.
    return text_response(500, "internal error");
  }
}

}  // namespace pmf::bridge
