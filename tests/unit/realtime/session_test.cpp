// The realtime client's real loop against the farm emulator, with shortened
// timings and a jitter that hands back its base (and counts the back-offs).
#include "realtime/session.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "api/client.hpp"
#include "log/testing.hpp"
#include "realtime/event_stream_reader.hpp"
#include "realtime_fixture.hpp"
#include "support/manual_clock.hpp"
#include "util/unix_time.hpp"

namespace pmf::realtime {
namespace {

using namespace test;
using namespace std::chrono_literals;

class CountingJitter final : public JitterSource {
 public:
  Millis jittered_delay(Millis base) const override {
    std::lock_guard lk(mu_);
    bases_.push_back(base);
    return base;
  }
  std::vector<Millis> bases() const {
    std::lock_guard lk(mu_);
    return bases_;
  }
  std::size_t count() const { return bases().size(); }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Millis> bases_;
};

RealtimeTimings fast_timings() {
  RealtimeTimings t;
  t.idle = 2s;
  t.polling_window = 400ms;
  t.busy_poll_sleep = 100ms;
  t.idle_poll_sleep = 150ms;
  t.backoff_first = 50ms;
  t.backoff_doublings = 3;
  t.backoff_cap = 300ms;
  t.request_limit = 5s;
  return t;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    emu().reset();
    ctx = home.open(emu().api_base());
    hub = build_hub(ctx);
    page.emplace(realtime_broadcast(ctx->realtime_tx).subscribe());
  }
  void TearDown() override {
    if (client) client->stop_and_wait();
    emu().control_ok("DELETE", "/faults");
  }
  void login() { account::auth_login(*ctx, "demo", "demo-password", false); }
  void start(RealtimeTimings t = fast_timings(),
             std::shared_ptr<const platform::Clock> clock = platform::system_clock()) {
    ClientOptions o;
    o.timings = t;
    o.jitter = jitter;
    o.clock = std::move(clock);
    client = start_client(ctx, hub, SessionCalls{[c = ctx.get()] { account::clear_session_slot(c->session_user); }}, o);
  }
  json streams() const { return emu().control_ok("GET", "/realtime/streams"); }
  std::size_t open_streams() const { return streams()["streams"].size(); }
  std::uint64_t opened() const { return streams()["opened"].get<std::uint64_t>(); }
  std::size_t count(const std::string& path) const { return emu().requests(path).size(); }
  bool stored(std::int64_t job_id, const std::string& status) const {
    auto row = ctx->realtime_store.select_live_job(job_id);
    return row && row->status == status;
  }
  void stream_options(const json& o) { emu().control_ok("POST", "/realtime/stream-options", o); }
  // A live stream that stays open between events: hub keep-alives every
  // `keepalive_ms`, the idle limit far above them.
  void start_open_stream(RealtimeTimings t, int keepalive_ms,
                         std::shared_ptr<const platform::Clock> clock = platform::system_clock()) {
    t.idle = 30s;
    stream_options({{"keepalive_ms", keepalive_ms}});
    start(t, std::move(clock));
  }
  // A fresh home and context (after a farm reset inside a test).
  void home_ctx() {
    if (client) client->stop_and_wait();
    client.reset();
    page.reset();
    ctx.reset();
    hub.reset();
    home2.emplace();
    ctx = home2->open(emu().api_base());
    hub = build_hub(ctx);
    page.emplace(realtime_broadcast(ctx->realtime_tx).subscribe());
  }
  // A render-queue row of the demo account that the farm took as `job_id`.
  void own_job(std::int64_t job_id) {
    state::RenderJobRow row;
    row.job_id = "own-" + std::to_string(job_id);
    row.idempotency_key = row.job_id;
    row.dcc = "blender";
    row.space_prefix = "p/";
    row.payload_json = "{}";
    row.owner_user_id = kDemoId;
    ctx->render_store.insert_render_job(row);
    ctx->render_store.mark_submitted(row.job_id, job_id);
  }
  // An open stream on a stepped clock, with keep-alives every 100 ms and a
  // long-lived hub token.
  std::shared_ptr<pmf::test::ManualClock> settled_stream() {
    emu().control_ok("PATCH", "/accounts/1001", {{"hub_ttl_secs", 3600}});
    auto clock = std::make_shared<pmf::test::ManualClock>(util::unix_now_secs());
    start_open_stream(fast_timings(), 100, clock);
    EXPECT_TRUE(wait_for([&] { return open_streams() == 1; }));
    return clock;
  }
  std::uint64_t keepalives() const {
    auto list = streams()["streams"];
    return list.size() == 1 ? list[0]["keepalives_sent"].get<std::uint64_t>() : 0;
  }
  // Steps the clock, then lets two keep-alives reach the client.
  void tick(pmf::test::ManualClock& clock, std::chrono::milliseconds by) {
    clock.advance(by);
    const std::uint64_t at = keepalives();
    ASSERT_TRUE(wait_for([&] { return keepalives() >= at + 2; }));
  }
  std::vector<RealtimeEvent> logouts() {
    std::vector<RealtimeEvent> out;
    for (auto& e : drain(*page))
      if (e.kind() == "forceLogout") out.push_back(e);
    return out;
  }

