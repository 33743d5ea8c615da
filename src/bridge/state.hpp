#pragma once
// What every bridge handler reads: one shared, read-only record per start
// (the shared tables guard themselves).
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace pmf::api {
class ApiClient;
}
namespace pmf::context {
class AppContext;
}
namespace pmf::util {
class Runtime;
}

namespace pmf::bridge {

class IdempotencyTable;
class BridgeJobRegistry;
class FarmVersionsCache;
class PluginSubmitter;

// Sends a named page event; may throw (name refused, no window), which the
// bridge drops without a log line.
using EmitEvent = std::function<void(std::string_view name, const util::Json& payload)>;

struct BridgeState {
  std::string token;
  std::string autopack_dir;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<context::AppContext> ctx;
  std::shared_ptr<IdempotencyTable> idempotency;
  EmitEvent emit;
  std::shared_ptr<BridgeJobRegistry> jobs;
  std::shared_ptr<FarmVersionsCache> farm_versions;
  std::shared_ptr<PluginSubmitter> submitter;
  util::Runtime* runtime = nullptr;  // accepted-mode tasks; never null once started
};

}  // namespace pmf::bridge
