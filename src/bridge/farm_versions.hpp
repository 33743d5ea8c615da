#pragma once
// The farm's supported 3ds Max and Maya versions with their renderer
// add-ons, kept in memory so that a plug-in's request never waits for the
// farm: a read answers what is stored and, when that is missing or too old,
// starts one background refresh.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace pmf::api {
class ApiClient;
}
namespace pmf::util {
class Runtime;
}

namespace pmf::bridge {

struct FarmVersionsLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};  // both requests of one refresh
  std::chrono::milliseconds fresh_ttl{std::chrono::seconds(3600)};
  std::chrono::milliseconds failure_ttl{std::chrono::seconds(60)};
};

class FarmVersionsCache {
 public:
  explicit FarmVersionsCache(FarmVersionsLimits limits = {}, util::Runtime* runtime = nullptr);

  struct Entry {
    std::optional<util::Json> value;  // none after a failure, or when nothing was usable
    std::chrono::steady_clock::time_point fetched_at;
    std::chrono::milliseconds ttl;
  };

  const FarmVersionsLimits limits;
  util::Runtime& runtime;
  std::mutex mu;  // guards `entry` only, never held across a request
  std::optional<Entry> entry;
  std::atomic<bool> refreshing{false};
  std::atomic<bool> failing{false};
};

// The stored document or none; starts a refresh when the entry is missing
// or its age has reached its ttl (a stale document is still answered).
std::optional<util::Json> farm_versions_get(const std::shared_ptr<FarmVersionsCache>& cache,
                                            const std::shared_ptr<api::ApiClient>& api);
// Starts farm_versions_refresh on the runtime unless one runs; returns at once.
void spawn_farm_versions_refresh(const std::shared_ptr<FarmVersionsCache>& cache,
                                 const std::shared_ptr<api::ApiClient>& api);
// Both requests at once under one deadline; the first failure ends both.
// Stores the outcome and logs a failure (warning once, then debug).
void farm_versions_refresh(FarmVersionsCache& cache, const std::shared_ptr<api::ApiClient>& api);

// The document of the two answers (for "max", then "maya"), or none when
// an answer has no "data" array, an element's "farm_renderers" is not an
// array, or no element had one at all. Pure; outside input.
std::optional<util::Json> parse_farm_software(const util::Json& max_answer, const util::Json& maya_answer);

// "10s", "300ms".
std::string duration_text(std::chrono::milliseconds d);

}  // namespace pmf::bridge