  TempHome home;
  std::optional<TempHome> home2;
  std::shared_ptr<context::AppContext> ctx;
  std::shared_ptr<RealtimeHub> hub;
  std::shared_ptr<CountingJitter> jitter = std::make_shared<CountingJitter>();
  std::shared_ptr<RealtimeClient> client;
  std::optional<util::sync::Broadcast<RealtimeEvent>::Receiver> page;
};

TEST_F(Session, KeepAlivesHoldAStreamOpenAndSilenceDropsIt) {
  login();
  stream_options({{"keepalive_ms", 100}});
  start();
  ASSERT_TRUE(wait_for([&] { return open_streams() == 1; }));
  // Comments only, for 50 keep-alive periods (two and a half idle limits):
  // counted on the farm's side, so a slow machine stretches the test, not the verdict.
  ASSERT_TRUE(wait_for(
      [&] {
        auto list = streams()["streams"];
        return list.size() == 1 && list[0]["keepalives_sent"].get<std::uint64_t>() >= 50;
      },
      60s));
  EXPECT_EQ(opened(), 1u);
  EXPECT_EQ(jitter->count(), 0u);
  stream_options({{"keepalive_ms", 600000}});
  ASSERT_TRUE(wait_for([&] { return opened() >= 2; }));
  EXPECT_GE(jitter->count(), 1u);  // a silent stream is a failure
}

// Events reach the picture live; a stream the hub closes reconnects at once
// (a back-off of a minute would stall this test); no log line shows a token.
TEST_F(Session, LiveEventsAndAnImmediateReconnect) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  log::testing::set_capture([&](const log::testing::CapturedEvent& e) {
    std::string line = e.target + " " + e.message;
    for (const auto& [k, v] : e.fields) line += " " + k + "=" + v;
    std::lock_guard lk(lines_mu);
    lines.push_back(std::move(line));
  });
  login();
  auto t = fast_timings();
  t.backoff_first = 60s;
  t.backoff_cap = 60s;
  t.short_session = 1ms;  // this stream lived its while
  start(t);
  ASSERT_TRUE(wait_for([&] { return open_streams() == 1; }));
  publish({{"job_id", 21}, {"status", "JobStarted"}});
  publish({{"job_id", 21}, {"status", "InRendering"}, {"percent", 40}, {"frame", 4}, {"total_frames", 10}});
  ASSERT_TRUE(wait_for([&] { return stored(21, "InRendering"); }));
  EXPECT_EQ(ctx->realtime_store.select_live_job(21)->frame, 4);
  emu().control_ok("POST", "/realtime/close");
  ASSERT_TRUE(wait_for([&] { return opened() == 2 && open_streams() == 1; }, 10s));
  publish({{"job_id", 21}, {"status", "Completed"}, {"percent", 100}});
  ASSERT_TRUE(wait_for([&] { return stored(21, "Completed"); }));
  EXPECT_EQ(jitter->count(), 0u);
  client->stop_and_wait();
  client.reset();
  log::testing::set_capture({});

  std::string access = *ctx->api->tokens().access_cache;
  std::lock_guard lk(lines_mu);
  EXPECT_FALSE(lines.empty());
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(access), std::string::npos) << l;
    EXPECT_EQ(l.find("hub_"), std::string::npos) << l;
  }
}

