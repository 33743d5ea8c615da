#include "realtime/session.hpp"

#include <map>
#include <optional>
#include <set>

#include "api/client.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "realtime/event_stream_reader.hpp"
#include "realtime/hub_token.hpp"
#include "util/error.hpp"
#include "util/http/client.hpp"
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
    return cmd && in_group(cmd->code, command::Group::signed_out);
  } catch (...) {
    return false;  // no std::exception, no refusal code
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
// has gone unheard for a quiet spell, a job new to the picture (or one this
// application created) a quiet spell after it was first heard of, and seldom
// otherwise. A busy stream costs no read of its own.

// How often an open stream looks for jobs this application created.
constexpr std::chrono::seconds kOwnLook{5};

// Jobs created here since the sign-in are armed when first seen; those
// of its start are the baseline.
void look_for_own_jobs(const RealtimeClientContext& c, LiveWatch& w, MonoTime now) {
  if (!c.render_store || (w.own_looked && now - *w.own_looked < kOwnLook)) return;
  w.own_looked = now;
  SignedInUser who = signed_in_user_id(*c.hub);
  if (who.kind != SignedInUser::Kind::known) return;
  std::set<std::int64_t> ids;
  try {
    ids = c.render_store->select_submitted_backend_ids_of(who.id);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "realtime: the submitted jobs could not be read: " + util::error_chain_text(e));
    return;
  }
  if (!w.own_before) {
    w.own_before = std::move(ids);
    return;
  }
  for (std::int64_t id : ids)
    if (!w.own_before->count(id) && w.own_since.emplace(id, now).second) w.fresh.emplace(id, now);
}

// After a read: the running jobs of the stored picture, each as heard of at
// `now`, and the jobs created here that it does not hold yet, until the seldom
// read takes them over.
void settle_from_store(const RealtimeClientContext& c, LiveWatch& w, MonoTime now) {
  w.last_read = now;
  w.unsettled.clear();
  w.fresh.clear();
  try {
    for (const state::LiveJobEvent& row : running_live_jobs(*c.poll)) w.unsettled[row.job_id] = now;
    for (const auto& [id, since] : w.own_since)
      if (now - since < c.timings.idle_reconcile && !c.store.select_live_job(id)) w.fresh[id] = since;
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "realtime: the running jobs could not be read: " + util::error_chain_text(e));
  }
}

bool new_to_picture(const RealtimeClientContext& c, const LiveWatch& w, std::int64_t job_id) {
  if (w.unsettled.count(job_id) || w.fresh.count(job_id)) return false;
  try {
    return !c.store.select_live_job(job_id);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "realtime: a stored job could not be read: " + util::error_chain_text(e));
    return false;
  }
}

// Before the apply: a job the picture never held may have had pushes that
// never came, and may come with others that did not.
void note_live_event(const RealtimeClientContext& c, LiveWatch& w, const LiveJobEvent& job, MonoTime now) {
  if (new_to_picture(c, w, job.job_id)) w.fresh.emplace(job.job_id, now);
  if (state::is_terminal(job.status.state))
    w.unsettled.erase(job.job_id);
  else
    w.unsettled[job.job_id] = now;
}

// A failed read waits its quiet spell too: a farm that fails is not asked at
// every chunk; a session after it reads again.
void read_now(const RealtimeClientContext& c, LiveWatch& w, const std::stop_token& stop, std::string_view what) {
  try {
    poll_job_updates(*c.poll, stop);
    w.started = true;
  } catch (const std::exception& e) {
    if (!stop.stop_requested()) log::warn(kLogTarget, std::string(what) + " failed: " + util::error_chain_text(e));
  }
  settle_from_store(c, w, c.clock->now());
}

// A stream cut a moment ago left nothing to read: the quiet spells go on
// across sessions.
void reconcile_before_live(const RealtimeClientContext& c, LiveWatch& w, const std::stop_token& stop) {
  const MonoTime now = c.clock->now();
  look_for_own_jobs(c, w, now);
  if (read_before_live_due(c.timings, w, now)) read_now(c, w, stop, "reconcile-before-live");
}

