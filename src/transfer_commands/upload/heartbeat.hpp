#pragma once
// Giving the project lease back when a run ends (the heartbeat is the
// engine's, shared_lease.hpp).
#include <chrono>
#include <string>
#include <vector>

#include "transfer_commands/upload/names.hpp"
#include "transport/upload/shared_lease.hpp"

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

// The application ends while runs hold project leases. First each lease held
// now leaves the ledger (the next start asks for a fresh lease instead of
// rejoining one given back); the caller closes the database, so that no run
// cut by the give-back can record anything; then each goes back to the farm.
struct HeldLease {
  std::string prefix;  // with its trailing slash
  std::string token;
};
// Never throws: a ledger that cannot forget is logged.
std::vector<HeldLease> take_held_leases(transport::upload::SharedLeaseRegistry& leases,
                                        const state::ResumeStore& store);
// All at once, within `limit`; each answer logged, a lease not given back
// in time is freed by the farm's 300 s time-out.
void release_held_leases(const api::ApiClient& client, const std::vector<HeldLease>& leases,
                         std::chrono::milliseconds limit);

}  // namespace pmf::transfer_commands::upload