// The stream's bytes in other shapes give the same events.
TEST_F(Session, LineEndsMarkAndOneBytePieces) {
  login();
  start();
  ASSERT_TRUE(wait_for([&] { return open_streams() == 1; }));
  json variants[] = {
      {{"line_end", "crlf"}}, {{"line_end", "cr"}, {"bom", true}}, {{"line_end", "lf"}, {"split_bytes", 1}}};
  std::int64_t job_id = 40;
  for (const auto& v : variants) {
    SCOPED_TRACE(v.dump());
    stream_options(v);
    auto before = opened();
    emu().control_ok("POST", "/realtime/close");
    ASSERT_TRUE(wait_for([&] { return opened() > before && open_streams() == 1; }));
    publish({{"job_id", ++job_id}, {"status", "InRendering"}, {"message", "line one\nline two"}});
    ASSERT_TRUE(wait_for([&] { return stored(job_id, "InRendering"); }));
    EXPECT_EQ(ctx->realtime_store.select_live_job(job_id)->message, "line one\nline two");
  }
}

TEST_F(Session, NonJsonEventIsSkippedAndTheNextOneApplied) {
  login();
  start();
  ASSERT_TRUE(wait_for([&] { return open_streams() == 1; }));
  emu().control_ok("POST", "/realtime/push",
                   {{"raw",
                     "data: {not json\n\nevent: MYSTERY\ndata: {}\n\nevent: JOB_UPDATE\n"
                     "data: {\"job_id\":8,\"seq\":3,\"user_id\":1001,\"status\":\"InRendering\"}\n\n"}});
  ASSERT_TRUE(wait_for([&] { return stored(8, "InRendering"); }));
  // A forced sign-out from the farm goes through the apply step.
  emu().control_ok("POST", "/realtime/push", {{"event", "FORCE_LOGOUT"}, {"data", json::object()}});
  ASSERT_TRUE(wait_for([&] { return !ctx->api->has_cached_access_token(); }));
  ASSERT_TRUE(wait_for([&] { return !logouts().empty(); }));
  EXPECT_FALSE(ctx->session_user.lock()->has_value());
}

// A line that never ends stops at the reader's cap: the stream is dropped as
// a failure (back-off, then a fresh stream), and events flow again after it.
TEST_F(Session, ALineOverTheReaderCapEndsTheStreamAsAFailure) {
  login();
  stream_options({{"keepalive_ms", 100}});  // never idle: only the cap can drop it
  start();
  ASSERT_TRUE(wait_for([&] { return open_streams() == 1; }));
  emu().control_ok("POST", "/realtime/push", {{"raw", "data: " + std::string(EventStreamReader::kMaxLine + 16, 'x')}});
  ASSERT_TRUE(wait_for([&] { return opened() >= 2; }, 20s));
  EXPECT_GE(jitter->count(), 1u);
  publish({{"job_id", 31}, {"status", "JobStarted"}});
  EXPECT_TRUE(wait_for([&] { return stored(31, "JobStarted"); }));
}

TEST_F(Session, SignOutEndsTheStreamAtTheNextChunk) {
  login();
  stream_options({{"keepalive_ms", 100}});
  start();
  ASSERT_TRUE(wait_for([&] { return open_streams() == 1; }));
  account::sign_out_locally(*ctx, account::SignOutMode::wipe_last);
  publish({{"job_id", 9}, {"status", "JobStarted"}});
  ASSERT_TRUE(wait_for([&] { return open_streams() == 0; }));
  EXPECT_FALSE(ctx->realtime_store.select_live_job(9));
  // Without a session the token request fails before it is sent: the client
  // settles into polling windows and back-offs.
  auto tokens = count("/realtime/mercure-token");
  ASSERT_TRUE(wait_for([&] { return jitter->count() >= 2; }));
  EXPECT_EQ(count("/realtime/mercure-token"), tokens);
}

