/*
 * Keeps a project's upload lease alive with periodic beats and hands it back when a run ends
 * without finalising. The beat task and the early release both read the current token from a lease
 * cell and send the project prefix with a trailing slash. Failures on either path are logged or
 * skipped and do not reach the run.
 */
#include "transport/upload_cmd/heartbeat.hpp"

#include "api/client.hpp"
#include "api/cmd.hpp"
#include "api/endpoints.hpp"
#include "command/cmd_error.hpp"
#include "log/log.hpp"
#include "transport/upload/shared_lease.hpp"
#include "transport/upload/upload_api.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"
#include "util/sync/sleep.hpp"

namespace pmf::upload_cmd {
namespace {

constexpr std::string_view kTarget = "pmf_desktop_lib::transport::cmd";

// The farm said no to this lease (as opposed to a network hiccup or a busy
// server): beats will not bring it back.
bool lease_refused(int status) { return status == 403 || status == 404 || status == 409 || status == 410; }

}  // namespace

// The returned stop source is the caller's handle on the task: destroying it does not request a
// stop, so request_stop must be called when the run ends.
std::stop_source spawn_lease_heartbeat(const api::ApiClient& client, const std::string& project_prefix,
                                       std::shared_ptr<LeaseCell> cell, std::chrono::milliseconds period) {
  std::stop_source stop;
  // Everything is captured by value, because the task outlives this call; the shared cell stays
  // alive as long as the task does.
  Runtime::shared().spawn([client, prefix = api::ensure_trailing_slash(project_prefix), cell = std::move(cell),
                           period, token = stop.get_token()] {
    bool warned = false;
    // The sleep comes first, so the first beat goes out one period after the start.
    while (sync::interruptible_sleep(period, token)) {
      // The token is read again for each beat, so a lease replaced in the cell is picked up; an
      // empty cell skips the beat.
      auto lease = cell->get();
      if (!lease) continue;
      try {
        http::Response r = api::api_post_json(client, "/uploads/lease/heartbeat",
                                              Json{{"projectPrefix", prefix}, {"leaseToken", *lease}}, true);
        // A refusal is logged once, yet the beats go on, since the cell may later hold another
        // token.
        if (lease_refused(r.status) && !warned) {
          warned = true;
          log::warn(kTarget, "lease heartbeat refused by the farm — the run's completion may be rejected",
                    {log::text("space_prefix", prefix), log::num("status", r.status)});
        }
      } catch (const std::exception&) {
        // A missed beat is retried at the next one.
      }
    }
  });
  return stop;
}

void give_back_lease_early(const api::ApiClient& client, const SharedLeaseHolder& holder,
                           const std::string& project_prefix, bool finalized) {
  if (finalized) return;
  // Another run that shares the lease would lose it by this release.
  if (!holder.is_sole_lease_holder()) return;
  auto token = holder.cell()->get();
  if (!token) return;
  try {
    bool released = api::release_upload_lease(client, api::ensure_trailing_slash(project_prefix), *token);
    log::info(kTarget, "terminal without finalize: project lease given back early (B2806)",
              {log::text("space_prefix", project_prefix), log::flag("released", released)});
  } catch (const std::exception& e) {
    log::warn(kTarget, "terminal without finalize: lease release failed — the 300 s TTL still frees it",
              {log::text("space_prefix", project_prefix), log::display("error", error_chain_text(e))});
  }
}

}  // namespace pmf::upload_cmd
