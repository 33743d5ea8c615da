#include "realtime/session.hpp"

#include <map>
#include <optional>

#include "api/client.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "realtime/event_stream_reader.hpp"
#include "realtime/hub_token.hpp"
#include "util/error.hpp"
#include "util/http/status.hpp"
#include "util/json_read.hpp"
#include "util/runtime.hpp"

namespace pmf::realtime {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::realtime";

// Ends the hub stream from inside its callbacks.
struct StreamEnd {
  SessionOutcome outcome;
};

std::uint64_t epoch_of(const RealtimeClientContext& c) { return c.api->tokens().session_epoch.load(); }

bool renewal_refused(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    auto cmd = command::find_cmd_error(e);
    return cmd && (cmd->code == "auth.expired" || cmd->code == "auth.reuse-detected");
  } catch (...) {
    return false;  // no std::exception, no refusal code
  }
}

void reconcile_before_live(const RealtimeClientContext& c, std::stop_token stop) {
  try {
    if (c.store.select_realtime_cursor() > 0)
      poll_job_updates(*c.poll, stop);
    else
      poll_active_jobs(*c.poll, c.store.lock_realtime_cursor(), stop);
  } catch (const std::exception& e) {
    if (!stop.stop_requested()) log::warn(kLogTarget, "reconcile-before-live failed: " + util::error_chain_text(e));
  }
}

void session_moved_on() { log::debug(kLogTarget, "realtime: session ended — closing the SSE stream"); }

// How often a wait looks whether the session moved on (a sign-in, a
// sign-out): a new session starts its cycle at once, not after the wait.
constexpr std::chrono::milliseconds kEpochLook{100};

// Sleeps `d`; false when woken early by `stop` or by the session's epoch
// moving off `epoch`.
bool sleep_in_session(const RealtimeClientContext& c, std::chrono::steady_clock::duration d, std::uint64_t epoch,
                      std::stop_token stop) {
  const auto until = c.clock->now() + d;
  for (;;) {
    if (epoch_of(c) != epoch) return false;
    auto left = until - c.clock->now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    if (!c.clock->sleep_for(std::min<std::chrono::steady_clock::duration>(left, kEpochLook), stop)) return false;
  }
}

// The farm numbers the events of every account with one counter, so a
// skipped number in the stream tells nothing. What the stream cannot show is
// a push that never came: the log is read once a live job of this account
// has gone unheard for a quiet spell, and seldom otherwise. A busy stream
// costs no read of its own.
struct StreamState {
  MonoTime last_read;                          // the reconcile before live counts
  std::map<std::int64_t, MonoTime> unsettled;  // running jobs, by when last heard of
};

// The running jobs of the stored picture, each as heard of at `now`.
void settle_from_store(const RealtimeClientContext& c, StreamState& st, MonoTime now) {
  st.last_read = now;
  st.unsettled.clear();
  try {
    for (const state::LiveJobEvent& row : running_live_jobs(*c.poll)) st.unsettled[row.job_id] = now;
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "realtime: the running jobs could not be read: " + util::error_chain_text(e));
  }
}

void note_live_event(StreamState& st, const LiveJobEvent& job, MonoTime now) {
  if (is_terminal_status(job.status))
    st.unsettled.erase(job.job_id);
  else
    st.unsettled[job.job_id] = now;
}

void reconcile_when_due(const RealtimeClientContext& c, StreamState& st, const std::stop_token& stop) {
  const MonoTime now = c.clock->now();
  if (!reconcile_due(c.timings, st.last_read, st.unsettled, now)) return;
  log::debug(kLogTarget, "realtime: a live job went quiet — reading the log");
  try {
    poll_job_updates(*c.poll, stop);
  } catch (const std::exception& e) {
    if (!stop.stop_requested())
      log::warn(kLogTarget, "realtime: the quiet-spell read failed: " + util::error_chain_text(e));
  }
  settle_from_store(c, st, c.clock->now());
}