// A hub that refuses backs off, growing to the cap; the third failure within
// the window runs a polling window before its back-off.
TEST_F(Session, HubRefusalsBackOffAndThenPoll) {
  login();
  for (int status : {401, 500}) {
    SCOPED_TRACE(status);
    emu().control_ok("DELETE", "/requests");
    jitter = std::make_shared<CountingJitter>();
    stream_options({{"status", status}});
    start();
    ASSERT_TRUE(wait_for([&] { return jitter->count() >= 5; }));
    client->stop_and_wait();
    client.reset();
    auto bases = jitter->bases();
    std::vector<Millis> expected = {50ms, 100ms, 200ms, 300ms, 300ms};
    EXPECT_EQ(std::vector<Millis>(bases.begin(), bases.begin() + 5), expected);
    EXPECT_EQ(opened(), 0u);
    // Polls between consecutive hub requests, from the farm's request log.
    std::vector<std::size_t> polls_between;
    for (const auto& r : emu().requests()) {
      std::string p = r["path"];
      if (p.ends_with("/realtime/hub"))
        polls_between.push_back(0);
      else if (!polls_between.empty() && (p.ends_with("/jobs/active") || p.ends_with("/jobs/updates")))
        ++polls_between.back();
    }
    ASSERT_GE(polls_between.size(), 4u);
    EXPECT_EQ(polls_between[0], 0u);  // read a moment ago: no reconcile
    EXPECT_EQ(polls_between[1], 0u);
    EXPECT_GE(polls_between[2], 2u);  // a polling window
  }
}

// The farm session cannot be renewed: the page is told "expired" once; with
// nobody signed in at all it is told nothing.
TEST_F(Session, RefusedRenewalTellsThePage) {
  login();
  emu().control_ok("POST", "/tokens/revoke", {{"account_id", kDemoId}});
  start();
  ASSERT_TRUE(wait_for([&] { return jitter->count() >= 3; }));
  auto out = logouts();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(serialize_realtime_event(out[0]), R"({"kind":"forceLogout","reason":"expired"})");
}

TEST_F(Session, NoSessionSendsNoNotice) {
  start();
  ASSERT_TRUE(wait_for([&] { return jitter->count() >= 3; }));
  EXPECT_TRUE(logouts().empty());
  EXPECT_EQ(count("/realtime/mercure-token"), 0u);
}

// Requests that hang end within their limits and the loop goes on.
TEST_F(Session, HungRequestsEndWithinTheirBounds) {
  login();
  struct Row {
    const char* path;
    const char* then;  // a request that shows the loop went past the hang
    std::size_t at_least;
  } rows[] = {
      {"/realtime/hub", "/realtime/hub", 2},                      // no head ever: the idle limit
      {"/realtime/mercure-token", "/realtime/mercure-token", 2},  // the request limit
      {"/jobs/active", "/realtime/hub", 1},                       // a hung reconcile still connects
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    emu().control_ok("DELETE", "/requests");
    emu().add_fault({{"path", r.path}, {"hang", true}});
    auto t = fast_timings();
    t.request_limit = 1s;
    start(t);
    ASSERT_TRUE(wait_for([&] { return count(r.then) >= r.at_least; }, 20s));
    client->stop_and_wait();
    client.reset();
    emu().control_ok("DELETE", "/faults");
  }
}

// The hub token goes only to a TLS hub, and never follows a redirect.
TEST_F(Session, TokenNeverLeavesTls) {
  login();
  httplib::Server plain;
  std::atomic<int> plain_hits{0};
  plain.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++plain_hits;
    res.status = 200;
  });
  int port = plain.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { plain.listen_after_bind(); });
  // A stop() before the accept loop runs is lost, and the join would hang.
  while (!plain.is_running()) std::this_thread::sleep_for(1ms);
  emu().control_ok("PATCH", "/accounts/1001",
                   {{"hub_url", "http://127.0.0.1:" + std::to_string(port) + "/.well-known/mercure"}});
  start();
  ASSERT_TRUE(wait_for([&] { return count("/realtime/mercure-token") >= 3; }));
  EXPECT_EQ(plain_hits.load(), 0);
  client->stop_and_wait();
  client.reset();
  plain.stop();
  serve.join();

  emu().control_ok("PATCH", "/accounts/1001", {{"hub_url", nullptr}});
  emu().control_ok("DELETE", "/requests");
  std::string target = "https://" + emu().api_host() + "/api/v2/realtime/hub";
  emu().add_fault({{"path", "/realtime/hub"}, {"status", 302}, {"body", ""}, {"headers", {{"Location", target}}}});
  start();
  ASSERT_TRUE(wait_for([&] { return count("/realtime/hub") >= 3; }));
  EXPECT_EQ(opened(), 0u);
}

