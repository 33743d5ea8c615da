#pragma once
// The realtime client: one long-lived task that keeps the stored picture of
// the signed-in user's jobs current. Each cycle takes the hub token it holds
// (a new one once it is due for renewal), reconciles what was missed unless
// a stream covered the picture a moment ago, then holds the farm's push
// stream and hands every event to the apply step; a lost stream falls back
// to polling and a jittered back-off. The stream never moves the reconcile
// cursor itself: the log is read once a running job went unheard for a
// quiet spell, a job new to the picture or created here a quiet spell after
// it was first heard of, and seldom otherwise, so a lost push is seen
// without a read per event. The stream's silence limit follows the hub's
// keep-alive. A 2xx stream that ends within a few seconds counts as lost,
// whatever it delivered. A sign-in ends the waits of a signed-out client.
//
// Threads, not an async runtime: the cycle runs on one task of the runtime;
// the refresh deadline and the client's stop reach a session through one
// stop_source per session, and every wait (requests, sleeps) wakes on it.
// A session dropped this way finishes the apply it is in and does nothing
// after it.
#include <cstdint>
#include <future>
#include <memory>
#include <stop_token>

#include "platform/clock.hpp"
#include "realtime/hub.hpp"
#include "realtime/reconcile.hpp"
#include "realtime/session_timing.hpp"
#include "state/render_store.hpp"

namespace pmf::context {
class AppContext;
}

namespace pmf::realtime {

struct MercureToken;

// The read-only parts handed to the task at start.
struct RealtimeClientContext {
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<const RealtimeHub> hub;
  std::shared_ptr<PollContext> poll;  // private to the task
  state::RealtimeStore store;
  mutable util::sync::Broadcast<RealtimeEvent> events_out;
  std::shared_ptr<const JitterSource> jitter;
  RealtimeTimings timings;
  std::shared_ptr<const platform::Clock> clock;  // local time (not the farm's)
  // The jobs this application created (none: no render queue).
  std::optional<state::RenderJobStore> render_store;
};

enum class SessionOutcome : std::uint8_t { ended, refresh, failed };

// The cycle, until `stop` (the application never stops it).
void realtime_client_run(const RealtimeClientContext& c, std::stop_token stop);
// One session: reconcile when due, connect, stream; `watch` goes on from
// the session before. "refresh" is the caller's to decide (the deadline); a
// stopped session answers "failed".
SessionOutcome run_session(const RealtimeClientContext& c, const MercureToken& token, std::uint64_t epoch,
                           LiveWatch& watch, std::stop_token stop);
// The polling fallback: polls at once, then every 5 s after a poll that
// applied events and every 30 s otherwise, until the window ends or the
// session's epoch moves off `epoch` (a sign-in); errors are dropped.
void poll_window(const RealtimeClientContext& c, std::uint64_t epoch, std::stop_token stop);
// The jittered back-off before attempt `attempt`; false when it ended early
// (a stop, or the session's epoch moving off `epoch`).
bool reconnect_backoff_sleep(const RealtimeClientContext& c, std::uint32_t attempt, std::uint64_t epoch,
                             std::stop_token stop);

struct ClientOptions {
  RealtimeTimings timings;
  std::shared_ptr<const platform::Clock> clock;  // none: the context's
  std::shared_ptr<const JitterSource> jitter = std::make_shared<OsJitter>();
};

// The running client. The application keeps it for the process's life;
// tests stop it.
class RealtimeClient {
 public:
  // Every wait of the task wakes; the call returns once the task ended.
  void stop_and_wait();

 private:
  friend std::shared_ptr<RealtimeClient> start_client(const std::shared_ptr<context::AppContext>&,
                                                      std::shared_ptr<RealtimeHub>, SessionCalls, ClientOptions);
  std::stop_source stop_;
  std::shared_future<void> done_;
};

// The client's context from the application context and the finished hub
// (the calls go into the hub), then the task.
std::shared_ptr<RealtimeClientContext> make_client_context(const std::shared_ptr<context::AppContext>& ctx,
                                                           std::shared_ptr<const RealtimeHub> hub,
                                                           ClientOptions options = {});
std::shared_ptr<RealtimeClient> start_client(const std::shared_ptr<context::AppContext>& ctx,
                                             std::shared_ptr<RealtimeHub> hub, SessionCalls calls,
                                             ClientOptions options = {});

}  // namespace pmf::realtime