void apply_chunk(const RealtimeClientContext& c, EventStreamReader& reader, StreamState& st, std::string_view chunk,
                 std::uint64_t epoch, const std::stop_token& stop) {
  if (epoch_of(c) != epoch) {
    session_moved_on();
    throw StreamEnd{SessionOutcome::ended};
  }
  for (const SseEvent& e : reader.feed(chunk)) {
    if (stop.stop_requested()) throw StreamEnd{SessionOutcome::failed};
    if (epoch_of(c) != epoch) {
      session_moved_on();
      throw StreamEnd{SessionOutcome::ended};
    }
    std::optional<util::Json> payload = pmf::util::try_parse_json(e.data);
    if (!payload) continue;
    FarmEvent event = parse_realtime_event(e.name, *payload);
    if (std::holds_alternative<farm::Unknown>(event)) continue;
    if (const auto* job = std::get_if<LiveJobEvent>(&event)) note_live_event(st, *job, c.clock->now());
    try {
      apply_live_job_event(*c.hub, event, false);
    } catch (...) {
      // A failed apply is the reconcile's to repair; the stream goes on.
    }
  }
  if (reader.over_cap()) throw StreamEnd{SessionOutcome::failed};
  reconcile_when_due(c, st, stop);
}

SessionOutcome stream_hub(const RealtimeClientContext& c, const MercureToken& token, std::uint64_t epoch,
                          std::stop_token stop) {
  // The bearer token must not travel in clear or to another host.
  if (!is_https_url(token.hub_url)) return SessionOutcome::failed;
  EventStreamReader reader;
  StreamState st;
  const MonoTime opened = c.clock->now();
  settle_from_store(c, st, opened);
  util::http::Request req;
  req.method = "GET";
  req.url = hub_stream_url(token);
  req.headers.push_back({"Accept", "text/event-stream"});
  req.headers.push_back(util::http::secret_header("Authorization", "Bearer " + token.token));
  req.follow_redirects = false;
  // Also bounds the wait for the answer's head.
  req.stall_limit = c.timings.idle;
  req.stop = stop;
  int status = 0;
  req.on_head = [&](const util::http::Response& head) {
    status = head.status;
    if (status < 200 || status > 299) throw StreamEnd{SessionOutcome::failed};
  };
  req.on_body = [&](std::string_view chunk) { apply_chunk(c, reader, st, chunk, epoch, stop); };
  try {
    c.api->http().send(req);
  } catch (const StreamEnd& end) {
    return end.outcome;
  } catch (...) {
    return SessionOutcome::failed;  // the client's loop backs off and reconnects
  }
  if (!util::http::is_2xx(status)) return SessionOutcome::failed;
  // A hub (or a proxy) that answers 2xx and ends soon, whatever it sent
  // first, would otherwise be asked again without a pause.
  if (c.clock->now() - opened < c.timings.short_session) return SessionOutcome::failed;
  return SessionOutcome::ended;
}

// Requests stop on a session once its refresh deadline passes on the
// session's clock. The watch sleeps until then; disarming wakes it at once.
class DeadlineWatch {
 public:
  static DeadlineWatch arm(std::shared_ptr<const platform::Clock> clock, std::stop_source session,
                           platform::Clock::time_point deadline) {
    DeadlineWatch w;
    util::Runtime::shared().spawn([clock = std::move(clock), session, deadline, disarmed = w.disarmed_]() mutable {
      if (clock->sleep_until(deadline, disarmed.get_token())) session.request_stop();
    });
    return w;
  }
  void disarm() { disarmed_.request_stop(); }

 private:
  std::stop_source disarmed_;
};

// None when now + delay does not fit the clock: the session then only ends
// by itself.
bool deadline_fits(const platform::Clock& clock, std::chrono::seconds delay) {
  auto headroom = std::chrono::duration_cast<std::chrono::seconds>(platform::Clock::duration::max()) -
                  std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch());
  return delay < headroom - std::chrono::hours(24);
}

// The session under its refresh deadline.
SessionOutcome session_with_deadline(const RealtimeClientContext& c, const MercureToken& token, std::uint64_t epoch,
                                     std::stop_token client_stop) {
  std::stop_source session;
  std::stop_callback forward(client_stop, [&session] { session.request_stop(); });
  std::chrono::seconds delay = refresh_delay(c.timings, token.exp, c.clock->unix_now());
  std::optional<DeadlineWatch> watch;
  if (deadline_fits(*c.clock, delay)) watch = DeadlineWatch::arm(c.clock, session, c.clock->now() + delay);
  SessionOutcome outcome = run_session(c, token, epoch, session.get_token());
  if (watch) watch->disarm();
  if (session.stop_requested() && !client_stop.stop_requested()) return SessionOutcome::refresh;
  return outcome;
}

}  // namespace

SessionOutcome run_session(const RealtimeClientContext& c, const MercureToken& token, std::uint64_t epoch,
                           std::stop_token stop) {
  reconcile_before_live(c, stop);
  if (stop.stop_requested()) return SessionOutcome::failed;
  if (epoch_of(c) != epoch) return SessionOutcome::ended;
  return stream_hub(c, token, epoch, stop);
}

