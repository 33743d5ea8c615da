#pragma once
// One request through the bridge: routing, the JSON body (content type,
// size, reading) before the route's own guard, then the route's handler.
// Free of the server library; the server hands in how to read the body.
#include <functional>
#include <memory>
#include <string>

#include "bridge/http_types.hpp"

namespace pmf::bridge {

struct BridgeState;

enum class BodyRead { ok, too_large, failed };
// Reads the whole body into `out`, stopping past kMaxBodyBytes.
using ReadBody = std::function<BodyRead(std::string& out)>;

// Never throws: an unexpected failure answers 500.
BridgeResponse serve_exchange(const std::shared_ptr<const BridgeState>& state, BridgeRequest& req,
                              const ReadBody& read_body);

}  // namespace pmf::bridge
