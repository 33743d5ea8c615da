#pragma once
// The capabilities document plug-ins read before they prepare a submission:
// protocol versions, renderers with support levels, version windows,
// priority tiers with their rates, and the farm's versions when cached.
#include "bridge/http_types.hpp"
#include "util/json.hpp"

namespace pmf::bridge {

struct BridgeState;

// A new copy of the fixed document (sorted keys), without "farm_versions".
// Also read by the confirm panel's load command.
util::Json build_capabilities_doc();

// GET "/capabilities": guard, document, "farm_versions" when the cache
// holds a document (a stale one included; a refresh starts then).
BridgeResponse capabilities_handler(const BridgeState& state, const BridgeRequest& req);

}  // namespace pmf::bridge