void poll_window(const RealtimeClientContext& c, std::uint64_t epoch, std::stop_token stop) {
  const MonoTime deadline = c.clock->now() + c.timings.polling_window;
  for (;;) {
    std::size_t applied = 0;
    try {
      applied = poll_job_updates(*c.poll, stop);
    } catch (...) {
      applied = 0;  // a failed poll waits the idle pause and tries again
    }
    MonoTime now = c.clock->now();
    if (stop.stop_requested() || now >= deadline) return;
    auto nap = std::min<std::chrono::steady_clock::duration>(
        applied > 0 ? c.timings.busy_poll_sleep : c.timings.idle_poll_sleep, deadline - now);
    if (!sleep_in_session(c, nap, epoch, stop)) return;
  }
}

bool reconnect_backoff_sleep(const RealtimeClientContext& c, std::uint32_t attempt, std::uint64_t epoch,
                             std::stop_token stop) {
  return sleep_in_session(c, c.jitter->jittered_delay(backoff_base(c.timings, attempt)), epoch, stop);
}

void realtime_client_run(const RealtimeClientContext& c, std::stop_token stop) {
  std::uint32_t attempt = 0;
  FailureWindow failures;
  auto next_attempt = [&] {
    if (attempt != UINT32_MAX) ++attempt;
  };
  // The waits after a failure; a new session (a sign-in) ends them, and its
  // cycle starts afresh.
  auto wait_after_failure = [&](std::uint64_t epoch, bool poll_first) {
    if (poll_first) poll_window(c, epoch, stop);
    if (epoch_of(c) == epoch) reconnect_backoff_sleep(c, attempt, epoch, stop);
    if (epoch_of(c) != epoch) {
      attempt = 0;
      return;
    }
    next_attempt();
  };
  while (!stop.stop_requested()) {
    const std::uint64_t epoch = epoch_of(c);
    std::optional<MercureToken> token;
    try {
      token = request_hub_token(*c.api, c.timings.request_limit, stop);
    } catch (...) {
      if (stop.stop_requested()) return;
      // Renewing the farm session failed: the page is told, the client does
      // not sign out by itself.
      if (renewal_refused(std::current_exception()))
        c.events_out.send(RealtimeEvent{RealtimeEvent::ForceLogout{LogoutReason::expired}});
      wait_after_failure(epoch, true);
      continue;
    }
    SessionOutcome outcome = session_with_deadline(c, *token, epoch, stop);
    token.reset();
    if (stop.stop_requested()) return;
    if (outcome != SessionOutcome::failed) {
      attempt = 0;
      continue;
    }
    wait_after_failure(epoch, failures.note_failure(c.timings, c.clock->now()));
  }
}

void RealtimeClient::stop_and_wait() {
  stop_.request_stop();
  done_.wait();
}

std::shared_ptr<RealtimeClientContext> make_client_context(const std::shared_ptr<context::AppContext>& ctx,
                                                           std::shared_ptr<const RealtimeHub> hub,
                                                           ClientOptions options) {
  if (!ctx->api) throw util::Error("realtime client: the context has no API client");
  auto poll = std::make_shared<PollContext>(ctx->api, hub, ctx->realtime_store);
  poll->request_limit = options.timings.request_limit;
  return std::make_shared<RealtimeClientContext>(
      RealtimeClientContext{ctx->api, std::move(hub), std::move(poll), ctx->realtime_store, realtime_broadcast(*ctx),
                            std::move(options.jitter), options.timings, std::move(options.clock)});
}

std::shared_ptr<RealtimeClient> start_client(const std::shared_ptr<context::AppContext>& ctx,
                                             std::shared_ptr<RealtimeHub> hub, SessionCalls calls,
                                             ClientOptions options) {
  hub->calls = std::move(calls);
  std::shared_ptr<const RealtimeClientContext> cc = make_client_context(ctx, hub, std::move(options));
  auto client = std::shared_ptr<RealtimeClient>(new RealtimeClient());
  auto done = std::make_shared<std::promise<void>>();
  client->done_ = done->get_future().share();
  util::Runtime::shared().spawn([cc, done, stop = client->stop_.get_token()] {
    try {
      realtime_client_run(*cc, stop);
    } catch (const std::exception& e) {
      log::error(kLogTarget, "realtime: the client task ended on a failure: " + util::error_chain_text(e));
    }
    done->set_value();
  });
  return client;
}

}  // namespace pmf::realtime
