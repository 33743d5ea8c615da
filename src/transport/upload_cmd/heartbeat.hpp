#pragma once
// The early give-back of the project lease when a run ends without
// finalising (the heartbeat is the engine's, shared_lease.hpp).
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include "transport/upload_cmd/names.hpp"

namespace pmf::api {
class ApiClient;
}

namespace pmf::transport::upload_cmd {

// Releases the lease when the run did not finalise, is the sole holder of
// the project's lease and a token is known; logs the answer, never retries.
void give_back_lease_early(const api::ApiClient& client, const SharedLeaseHolder& holder,
                           const std::string& project_prefix, bool finalized);

}  // namespace pmf::transport::upload_cmd