void reconcile_when_due(const RealtimeClientContext& c, LiveWatch& w, const std::stop_token& stop) {
  const MonoTime now = c.clock->now();
  look_for_own_jobs(c, w, now);
  if (!reconcile_due(c.timings, w, now)) return;
  log::debug(kLogTarget, "realtime: a live job went quiet — reading the log");
  read_now(c, w, stop, "realtime: the quiet-spell read");
}

void apply_chunk(const RealtimeClientContext& c, EventStreamReader& reader, LiveWatch& w, std::string_view chunk,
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
    if (const auto* job = std::get_if<LiveJobEvent>(&event)) note_live_event(c, w, *job, c.clock->now());
    try {
      apply_live_job_event(*c.hub, event, false);
    } catch (...) {
      // A failed apply is the reconcile's to repair; the stream goes on.
    }
  }
  if (reader.over_cap()) throw StreamEnd{SessionOutcome::failed};
  reconcile_when_due(c, w, stop);
}

// The gaps between the stream's bytes, on the real clock: the silence limit
// is the HTTP client's, which counts real time.
struct ByteGaps {
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last = opened;
  std::optional<Millis> longest;
  // The longest gap of a stream that lived past the limit: it shows the
  // hub's keep-alive; a shorter one may have seen none.
  std::optional<Millis> telling(Millis limit) const {
    if (std::chrono::steady_clock::now() - opened < limit) return std::nullopt;
    return longest;
  }
  void note() {
    const auto now = std::chrono::steady_clock::now();
    const auto gap = std::chrono::duration_cast<Millis>(now - last);
    if (!longest || gap > *longest) longest = gap;
    last = now;
  }
};

bool went_silent(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const util::http::TransportError& e) {
    return e.kind() == util::http::TransportError::Kind::timeout;
  } catch (...) {
    return false;  // any other failure says nothing of the hub's keep-alive
  }
}

