#pragma once
// GET "/jobs/{id}": the status of an accepted submission, as far as the
// caller's account may see it. Any id text is looked up (no id rule).
#include <string>

#include "bridge/http_types.hpp"

namespace pmf::bridge {

struct BridgeState;

BridgeResponse job_status_body(const BridgeState& state, const BridgeRequest& req, const std::string& id);

}  // namespace pmf::bridge
