#pragma once
// The project lease's upkeep while a run holds it: a beat every period, and
// the early give-back when a run ends without finalising.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

namespace pmf::api {
class ApiClient;
}
namespace pmf::transport {
struct LeaseCell;
class SharedLeaseHolder;
}

namespace pmf::transport {
struct LeaseCell;
class SharedLeaseHolder;
struct RunningUpload;
struct UploadChannel;
namespace upload {}
namespace download {}
}  // namespace pmf::transport

namespace pmf::upload_cmd {

namespace upload = transport::upload;
namespace download = transport::download;
using transport::LeaseCell;
using transport::SharedLeaseHolder;
using transport::RunningUpload;
using transport::UploadChannel;


inline constexpr std::chrono::seconds kHeartbeatPeriod{60};

// A detached task beats while the cell holds a token; failures change
// nothing (a refused lease is logged once at warning level). Stopping the
// returned source ends it at once.
std::stop_source spawn_lease_heartbeat(const api::ApiClient& client, const std::string& project_prefix,
                                       std::shared_ptr<LeaseCell> cell,
                                       std::chrono::milliseconds period = kHeartbeatPeriod);

// Releases the lease when the run did not finalise, is the sole holder of
// the project's lease and a token is known; logs the answer, never retries.
void give_back_lease_early(const api::ApiClient& client, const SharedLeaseHolder& holder,
                           const std::string& project_prefix, bool finalized);

}  // namespace pmf::upload_cmd