SessionOutcome stream_hub(const RealtimeClientContext& c, const MercureToken& token, std::uint64_t epoch, LiveWatch& w,
                          std::stop_token stop) {
  // The bearer token must not travel in clear or to another host; the next
  // token may name another hub.
  if (!is_https_url(token.hub_url)) {
    w.token_refused = true;
    return SessionOutcome::failed;
  }
  EventStreamReader reader;
  const MonoTime opened = c.clock->now();
  util::http::Request req;
  req.method = "GET";
  req.url = hub_stream_url(token);
  req.headers.push_back({"Accept", "text/event-stream"});
  req.headers.push_back(util::http::secret_header("Authorization", "Bearer " + token.token));
  req.follow_redirects = false;
  // Also bounds the wait for the answer's head.
  req.stall_limit = w.idle;
  req.stop = stop;
  int status = 0;
  ByteGaps gaps;
  req.on_head = [&](const util::http::Response& head) {
    status = head.status;
    gaps.last = std::chrono::steady_clock::now();
    if (status < 200 || status > 299) throw StreamEnd{SessionOutcome::failed};
  };
  req.on_body = [&](std::string_view chunk) {
    gaps.note();
    apply_chunk(c, reader, w, chunk, epoch, stop);
  };
  bool silent = false;
  std::optional<SessionOutcome> ended;
  try {
    c.api->http().send(req);
  } catch (const StreamEnd& end) {
    ended = end.outcome;
  } catch (...) {
    // The head reaches on_head with the first byte: a hub whose keep-alive
    // is sparser than the limit goes silent before it.
    silent = (status == 0 || util::http::is_2xx(status)) && went_silent(std::current_exception());
    ended = SessionOutcome::failed;  // the client's loop backs off and reconnects
  }
  if (silent || util::http::is_2xx(status))
    w.idle = followed_idle(c.timings, w.idle, silent, silent ? std::nullopt : gaps.telling(w.idle));
  if (!util::http::is_2xx(status)) {
    w.token_refused = status != 0;
    return SessionOutcome::failed;
  }
  w.covered = c.clock->now();
  if (ended) return *ended;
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

// A hub token kept from one session to the next until its refresh deadline.
struct HeldToken {
  MercureToken token;
  std::optional<MonoTime> renew_at;  // none: it does not fit the clock
};

HeldToken hold(const RealtimeClientContext& c, MercureToken token) {
  const std::chrono::seconds delay = refresh_delay(c.timings, token.exp, c.clock->unix_now());
  HeldToken held{std::move(token), std::nullopt};
  if (deadline_fits(*c.clock, delay)) held.renew_at = c.clock->now() + delay;
  return held;
}

// The session under its refresh deadline.
SessionOutcome session_with_deadline(const RealtimeClientContext& c, const HeldToken& held, std::uint64_t epoch,
                                     LiveWatch& w, std::stop_token client_stop) {
  std::stop_source session;
  std::stop_callback forward(client_stop, [&session] { session.request_stop(); });
  std::optional<DeadlineWatch> watch;
  if (held.renew_at) watch = DeadlineWatch::arm(c.clock, session, *held.renew_at);
  SessionOutcome outcome = run_session(c, held.token, epoch, w, session.get_token());
  if (watch) watch->disarm();
  if (session.stop_requested() && !client_stop.stop_requested()) return SessionOutcome::refresh;
  return outcome;
}

// The held token while it is valid and the sign-in the same, else a new one
// (a throw of the token request passes through).
const HeldToken& token_for_session(const RealtimeClientContext& c, std::optional<HeldToken>& held,
                                   const std::stop_token& stop) {
  if (held && held->renew_at && c.clock->now() >= *held->renew_at) held.reset();
  if (!held) held = hold(c, request_hub_token(*c.api, c.timings.request_limit, stop));
  return *held;
}

}  // namespace

SessionOutcome run_session(const RealtimeClientContext& c, const MercureToken& token, std::uint64_t epoch,
                           LiveWatch& watch, std::stop_token stop) {
  reconcile_before_live(c, watch, stop);
  if (stop.stop_requested()) return SessionOutcome::failed;
  if (epoch_of(c) != epoch) return SessionOutcome::ended;
  return stream_hub(c, token, epoch, watch, stop);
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
  LiveWatch watch;
  watch.idle = c.timings.idle;
  std::optional<HeldToken> held;
  while (!stop.stop_requested()) {
    const std::uint64_t epoch = epoch_of(c);
    if (watch.epoch != epoch) {
      // A new sign-in: its picture starts afresh; the hub's keep-alive stays.
      const Millis idle = watch.idle;
      watch = LiveWatch{};
      watch.epoch = epoch;
      watch.idle = idle;
      held.reset();
    }
    const HeldToken* token = nullptr;
    try {
      token = &token_for_session(c, held, stop);
    } catch (...) {
      if (stop.stop_requested()) return;
      // Renewing the farm session failed: the page is told, the client does
      // not sign out by itself.
      if (renewal_refused(std::current_exception()))
        c.events_out.send(RealtimeEvent{RealtimeEvent::ForceLogout{LogoutReason::expired}});
      wait_after_failure(epoch, true);
      continue;
    }
    SessionOutcome outcome = session_with_deadline(c, *token, epoch, watch, stop);
    if (outcome == SessionOutcome::refresh || watch.token_refused) held.reset();
    watch.token_refused = false;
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
      RealtimeClientContext{ctx->api, std::move(hub), std::move(poll), ctx->realtime_store,
                            realtime_broadcast(ctx->realtime_tx), std::move(options.jitter), options.timings,
                            options.clock ? std::move(options.clock) : ctx->clock, ctx->render_store});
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
