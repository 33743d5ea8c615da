#pragma once
// The realtime client's timings and back-off jitter in one place,
// so that tests run the real loop with shortened times.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace pmf::realtime {

using Millis = std::chrono::milliseconds;
using MonoTime = std::chrono::steady_clock::time_point;

struct RealtimeTimings {
  Millis idle{28'000};  // no byte from the hub for this long: failed
  // A hub whose keep-alive is sparser: the limit follows it up to this.
  Millis idle_cap{120'000};
  Millis short_session{5'000};  // a 2xx stream ending sooner: failed
  // While the stream is healthy: the log is read once a running job went
  // unheard this long (with the hub's keep-alive lag, a lost last push is
  // seen within two minutes), and at least this often otherwise.
  Millis quiet_reconcile{60'000};
  Millis idle_reconcile{600'000};
  Millis failure_window{30'000};  // stream failures counted over this span
  std::size_t failures_before_polling = 3;
  Millis polling_window{30'000};                 // the polling fallback's length
  Millis busy_poll_sleep{5'000};                 // after a poll that applied something
  Millis idle_poll_sleep{30'000};                // after one that applied nothing
  Millis backoff_first{1'000};                   // attempt 0; doubles per attempt
  std::uint32_t backoff_doublings = 6;           // attempts 0-5 double (1 ... 32 s)
  Millis backoff_cap{60'000};                    // from attempt 6 on
  std::chrono::seconds default_token_life{720};  // no exp, or exp already past
  double refresh_factor = 0.8;
  Millis request_limit{30'000};  // token request and each poll
};

// The application's timings: the defaults, with the quiet spell taken from
// PMF_REALTIME_QUIET_MS when it holds a positive number of milliseconds (the
// page's end-to-end stories shorten it).
RealtimeTimings timings_from_environment();

// The back-off jitter: from a base delay to the delay actually slept.
class JitterSource {
 public:
  virtual ~JitterSource() = default;
  virtual Millis jittered_delay(Millis base) const = 0;
};

// Uniform from 0 to the whole delay, with 8 random bytes of the operating
// system; the delay unchanged when the random source fails.
class OsJitter final : public JitterSource {
 public:
  Millis jittered_delay(Millis base) const override;
};
// The jitter of 8 random bytes r (the pure part of OsJitter).
Millis jitter_from(Millis base, std::optional<std::uint64_t> random);

// The base delay before cycle attempt `attempt`.
Millis backoff_base(const RealtimeTimings& t, std::uint32_t attempt);

// Seconds from now until the hub token should be renewed: 0.8 of what is
// left of its life (at least 1 s, whole seconds), or the default life when
// it has no expiry or is past it.
std::chrono::seconds refresh_delay(const RealtimeTimings& t, std::int64_t exp, std::int64_t unix_now);

// What the client keeps of the live picture across the sessions of one
// sign-in: which jobs a read would settle, when the picture was last read
// or covered by an open stream, and how long the hub may stay silent.
struct LiveWatch {
  std::uint64_t epoch = 0;
  bool started = false;  // a read before listening happened since the sign-in
  MonoTime last_read{};
  MonoTime covered{};  // the end of the last stream that opened
  // Running jobs by when last heard of; jobs new to the picture and jobs this
  // application created but the picture does not hold, by when first heard
  // of or seen created (not moved by later events).
  std::map<std::int64_t, MonoTime> unsettled;
  std::map<std::int64_t, MonoTime> fresh;
  // This application's jobs: those of the sign-in's start, and those created
  // since, by when first seen.
  std::optional<std::set<std::int64_t>> own_before;
  std::map<std::int64_t, MonoTime> own_since;
  std::optional<MonoTime> own_looked;
  Millis idle{};               // the stream's silence limit, as the hub's keep-alive asks
  bool token_refused = false;  // the held token is not to be used again
};

// Whether an open stream reads the log now: the last read is
// `idle_reconcile` old, or a running job (by when it was last heard of) or a
// fresh one (by when first heard of) went unheard for `quiet_reconcile`
// since.
bool reconcile_due(const RealtimeTimings& t, const LiveWatch& w, MonoTime now);
// Whether a session reads before it listens: first after a sign-in, once no
// stream covered the picture for a quiet spell, while a job runs or is
// fresh, or when a read is due anyway; not after a cut a moment ago with
// nothing running.
bool read_before_live_due(const RealtimeTimings& t, const LiveWatch& w, MonoTime now);
// The silence limit after a stream: doubled (to the cap) when an answered
// stream went silent, twice the longest gap between its bytes when it lived
// past the limit (never under the base limit); unchanged without one.
Millis followed_idle(const RealtimeTimings& t, Millis current, bool went_silent, std::optional<Millis> longest_gap);

// The instants of recent stream failures.
class FailureWindow {
 public:
  // Notes one failure at `now` and forgets those older than the window;
  // answers whether enough remain to poll before backing off.
  bool note_failure(const RealtimeTimings& t, MonoTime now);
  std::size_t size() const { return failures_.size(); }

 private:
  std::deque<MonoTime> failures_;
};

}  // namespace pmf::realtime
