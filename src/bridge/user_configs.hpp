#pragma once
// "/user_configs" (every method alike): who is signed in and where things
// live, from the farm's profile and credits; a fixed logged-out body when
// the profile cannot be fetched for any reason.
#include "bridge/http_types.hpp"
#include "util/json.hpp"

namespace pmf::bridge {

struct BridgeState;

// The twelve keys, sorted. `profile` none: the logged-out body; a profile
// that is not an object still gives a signed-in body with empty fields.
util::Json user_configs_body(const std::optional<util::Json>& profile, double credits, const std::string& autopack_dir);

BridgeResponse handle_user_configs(const BridgeState& state, const BridgeRequest& req);

}  // namespace pmf::bridge
