#pragma once
// Giving the project lease back when a run ends (the heartbeat is the
// engine's, shared_lease.hpp).
#include <string>

#include "transfer_commands/upload/names.hpp"

namespace pmf::api {
class ApiClient;
}
namespace pmf::state {
class ResumeStore;
}

namespace pmf::transfer_commands::upload {

// Every end of a run, complete or not, releases the project's lease when the
// run is its sole holder and a token is known: a lease left to its 300 s
// time-out locks the next upload of the space out. Logs the answer, never
// retries; a token the farm has let go of leaves the ledger too.
void give_back_lease(const api::ApiClient& client, const transport::upload::SharedLeaseHolder& holder,
                     const state::ResumeStore& store, const std::string& project_prefix, bool finalized);

}  // namespace pmf::transfer_commands::upload
