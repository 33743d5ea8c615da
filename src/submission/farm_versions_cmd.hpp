#pragma once
// dcc_farm_versions: the farm's supported 3ds Max and Maya versions for the
// page's note, both catalogue requests under one deadline, the answer kept
// an hour (a failure a minute).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/clock.hpp"
#include "util/json.hpp"

namespace pmf::api {
class ApiClient;
}

namespace pmf::submission {

class FarmVersionsCommand {
 public:
  // Throws on failure; the stop token abandons it.
  using Fetch = std::function<util::Json(const std::string& dcc, std::chrono::steady_clock::time_point deadline,
                                         std::stop_token stop)>;
  struct Options {
    std::shared_ptr<const platform::Clock> clock;  // the answer's age
    std::chrono::milliseconds deadline{10000};
  };
  FarmVersionsCommand(Fetch fetch, Options options);

  // The document, or null.
  util::Json call();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::chrono::seconds lifetime;
    std::optional<util::Json> value;
  };
  Fetch fetch_;
  Options options_;
  std::mutex mu_;
  std::optional<Entry> entry_;
};

// Over the farm API (GET /common/software/{dcc}, no token).
std::shared_ptr<FarmVersionsCommand> make_farm_versions_command(std::shared_ptr<api::ApiClient> api,
                                                                std::shared_ptr<const platform::Clock> clock);

// The command body: `dcc_farm_versions` (no arguments).
util::Json dcc_farm_versions(FarmVersionsCommand& command);

}  // namespace pmf::submission