// A hub (or a proxy) whose 2xx answer ends at once, with no stream, an
// empty one or one event, is a failure: the client backs off instead of
// asking again without a pause.
TEST_F(Session, AStreamThatEndsAtOnceBacksOff) {
  login();
  const struct {
    const char* what;
    json fault;
  } rows[] = {
      {"a body that is no stream", {{"status", 200}, {"json", {{"ok", true}}}}},
      {"an empty stream", {{"status", 200}, {"body", ""}, {"headers", {{"Content-Type", "text/event-stream"}}}}},
      {"a keep-alive, then the end",
       {{"status", 200}, {"body", ":\n\n"}, {"headers", {{"Content-Type", "text/event-stream"}}}}},
      {"one event, then the end",
       {{"status", 200},
        {"body", "event: JOB_UPDATE\ndata: {\"job_id\":70,\"seq\":9,\"user_id\":1001,\"status\":\"InRendering\"}\n\n"},
        {"headers", {{"Content-Type", "text/event-stream"}}}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    emu().control_ok("DELETE", "/requests");
    jitter = std::make_shared<CountingJitter>();
    json fault = r.fault;
    fault["path"] = "/realtime/hub";
    emu().add_fault(fault);
    auto t = fast_timings();
    t.backoff_first = 200ms;
    t.backoff_cap = 200ms;
    start(t);
    ASSERT_TRUE(wait_for([&] { return jitter->count() >= 3; }, 10s));
    client->stop_and_wait();
    client.reset();
    // One hub request per back-off, give or take the one in flight.
    EXPECT_LE(count("/realtime/hub"), jitter->count() + 1);
    emu().control_ok("DELETE", "/faults");
  }
}

// The farm numbers every account's events with one counter: with another
// account's event before each of this account's, the stream skips a number
// every time, and still no event costs a read of the log.
TEST_F(Session, PushedEventsCostNoReadOfTheirOwn) {
  login();
  publish({{"job_id", 50}, {"status", "JobStarted"}});  // the cursor starts above 0
  start_open_stream(fast_timings(), 600000);
  ASSERT_TRUE(wait_for([&] { return open_streams() == 1 && stored(50, "JobStarted"); }));
  const std::size_t reads = count("/jobs/updates") + count("/jobs/active");
  for (int i = 1; i <= 12; ++i) {
    publish({{"account_id", 4242}, {"job_id", 900 + i}, {"status", "InRendering"}});
    publish({{"job_id", 50}, {"status", i == 12 ? "Completed" : "InRendering"}, {"percent", i}});
  }
  ASSERT_TRUE(wait_for([&] { return stored(50, "Completed"); }));
  EXPECT_EQ(count("/jobs/updates") + count("/jobs/active"), reads);
  EXPECT_EQ(opened(), 1u);
}

// A lost last push with the stream left open: the log is read once the job
// went unheard for the quiet spell, with nothing else on the stream but
// keep-alives, and also while another job keeps the stream busy; the
// stream stays open.
TEST_F(Session, ALostLastPushIsSeenAfterTheQuietSpell) {
  login();
  publish({{"job_id", 52}, {"status", "JobStarted"}});
  auto t = fast_timings();
  t.quiet_reconcile = 1s;
  start_open_stream(t, 100);
  ASSERT_TRUE(wait_for([&] { return open_streams() == 1 && stored(52, "JobStarted"); }));
  publish({{"job_id", 52}, {"status", "InRendering"}, {"percent", 15}});
  ASSERT_TRUE(wait_for([&] { return stored(52, "InRendering"); }));
  publish({{"job_id", 52}, {"status", "Completed"}, {"push", false}});  // pushed to nobody
  EXPECT_TRUE(wait_for([&] { return stored(52, "Completed"); }, 15s));

  publish({{"job_id", 55}, {"status", "InRendering"}});
  ASSERT_TRUE(wait_for([&] { return stored(55, "InRendering"); }));
  publish({{"job_id", 55}, {"status", "Failed"}, {"push", false}});
  const auto end = std::chrono::steady_clock::now() + 15s;
  for (int i = 0; !stored(55, "Failed") && std::chrono::steady_clock::now() < end; ++i) {
    publish({{"job_id", 56}, {"status", "InRendering"}, {"percent", i}});  // heard all along
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(stored(55, "Failed"));
  EXPECT_EQ(opened(), 1u);
}

// A quiet stream reads the log at most once per quiet spell while a job
// runs, and not at all once none runs (the seldom read is hours away here).
TEST_F(Session, AQuietStreamReadsOncePerSpellWhileAJobRunsAndNotAfter) {
  login();
  publish({{"job_id", 54}, {"status", "InRendering"}});
  auto t = fast_timings();
  t.quiet_reconcile = 300ms;
  t.idle_reconcile = std::chrono::hours(5);
  start_open_stream(t, 50);
  ASSERT_TRUE(wait_for([&] { return open_streams() == 1 && stored(54, "InRendering"); }));
  ASSERT_TRUE(wait_for([&] { return count("/jobs/updates") >= 4; }, 20s));
  auto reads = emu().requests("/jobs/updates");
  for (std::size_t i = 1; i < reads.size(); ++i)
    EXPECT_GE(reads[i]["time_ms"].get<std::int64_t>() - reads[i - 1]["time_ms"].get<std::int64_t>(), 290);

  publish({{"job_id", 54}, {"status", "Completed"}});
  ASSERT_TRUE(wait_for([&] { return stored(54, "Completed"); }));
  auto keepalives = [&] {
    auto list = streams()["streams"];
    return list.size() == 1 ? list[0]["keepalives_sent"].get<std::uint64_t>() : 0;
  };
  // Any read owed from before the end has gone out by the next tick.
  const std::uint64_t tick = keepalives();
  ASSERT_TRUE(wait_for([&] { return keepalives() >= tick + 2; }));
  const std::size_t settled = count("/jobs/updates");
  // Twenty ticks, a second and more of silence: no read.
  ASSERT_TRUE(wait_for([&] { return keepalives() >= tick + 22; }));
  EXPECT_EQ(count("/jobs/updates"), settled);
  EXPECT_EQ(opened(), 1u);
}

// An event whose lines end in CR alone applies as soon as its last CR
// arrives, not at the next byte (here: no keep-alive for minutes).
TEST_F(Session, CrOnlyEventsApplyWithoutWaitingForTheNextByte) {
  login();
  auto t = fast_timings();
  t.idle = 30s;
  stream_options({{"keepalive_ms", 600000}, {"line_end", "cr"}});
  start(t);
  ASSERT_TRUE(wait_for([&] { return open_streams() == 1; }));
  publish({{"job_id", 60}, {"status", "InRendering"}});
  EXPECT_TRUE(wait_for([&] { return stored(60, "InRendering"); }, 5s));
  EXPECT_EQ(opened(), 1u);
}

// Started while signed out, the client is in its back-off when the user
// signs in: the live session starts then, not when the wait ends.
TEST_F(Session, ASignInStartsTheLiveSessionAtOnce) {
  auto t = fast_timings();
  t.polling_window = 0ms;
  t.backoff_first = 60s;
  t.backoff_cap = 60s;
  start(t);
  ASSERT_TRUE(wait_for([&] { return jitter->count() >= 1; }));
  login();
  EXPECT_TRUE(wait_for([&] { return open_streams() == 1; }, 5s));
}

// A short-lived hub token: each session is dropped at its refresh deadline
// and the next cycle starts at once with a new token.
TEST_F(Session, RefreshDeadlineStartsANewCycle) {
  login();
  emu().control_ok("PATCH", "/accounts/1001", {{"hub_ttl_secs", 2}});  // refresh after 1 s
  start();
  ASSERT_TRUE(wait_for([&] { return opened() >= 3; }));
  EXPECT_EQ(jitter->count(), 0u);
  EXPECT_GE(count("/realtime/mercure-token"), 3u);
}

// The refresh deadline is kept on the session's clock: stepped past it, the
// open session ends and the next cycle starts with a new token at once.
TEST_F(Session, SteppingTheClockPastTheRefreshDeadlineStartsANewCycle) {
  login();
  emu().control_ok("PATCH", "/accounts/1001", {{"hub_ttl_secs", 3600}});  // refresh after 48 minutes
  auto clock = std::make_shared<pmf::test::ManualClock>(util::unix_now_secs());
  start_open_stream(fast_timings(), 100, clock);
  ASSERT_TRUE(wait_for([&] { return open_streams() == 1; }));
  ASSERT_TRUE(clock->wait_for_sleepers(1));  // the watch
  const std::size_t tokens = count("/realtime/mercure-token");
  auto keepalives = [&] {
    auto list = streams()["streams"];
    return list.size() == 1 ? list[0]["keepalives_sent"].get<std::uint64_t>() : 0;
  };
  clock->advance(47min);
  const std::uint64_t tick = keepalives();
  ASSERT_TRUE(wait_for([&] { return keepalives() >= tick + 3; }));  // short of the deadline: the same stream
  EXPECT_EQ(opened(), 1u);
  clock->advance(2min);
  ASSERT_TRUE(wait_for([&] { return opened() == 2 && open_streams() == 1; }));
  EXPECT_EQ(count("/realtime/mercure-token"), tokens + 1);
  EXPECT_EQ(jitter->count(), 0u);
}

// A job this application created, with every push lost: armed from when
// it is first seen in the render queue, its end is read after the quiet
// spell, whether the farm's counter was 0 at sign-in (the cursor still unset
// until then) or past it.
TEST_F(Session, TheOwnJobsEndWithEveryPushLostIsReadAfterTheQuietSpell) {
  for (bool counter_past_zero : {false, true}) {
    SCOPED_TRACE(counter_past_zero ? "counter past 0" : "counter at 0");
    emu().reset();
    home_ctx();
    if (counter_past_zero) publish({{"job_id", 990}, {"status", "Completed"}});
    login();
    auto clock = settled_stream();
    own_job(910001);
    publish({{"job_id", 910001}, {"status", "JobStarted"}, {"push", false}});
    publish({{"job_id", 910001}, {"status", "Completed"}, {"push", false}});
    tick(*clock, 6s);  // the look for new jobs of this application
    tick(*clock, 61s);
    EXPECT_TRUE(wait_for([&] { return stored(910001, "Completed"); }, 15s));
    client->stop_and_wait();
    client.reset();
  }
}

// A job first heard from, here already ended, may come with others whose
// pushes were lost: the log is read a quiet spell later.
TEST_F(Session, AJobNewToThePictureBringsTheOnesLostBesideIt) {
  login();
  auto clock = settled_stream();
  publish({{"job_id", 61}, {"status", "JobStarted"}, {"push", false}});
  publish({{"job_id", 62}, {"status", "Completed"}});
  ASSERT_TRUE(wait_for([&] { return stored(62, "Completed"); }));
  tick(*clock, 61s);
  EXPECT_TRUE(wait_for([&] { return stored(61, "JobStarted"); }, 15s));
}

// A proxy that cuts the stream every 20 s: each new session keeps the hub
// token and, with no job running and the picture covered a moment ago,
// reads nothing before it listens.
TEST_F(Session, AStreamCutEveryTwentySecondsCostsNoTokenNorRead) {
  login();
  auto clock = settled_stream();
  const std::size_t tokens = count("/realtime/mercure-token");
  const std::size_t reads = count("/jobs/updates") + count("/jobs/active");
  for (std::uint64_t cut = 1; cut <= 5; ++cut) {
    clock->advance(20s);
    emu().control_ok("POST", "/realtime/close");
    ASSERT_TRUE(wait_for([&] { return opened() == cut + 1 && open_streams() == 1; }));
  }
  EXPECT_EQ(count("/realtime/mercure-token"), tokens);
  EXPECT_EQ(count("/jobs/updates") + count("/jobs/active"), reads);
  EXPECT_EQ(jitter->count(), 0u);
}

// A hub whose keep-alive is sparser than the silence limit: the limit grows
// until the keep-alives hold a stream open.
TEST_F(Session, TheSilenceLimitFollowsTheHubsKeepAlive) {
  login();
  auto t = fast_timings();
  t.idle = 400ms;
  t.idle_cap = 5s;
  stream_options({{"keepalive_ms", 1000}});
  start(t);
  auto held = [&] {
    const json list = streams()["streams"];
    for (const auto& s : list)
      if (s["keepalives_sent"].get<std::uint64_t>() >= 5) return true;
    return false;
  };
  EXPECT_TRUE(wait_for(held, 30s));
}

}  // namespace
}  // namespace pmf::realtime
