#pragma once
// The ordered reconcile: reads what the farm logged after the durable
// cursor ("/jobs/updates"), or the snapshot of active jobs when there is no
// cursor yet ("/jobs/active", which sets it to the farm's counter, 0 too), applies it in order through the apply step,
// and only then moves the cursor forward to the answer's last_seq. A stored
// job still running that the snapshot no longer lists is settled from the
// log: it is read after that job's last applied sequence, and the cursor
// moves to that answer's last_seq instead. A restart
// or reconnect may apply an event again (the apply step skips it), never
// skip one. Only these calls move the cursor.
//
// Callers are the realtime client's one task; two polls never overlap. The
// cursor lock is held only while one element is parsed and applied, never
// across a request.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "state/realtime_store.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"

namespace pmf::api {
class ApiClient;
}

namespace pmf::realtime {

struct RealtimeHub;

struct PollContext {
  PollContext(std::shared_ptr<api::ApiClient> api_client, std::shared_ptr<const RealtimeHub> apply_hub,
              state::RealtimeStore realtime_store)
      : api(std::move(api_client)), hub(std::move(apply_hub)), store(std::move(realtime_store)) {}

  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<const RealtimeHub> hub;
  state::RealtimeStore store;
  // The ETag of the last "/jobs/updates" answer that was fully applied; kept
  // in memory only.
  util::Locked<std::optional<std::string>> etag;
  // Each exchange (both sends of a token refresh included) ends by then.
  std::chrono::milliseconds request_limit{30000};
};

struct AppliedList {
  std::size_t applied = 0;  // events that changed the stored picture
  // Every element was reached: no account switch, no stop in between.
  bool complete = true;
};

// The number of events applied, or a throw (network, refused call, a status
// outside 2xx, a body that is not JSON, a failed apply). 304 and 429 answer 0.
std::size_t poll_job_updates(PollContext& poll, std::stop_token stop = {});
std::size_t poll_active_jobs(PollContext& poll, std::uint64_t generation, std::stop_token stop = {});
// Job events side by side are stored this many in one transaction: one
// commit each of ten thousand events took longer than the rest of an
// answer's work.
inline constexpr std::size_t kPolledJobsPerCommit = 256;
// Each element under the name RENDER_JOB_UPDATE, in order, under the cursor
// lock; stops (no error) once the generation moved, an account switch waits
// or stop was requested; a failed apply throws and the elements after it are
// not applied.
AppliedList apply_polled_events(PollContext& poll, const util::Json& events, std::uint64_t generation, bool replayed,
                                std::stop_token stop = {});

// The stored jobs of the signed-in user (every stored job when no numeric
// id is known) whose status is not terminal.
std::vector<state::LiveJobEvent> running_live_jobs(const PollContext& poll);

// An "etag" header worth sending back: printable ASCII and tabs only.
std::optional<std::string> usable_etag(std::optional<std::string_view> header);

}  // namespace pmf::realtime
