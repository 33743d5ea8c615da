// The pure parts: event parsing and encoding, the terminal rule, the hub
// token's decoding, the session's delays, the poll answer's reading.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/client.hpp"
#include "api/poll_body.hpp"
#include "realtime/hub_token.hpp"
#include "realtime/realtime_event.hpp"
#include "realtime/reconcile.hpp"
#include "realtime/session_timing.hpp"
#include "state/realtime_store.hpp"
#include "util/json_read.hpp"

namespace pmf::realtime {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The two ends of the 64-bit range, where the tables below expect out-of-range numbers to stop
// instead of wrapping.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// Unwraps the job alternative without throwing. A wrong kind is recorded as a failure that lets
// the test go on, and the default event returned in its place only adds mismatches to the
// comparisons after it.
LiveJobEvent job_of(const FarmEvent& e) {
  EXPECT_TRUE(std::holds_alternative<LiveJobEvent>(e));
  return std::holds_alternative<LiveJobEvent>(e) ? std::get<LiveJobEvent>(e) : LiveJobEvent{};
}

// Which kind the parser makes of a name and payload.
TEST(RealtimeEventParser, NamesFromTheStreamOrThePayload) {
  // The rows pin an order of precedence. An empty stream name or "message" in either case hands
  // the choice to the payload, where a text "type" comes first and "event" counts if "type" is not
  // text. An empty "type" is still text, so that row ends as unknown, while a payload with no name
  // at all is taken as a job. A specific stream name wins over the payload: RENDER_JOB_UPDATE with
  // type FORCE_LOGOUT stays a job, and becomes unknown, not a logout, once job_id and seq are
  // absent.
  struct Row {
    std::string name;
    json payload;
    std::size_t kind;  // FarmEvent index: 0 job, 1 logout, 2 space, 3 job output, 4 unknown
  } rows[] = {
      {"message", {{"type", "job_update"}, {"job_id", 5}, {"seq", 9}}, 0},
      {"message", {{"job_id", 5}, {"seq", 9}}, 0},
      {"", {{"job_id", 5}, {"seq", 9}}, 0},
      {" \t force_logout \u3000", json::array(), 1},
      {"FORCE_LOGOUT_CLIENT_APP", "not an object", 1},
      {"message", {{"type", ""}, {"job_id", 5}, {"seq", 9}}, 4},
      {"message", {{"type", 3}, {"event", "JOB_UPDATE"}, {"job_id", 5}, {"seq", 9}}, 0},
      {"message", {{"type", "MESSAGE"}, {"job_id", 5}, {"seq", 9}}, 4},
      {"MESSAGE", {{"event", " sync_pmf_space "}}, 2},
      {"Job_Update", {{"job_id", 5}, {"seq", 9}}, 0},
      {"JOB-UPDATE", {{"job_id", 5}, {"seq", 9}}, 4},
      {"JOB_UPDATES", {{"job_id", 5}, {"seq", 9}}, 4},
      {"REQUEST_SYNC_PMF_SPACE", nullptr, 2},
      {"SYNC_JOB_OUTPUT", {{"job_id", "77"}}, 3},
      {"REQUEST_SYNC_JOB_OUTPUT", json::object(), 4},
      {"RENDER_JOB_UPDATE", {{"type", "FORCE_LOGOUT"}, {"job_id", 1}, {"seq", 2}}, 0},
      {"RENDER_JOB_UPDATE", {{"type", "FORCE_LOGOUT"}}, 4},
      {"message", {{"seq", 9}}, 4},
      {"JOB_UPDATE", {{"job_id", 12}}, 4},
      {"whatever", {{"job_id", 5}, {"seq", 9}}, 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name + " " + r.payload.dump());
    FarmEvent e = parse_realtime_event(r.name, r.payload);
    EXPECT_EQ(e.index(), r.kind);
    // Job output needs a job_id, here sent as the text "77" and expected as a number. If the
    // parser made another kind, std::get throws and the test ends there.
    if (r.kind == 3) {
      EXPECT_EQ(std::get<farm::SyncJobOutput>(e).job_id, 77);
    }
  }
}

// Text and numbers follow different rules. Text is trimmed, Unicode spaces included, and must then
// be one optional sign and digits that fit 64 bits, so "9223372036854775808" is refused. A JSON
// number is instead cut toward zero and clamped: 12.9 gives 12, -12.9 gives -12 and 1e30 gives
// kMax. Booleans, null and arrays are no integers.
TEST(RealtimeEventParser, IntegerRuleAcrossJsonKinds) {
  struct Row {
    json value;
    std::optional<std::int64_t> seq;  // none: the event is unknown
  } rows[] = {
      {40, 40},
      {"40", 40},
      {" \u00a0 12 \n", 12},
      {"+3", 3},
      {"-3", -3},
      {"+-3", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"1.5", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {12.9, 12},
      {-12.9, -12},
      {1e30, kMax},
      {-1e30, kMin},
      {json::parse("18446744073709551615"), kMax},
      {json::parse("9223372036854775807"), kMax},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {json::array({1}), std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value.dump());
    // A job event cannot exist without a readable seq, so seq serves as the probe: a refused value
    // shows up as an unknown event, not as a seq of 0.
    FarmEvent e = parse_realtime_event(kRenderJobUpdate, {{"job_id", 1}, {"seq", r.value}});
    if (!r.seq) {
      EXPECT_TRUE(std::holds_alternative<farm::Unknown>(e));
    } else {
      EXPECT_EQ(job_of(e).seq, *r.seq);
    }
  }
}

// Only job_id and seq decide whether there is an event. The other members fall back one by one
// when absent or of the wrong type: numbers to 0, status to empty text, message to none. A bad
// optional member therefore does not cost the page the whole update.
TEST(RealtimeEventParser, TextsPercentAndDefaults) {
  LiveJobEvent e = job_of(parse_realtime_event(kRenderJobUpdate, {{"job_id", "12"},
                                                                  {"seq", "40"},
                                                                  {"percent", "42.5"},
                                                                  {"user_id", nullptr},
                                                                  {"status", 5},
                                                                  {"message", {{"a", 1}}}}));
  EXPECT_EQ(e.job_id, 12);
  EXPECT_EQ(e.seq, 40);
  EXPECT_EQ(e.percent, 42.5);
  EXPECT_EQ(e.user_id, 0);
  EXPECT_EQ(e.status, "");
  EXPECT_EQ(e.message, std::nullopt);
  EXPECT_EQ(e.frame, 0);
  EXPECT_EQ(e.total_frames, 0);
  EXPECT_EQ(e.ts, 0);

  // The complete form, under the other job name. Spaces around status survive here, although names
  // and numeric texts are trimmed before they are read.
  LiveJobEvent full = job_of(parse_realtime_event("JOB_UPDATE", {{"job_id", 3},
                                                                 {"seq", 4},
                                                                 {"user_id", 7},
                                                                 {"status", " InRendering "},
                                                                 {"frame", "4"},
                                                                 {"total_frames", 10},
                                                                 {"message", "rendering frame 4"},
                                                                 {"ts", 1700000000}}));
  EXPECT_EQ(full.status, " InRendering ");  // as sent
  EXPECT_EQ(full.message, "rendering frame 4");
  EXPECT_EQ(full.frame, 4);
  EXPECT_EQ(full.ts, 1700000000);

  // Percent is not held to 0..100, so 150 passes through. Text must be a decimal number from end
  // to end: ".5" and "5." count, but "42%", "1e" and "nan(1)" give 0. Infinity and NaN are
  // accepted by name in any of the spellings shown, and exponents out of range go to infinity or 0
  // instead of failing.
  struct Row {
    json percent;
    double expected;  // NaN: expect NaN
  } rows[] = {
      {150, 150},          {"42%", 0},
      {true, 0},           {"  7.25 ", 7.25},
      {".5", 0.5},         {"5.", 5},
      {"1e2", 100},        {"-2.5E-1", -0.25},
      {"+3", 3},           {"e5", 0},
      {"1e", 0},           {".", 0},
      {"inf", INFINITY},   {"-Infinity", -INFINITY},
      {"NaN", NAN},        {"nan(1)", 0},
      {"1e400", INFINITY}, {"1e-400", 0},
      {nullptr, 0},        {json::object(), 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.percent.dump());
    double p =
        job_of(parse_realtime_event(kRenderJobUpdate, {{"job_id", 1}, {"seq", 1}, {"percent", r.percent}})).percent;
    // NaN compares unequal even to itself, so EXPECT_EQ would fail on a correct result.
    if (std::isnan(r.expected)) {
      EXPECT_TRUE(std::isnan(p));
    } else
      EXPECT_EQ(p, r.expected);
  }
}

// The comparison is on the serialized text, because comparing parsed objects would not notice a
// change in member order. It also fixes that state is sent beside the raw status, that a whole
// percent keeps its ".0", and that a missing message is written as null, not left out.
TEST(RealtimeEventEncoding, MembersInTheirOrder) {
  LiveJobEvent e;
  e.job_id = -5;
  e.user_id = 7;
  e.status = "Completed";
  e.percent = 100;
  e.frame = 10;
  e.total_frames = 10;
  e.seq = 44;
  e.ts = 99;
  EXPECT_EQ(
      serialize_realtime_event(job_realtime_event(e, true)),
      R"({"kind":"job","backendJobId":-5,"userId":7,"status":"Completed","state":"completed","percent":100.0,"frame":10,)"
      R"("totalFrames":10,"message":null,"seq":44,"ts":99,"replayed":true})");
  // JSON has no NaN, so a percent that the parser accepted as NaN must leave as null for the line
  // to stay parseable.
  e.percent = std::numeric_limits<double>::quiet_NaN();
  e.message = "done";
  EXPECT_EQ(json::parse(serialize_realtime_event(job_realtime_event(e, false)))["percent"], nullptr);
  EXPECT_EQ(realtime_event_json(job_realtime_event(e, false))["message"], "done");
  EXPECT_EQ(serialize_realtime_event({RealtimeEvent::ForceLogout{LogoutReason::server}}),
            R"({"kind":"forceLogout","reason":"server"})");
  EXPECT_EQ(serialize_realtime_event({RealtimeEvent::ForceLogout{LogoutReason::expired}}),
            R"({"kind":"forceLogout","reason":"expired"})");
  EXPECT_EQ(serialize_realtime_event({RealtimeEvent::SyncSpace{}}), R"({"kind":"syncSpace"})");
  EXPECT_EQ(serialize_realtime_event({RealtimeEvent::SyncJobOutput{77}}),
            R"({"kind":"syncJobOutput","backendJobId":77})");

  // A stored row becomes the same kind of event as a live one. Its seq, 12, is kept, its last
  // value, 500, becomes ts, and the conversion itself marks the event as replayed.
  state::LiveJobEvent row{3, 7, "InRendering", 40, 4, 10, std::nullopt, 12, 500};
  RealtimeEvent replay = replayed_row_event(row);
  const auto& j = std::get<RealtimeEvent::Job>(replay.value);
  EXPECT_TRUE(j.replayed);
  EXPECT_EQ(j.event.seq, 12);
  EXPECT_EQ(j.event.ts, 500);
}

// The farm's status text as its state, parsed once when the text arrives.
TEST(JobStatusText, OneStatePerText) {
  using enum state::JobState;
  // Words are found inside longer texts and in any case, so the order of the checks matters.
  // Failure has to be tested before completion: "JobCompletedNoOutput" and "Incomplete" both
  // contain "complete" yet mean failed. Likewise "JobRenderFinished" is completed although it
  // contains "Render". Text with no known word, blank text included, is unknown.
  const std::pair<std::string, state::JobState> rows[] = {
      {"JobFailed", failed},
      {" JobFailed\u00a0", failed},
      {"JobCompletedNoOutput", failed},
      {"FAILED", failed},
      {"TerrorX", failed},
      {"Incomplete", failed},
      {"JobCompleted", completed},
      {"Completed", completed},
      {"JobRenderFinished", completed},
      {"finished", completed},
      {"DONE", completed},
      {"canceled", cancelled},
      {"Cancelled", cancelled},
      {"UserDeleted", deleted},
      {"deleted", deleted},
      {"InRendering", rendering},
      {"JobStarted", rendering},
      {"running", rendering},
      {"Queued", queued},
      {"pending", queued},
      {"JobPaused", paused},
      {"", unknown},
      {"Mystery", unknown},
      {"  ", unknown},
  };
  for (const auto& [text, want] : rows) {
    // Assigning the text does the parsing. The original text stays beside the state, with its
    // surrounding spaces, so both are checked.
    state::JobStatus s = text;
    EXPECT_EQ(s.state, want) << "\"" << text << "\"";
    EXPECT_EQ(s.text, text);
  }
  EXPECT_EQ(state::job_state_text(unknown), "unknown");
  EXPECT_EQ(state::job_state_text(cancelled), "cancelled");
}

// A token may come as an object or as an array in the order token, hub URL, topic, exp. Both
// hub_url and hubUrl are accepted, but together they count as a duplicate. Unknown members are
// ignored in an object, while a fifth array element is an error. A missing exp becomes 0; one that
// is present must be an integer, so null, 1.5 and "5" are refused, which is stricter than the rule
// for events.
TEST(HubToken, DecodingShapes) {
  struct Row {
    json payload;
    std::optional<MercureToken> token;  // none: decoding fails
    // A part of the expected message, not the whole of it, so the wording around it may change.
    const char* error = "";
  } rows[] = {
      {{{"token", "t"}, {"hub_url", "https://h/hub"}, {"topic", "/u/1"}, {"exp", 99}},
       MercureToken{"t", "https://h/hub", "/u/1", 99}},
      {{{"token", "t"}, {"hubUrl", "https://h/hub"}, {"topic", "/u/1"}, {"extra", 1}},
       MercureToken{"t", "https://h/hub", "/u/1", 0}},
      {json::array({"t", "https://h/hub", "/u/1"}), MercureToken{"t", "https://h/hub", "/u/1", 0}},
      {json::array({"t", "https://h/hub", "/u/1", 5}), MercureToken{"t", "https://h/hub", "/u/1", 5}},
      {json::array({"t", "https://h/hub", "/u/1", 5, 6}), std::nullopt, "invalid length"},
      {json::array({"t", "https://h/hub"}), std::nullopt, "missing field `topic`"},
      {{{"token", "t"}, {"hub_url", "https://h/hub"}}, std::nullopt, "missing field `topic`"},
      {{{"token", "t"}, {"hub_url", "a"}, {"hubUrl", "b"}, {"topic", "x"}}, std::nullopt, "duplicate field `hub_url`"},
      {{{"token", "t"}, {"hub_url", "a"}, {"topic", "x"}, {"exp", 1.5}}, std::nullopt, "exp"},
      {{{"token", "t"}, {"hub_url", "a"}, {"topic", "x"}, {"exp", "5"}}, std::nullopt, "exp"},
      {{{"token", "t"}, {"hub_url", "a"}, {"topic", "x"}, {"exp", nullptr}}, std::nullopt, "exp"},
      {{{"token", 5}, {"hub_url", "a"}, {"topic", "x"}}, std::nullopt, "token"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.payload.dump());
    if (r.token) {
      EXPECT_EQ(decode_mercure_token(r.payload), *r.token);
      continue;
    }
    // ADD_FAILURE records the failure without throwing, so the catch below does not mistake it for
    // a decoding error.
    try {
      decode_mercure_token(r.payload);
      ADD_FAILURE() << "decoded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(r.error), std::string::npos) << e.what();
    }
  }
  // Repeated members inside the answer's text are refused too.
  EXPECT_ANY_THROW(
      decode_mercure_token(pmf::util::parse_json_strict(R"({"token":"a","token":"b","hub_url":"u","topic":"t"})")));

  // The topic is percent-encoded, slashes included; left raw, its "?" and any "&" would blur into
  // the URL's own query. The separator is "?" for a plain hub URL and "&" for one that already has
  // a query. The token's text is not part of the URL.
  MercureToken t{"secret", "https://h/.well-known/mercure", "/users/7/jobs?live", 0};
  EXPECT_EQ(hub_stream_url(t), "https://h/.well-known/mercure?topic=%2Fusers%2F7%2Fjobs%3Flive");
  t.hub_url = "https://h/hub?v=1";
  EXPECT_EQ(hub_stream_url(t), "https://h/hub?v=1&topic=%2Fusers%2F7%2Fjobs%3Flive");
  EXPECT_TRUE(is_https_url("HTTPS://h/hub"));
  for (const char* u : {"http://h/hub", "https://", "ftp://h", "//h/hub", "https:/h"})
    EXPECT_FALSE(is_https_url(u)) << u;
}

// Pins the defaults, which the timing tests below also use for their worked numbers.
TEST(SessionTiming, ProductionValues) {
  RealtimeTimings t;
  EXPECT_EQ(t.idle, 28s);
  EXPECT_EQ(t.failure_window, 30s);
  EXPECT_EQ(t.failures_before_polling, 3u);
  EXPECT_EQ(t.polling_window, 30s);
  EXPECT_EQ(t.busy_poll_sleep, 5s);
  EXPECT_EQ(t.idle_poll_sleep, 30s);
  EXPECT_EQ(t.backoff_first, 1s);
  EXPECT_EQ(t.backoff_cap, 60s);
  EXPECT_EQ(t.default_token_life, 720s);
  EXPECT_EQ(t.refresh_factor, 0.8);
  EXPECT_EQ(t.request_limit, 30s);
}

// The delay is the remaining life times 0.8, cut to whole seconds and at least 1 s: 1000 s gives
// 800 s, and 1 s gives 0.8 s, which is raised to 1 s so that refreshing cannot spin. An expiry of
// 0, now or in the past gives the default life of 720 s as it stands, not scaled to 576 s.
TEST(SessionTiming, RefreshDelays) {
  RealtimeTimings t;
  const std::int64_t now = 1'700'000'000;
  EXPECT_EQ(refresh_delay(t, now + 1000, now), 800s);
  EXPECT_EQ(refresh_delay(t, now + 1, now), 1s);
  EXPECT_EQ(refresh_delay(t, now + 2, now), 1s);  // 1.6 s truncated
  EXPECT_EQ(refresh_delay(t, 0, now), 720s);
  EXPECT_EQ(refresh_delay(t, now, now), 720s);
  EXPECT_EQ(refresh_delay(t, now - 5, now), 720s);
  EXPECT_GT(refresh_delay(t, kMax, kMin).count(), 1'000'000'000'000);  // saturates, never wraps
}

TEST(SessionTiming, BackoffBasesAndJitter) {
  RealtimeTimings t;
  // The base doubles with each attempt until the cap: attempt 5 gives 32 s, and attempt 6 would
  // give 64 s but stops at 60 s. The largest attempt number is tried as well, since a plain shift
  // by that much would be undefined.
  const std::int64_t expected[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (std::uint32_t a = 0; a < 8; ++a) EXPECT_EQ(backoff_base(t, a), std::chrono::seconds(expected[a])) << a;
  EXPECT_EQ(backoff_base(t, UINT32_MAX), 60s);

  EXPECT_EQ(jitter_from(0ms, 12345), 0ms);
  EXPECT_EQ(jitter_from(1000ms, std::nullopt), 1000ms);  // random source failed
  // The draw is reduced modulo the limit in milliseconds plus one, which makes the limit itself
  // reachable: 1000 % 1001 is 1000, and 1001 % 1001 is 0.
  EXPECT_EQ(jitter_from(1000ms, 1000), 1000ms);
  EXPECT_EQ(jitter_from(1000ms, 1001), 0ms);
  EXPECT_EQ(jitter_from(1000ms, UINT64_MAX), std::chrono::milliseconds(UINT64_MAX % 1001));
  // Real draws cannot be predicted, so only their range is checked, both ends included.
  OsJitter os;
  for (int i = 0; i < 200; ++i) {
    auto d = os.jittered_delay(2000ms);
    EXPECT_GE(d, 0ms);
    EXPECT_LE(d, 2000ms);
  }
  EXPECT_EQ(os.jittered_delay(0ms), 0ms);
}

TEST(SessionTiming, ThirdFailureWithinTheWindowPolls) {
  RealtimeTimings t;
  FailureWindow w;
  MonoTime t0{};
  EXPECT_FALSE(w.note_failure(t, t0));
  EXPECT_FALSE(w.note_failure(t, t0 + 10s));
  EXPECT_TRUE(w.note_failure(t, t0 + 30s));  // the first is exactly 30 s old: it stays
  // At 32 s the two earlier failures are 32 s and 31 s old, both past the 30 s window. They are
  // dropped before counting, which leaves a size of 1.
  FailureWindow quiet;
  quiet.note_failure(t, t0);
  quiet.note_failure(t, t0 + 1s);
  EXPECT_FALSE(quiet.note_failure(t, t0 + 32s));  // after 31 quiet seconds it counts alone
  EXPECT_EQ(quiet.size(), 1u);
}

// Lists are looked for under "data" or at the top level, and "jobs" stands in when "events" is
// absent. An "events" that is no list still blocks "jobs" and yields nothing.
TEST(PollBody, ListsAndLastSeq) {
  struct Row {
    json answer;
    std::size_t events;
    std::int64_t last_seq;
  } rows[] = {
      {{{"data", {{"events", {{{"seq", 1}}, {{"seq", 2}}}}, {"last_seq", 7}}}}, 2, 7},
      {{{"events", {{{"seq", 1}}}}, {"last_seq", 7}}, 1, 7},
      {{{"data", {{"events", "nope"}, {"jobs", {{{"seq", 1}}}}}}}, 0, 4},
      {{{"data", {{"jobs", {{{"seq", 1}}}}, {"last_seq", "9"}}}}, 1, 4},
      {{{"data", {{"events", json::array()}, {"last_seq", 1.5}}}}, 0, 4},
      {{{"data", {{"last_seq", json::parse("18446744073709551615")}}}}, 0, 4},
      {{{"data", nullptr}}, 0, 4},
      {json::array({1, 2}), 0, 4},
      {{{"data", {{"last_seq", -3}}}}, 0, -3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.answer.dump());
    // The 4 is the position already reached, and it is kept when the answer has no usable
    // last_seq. Text, fractions and values above the signed range are not converted here, so "9"
    // leaves 4, while a negative integer such as -3 is taken as sent.
    api::PollBody b = api::parse_poll_body(r.answer, 4);
    EXPECT_EQ(b.events.size(), r.events);
    EXPECT_EQ(b.last_seq, r.last_seq);
  }
}

// The prefix must match exactly, case included, and the rest must be a signed integer with no
// spaces, unlike the event fields, which are trimmed. The lowest value is worth its own check: its
// magnitude does not fit a positive 64-bit integer, so reading digits first and negating later
// would lose it.
TEST(AccountKeys, SubjectUserIds) {
  EXPECT_EQ(api::parse_sub_user_id("sub:1001"), 1001);
  EXPECT_EQ(api::parse_sub_user_id("sub:+7"), 7);
  EXPECT_EQ(api::parse_sub_user_id("sub:-9223372036854775808"), kMin);
  for (const char* k : {"sub:", "sub:+-1", "sub:12a", "sub:9223372036854775808", "tok:abc", "SUB:1", "sub: 1"})
    EXPECT_EQ(api::parse_sub_user_id(k), std::nullopt) << k;
}

// A tag is kept byte for byte or dropped whole; it is not cleaned up, since an altered tag would
// no longer match the server's. Tab is allowed, while other control bytes, DEL and bytes outside
// ASCII rule the tag out.
TEST(Etag, OnlyPrintableTextIsSentBack) {
  EXPECT_EQ(usable_etag("\"abc-1\""), "\"abc-1\"");
  EXPECT_EQ(usable_etag("W/\"a\tb\""), "W/\"a\tb\"");
  EXPECT_EQ(usable_etag(std::nullopt), std::nullopt);
  EXPECT_EQ(usable_etag("\"a\x01\""), std::nullopt);
  EXPECT_EQ(usable_etag("\"\xC3\xA9\""), std::nullopt);
  EXPECT_EQ(usable_etag("\"a\x7F\""), std::nullopt);
}

}  // namespace
}  // namespace pmf::realtime
