// The job detail family against the farm: the id rule, the data envelope,
// the error mapping, the time limit, the board posts and the chat query.
#include "render/job_cmd.hpp"

#include "command/command_args.hpp"
#include "render_fixture.hpp"

namespace pmf::test {
namespace {

using Call = std::function<util::Json(context::AppContext&, std::int64_t)>;

// Calls the job detail, board and chat commands against the emulated farm and checks both sides:
// the request that goes out, and the value or mapped error that comes back. The table of these
// entries lets one loop apply the id rule to all the job commands, while the envelope and error
// mapping are tested through a single read. Faults are set on a path before the call that should
// meet them, and logged requests are cleared between cases so that counts start from zero. The
// decoding of board posts has a table of its own that needs no farm.
struct Member {
  const char* name;
  const char* suffix;  // of the farm path
  Call call;
};

// Built once, on first use. The reads fit `Call` as they are; the three posts need a lambda that
// supplies a fixed valid body, so that the id is the sole thing that can be refused.
const std::vector<Member>& members() {
  static const std::vector<Member> all = {
      {"render_job_one", "", render::render_job_one},
      {"job_failure_reason", "/failure-reason", render::job_failure_reason},
      {"job_analysis_result", "/analysis-result", render::job_analysis_result},
      {"job_plaintext_log", "/plaintext-log", render::job_plaintext_log},
      {"job_qc_report", "/qc-report", render::job_qc_report},
      {"job_board", "/board", render::job_board},
      {"job_board_say", "/board/say",
       [](context::AppContext& c, std::int64_t id) {
         return render::job_board_say(c, id, {"hello", std::nullopt});
       }},
      {"job_board_answer", "/board/answer",
       [](context::AppContext& c, std::int64_t id) {
         return render::job_board_answer(c, id, {"t-1", "keep"});
       }},
      {"job_board_flag", "/board/flag",
       [](context::AppContext& c, std::int64_t id) {
         return render::job_board_flag(c, id, {"m-1", "spam"});
       }},
  };
  return all;
}

class RenderJobCmd : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    sign_in(*ctx);
  }
  // Queues one prepared answer for an exact path, written without the /api/v2 part. `count` is
  // forced to 1, so the next request to that path gets the farm's normal answer again.
  static int answer_with(const std::string& path, json fault) {
    fault["path"] = path;
    fault["count"] = 1;
    return farm().add_fault(fault);
  }
  // Counts what was sent under the render routes, so sign-in traffic does not disturb the check
  // for zero.
  static std::size_t job_requests() { return requests_under("/api/v2/render/").size(); }
};

TEST_F(RenderJobCmd, IdsOutsideTheRangeSendNothing) {
  for (const auto& m : members()) {
    SCOPED_TRACE(m.name);
    // Zero, a negative id, and 10^18, the first value above the accepted range.
    for (std::int64_t id : {std::int64_t{0}, std::int64_t{-7}, std::int64_t{1000000000000000000}}) {
      auto e = error_of([&] { m.call(*ctx, id); });
      EXPECT_EQ(e.code, pmf::command::Code::job_not_found);
      EXPECT_EQ(e.message, "job id " + std::to_string(id));
    }
    // The refusal has to come before any request, since the farm's own 404 would give the same
    // code.
    EXPECT_EQ(job_requests(), 0u);
    // The largest id is asked for; the farm does not know it.
    auto e = error_of([&] { m.call(*ctx, 999999999999999999); });
    EXPECT_EQ(e.code, pmf::command::Code::job_not_found);
    EXPECT_EQ(e.message, "HTTP 404: common.requested-resource-not-found");
    auto sent = requests_under("/api/v2/render/");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["path"], std::string("/api/v2/render/999999999999999999") + m.suffix);
    // Empties the request log, or the next command's check for zero requests would count this one.
    farm().control_ok("DELETE", "/requests");
  }
}

TEST_F(RenderJobCmd, DataEnvelopeAndFarmErrors) {
  // `result` holds the dumped answer; without it the call must throw. The values false, "" and []
  // count as real data, and just a null or missing `data` breaks the envelope.
  struct Case {
    const char* name;
    json fault;
    std::optional<std::string> result;  // dump of the answer
    // For api.bad-response this is the tail of the message; the check below puts the status and
    // path in front of it.
    std::string code, message;
    std::optional<std::uint64_t> retry = std::nullopt;
  };
  const std::string none = "answered without a data envelope";
  std::vector<Case> cases = {
      {"data null", {{"status", 200}, {"json", {{"data", nullptr}}}}, std::nullopt, "api.bad-response", none},
      {"data missing", {{"status", 200}, {"json", {{"id", 1}}}}, std::nullopt, "api.bad-response", none},
      {"not JSON", {{"status", 200}, {"body", "<html>"}}, std::nullopt, "api.bad-response", none},
      {"an array", {{"status", 200}, {"json", json::array({1})}}, std::nullopt, "api.bad-response", none},
      {"data false", {{"status", 200}, {"json", {{"data", false}}}}, "false", "", ""},
      {"data empty text", {{"status", 200}, {"json", {{"data", ""}}}}, "\"\"", "", ""},
      {"data empty array", {{"status", 200}, {"json", {{"data", json::array()}}}}, "[]", "", ""},
      {"keys re-sorted",
       {{"status", 200}, {"body", R"({"data":{"b":1,"a":{"d":0,"c":1}}})"}, {"content_type", "application/json"}},
       R"({"a":{"c":1,"d":0},"b":1})",
       "",
       ""},
      {"404, empty body", {{"status", 404}, {"body", ""}}, std::nullopt, "job.not-found", "HTTP 404: "},
      {"farm's own code",
       {{"status", 409}, {"json", {{"error_code", "render.job-not-found"}, {"message", "gone"}}}},
       std::nullopt,
       "job.not-found",
       "HTTP 409: gone"},
      {"401 twice",
       {{"status", 401}, {"json", {{"message", "no"}}}, {"count", 2}},
       std::nullopt,
       "auth.expired",
       "HTTP 401: no"},
      {"throttled",
       {{"status", 429}, {"json", {{"message", "slow"}}}, {"retry_after", "+7"}},
       std::nullopt,
       "auth.throttled",
       "HTTP 429: slow",
       7},
      {"server", {{"status", 502}, {"json", {{"message", "gw"}}}}, std::nullopt, "api.server-error", "HTTP 502: gw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json f = c.fault;
    // One answer is enough except for the 401 case, which brings its own count of 2: the call
    // refreshes its token and tries again, and the repeat must fail too.
    if (!f.contains("count")) f["count"] = 1;
    f["path"] = "/render/42/qc-report";
    farm().add_fault(f);
    try {
      util::Json got = render::job_qc_report(*ctx, 42);
      // If a case expects a failure but the call returns, `result` is empty and this comparison
      // fails, so no separate check is needed for a missing throw.
      EXPECT_EQ(c.result, got.dump());
    } catch (const command::CmdError& e) {
      EXPECT_FALSE(c.result) << e.code;
      EXPECT_EQ(pmf::command::code_text(e.code), c.code);
      // Spelled out for qc-report: "HTTP 200: /render/42/qc-report answered without a data
      // envelope".
      EXPECT_EQ(e.message, e.code == pmf::command::Code::api_bad_response
                               ? "HTTP 200: /render/42/qc-report " + c.message
                               : c.message);
      // A Retry-After of "+7" is read as 7; the other cases expect no value.
      EXPECT_EQ(e.retry_after_secs, c.retry);
    }
    // Removes whatever the case did not use up, so that it cannot answer the next one.
    farm().control_ok("DELETE", "/faults");
  }
}

// The job's read carries its status's state beside the farm's text; an
// answer without a status text gets none.
TEST_F(RenderJobCmd, TheJobsReadCarriesItsState) {
  // Farm answer and expected state: a known status is translated, an unknown text becomes
  // "unknown", and a status that is no text gives no state.
  const std::pair<json, json> rows[] = {
      {{{"id", 42}, {"job_status", "UserDeleted"}}, "deleted"},
      {{{"id", 42}, {"job_status", "Mystery"}}, "unknown"},
      {{{"id", 42}, {"job_status", 3}}, nullptr},
  };
  for (const auto& [answer, state] : rows) {
    SCOPED_TRACE(answer.dump());
    answer_with("/render/42", {{"status", 200}, {"json", {{"data", answer}}}});
    util::Json got = render::render_job_one(*ctx, 42);
    EXPECT_EQ(got["job_status"], answer["job_status"]);
    // A missing `job_state` is read as null here, which is how the third row expresses that the
    // field was not added.
    EXPECT_EQ(got.contains("job_state") ? got["job_state"] : json(nullptr), state);
  }
}

// Only the analysis read turns the farm's "not found" into "no analysis",
// without Retry-After.
TEST_F(RenderJobCmd, AnalysisNoneOnlyForTheAnalysisRead) {
  // Status and error code disagree on purpose: a 429 that carries a not-found code. The code wins
  // over the status in all three reads below.
  json throttled = {{"status", 429},
                    {"json", {{"error_code", "common.requested-resource-not-found"}, {"message", "none yet"}}},
                    {"retry_after", 9}};
  answer_with("/render/900001/analysis-result", throttled);
  auto e = error_of([&] { render::job_analysis_result(*ctx, 900001); });
  EXPECT_EQ(e.code, pmf::command::Code::analysis_none);
  EXPECT_EQ(e.message, "HTTP 429: none yet");
  // "No analysis" is an answer, not a throttle, so the 9 seconds from the header are dropped. The
  // log read below gets the same fault and keeps them.
  EXPECT_EQ(e.retry_after_secs, std::nullopt);
  answer_with("/render/900001/plaintext-log", throttled);
  e = error_of([&] { render::job_plaintext_log(*ctx, 900001); });
  EXPECT_EQ(e.code, pmf::command::Code::common_requested_resource_not_found);
  EXPECT_EQ(e.retry_after_secs, 9u);
  answer_with("/render/900001/board", throttled);
  EXPECT_EQ(error_of([&] { render::job_board(*ctx, 900001); }).code,
            pmf::command::Code::common_requested_resource_not_found);
  // The prepared answer was used up by the first read, so this one reaches the farm's own analysis
  // and returns it.
  EXPECT_TRUE(render::job_analysis_result(*ctx, 900001).is_object());
}

TEST_F(RenderJobCmd, SlowFarmIsUnreachableAfterTheLimit) {
  // One second against a 4000 ms delay, so the limit ends the call long before the answer arrives.
  registries().limits.farm_call = 1s;
  answer_with("/render/900001", {{"delay_ms", 4000}});
  auto e = error_of([&] { render::render_job_one(*ctx, 900001); });
  EXPECT_EQ(e.code, pmf::command::Code::net_unreachable);
  EXPECT_EQ(e.message, "Could not reach Plover Mantic Farm. Check the internet connection and try again.");
}

// The limit bounds the whole call, the token refresh after a 401 included;
// the refresh itself goes on and serves the next call.
TEST_F(RenderJobCmd, TheLimitCoversTheTokenRefresh) {
  registries().limits.farm_call = 1s;
  // With the access token expired, the read gets a 401 first and has to refresh, which puts the
  // slow refresh inside the limited call.
  farm().control_ok("POST", "/tokens/expire", {{"account_id", kDemoId}, {"kind", "access"}});
  answer_with("/auth/refresh", {{"delay_ms", 4000}});
  const auto started = std::chrono::steady_clock::now();
  auto e = error_of([&] { render::render_job_one(*ctx, 900001); });
  EXPECT_EQ(e.code, pmf::command::Code::net_unreachable);
  // The bound lies between the 1 s limit and the 4 s refresh: a call that waited for the refresh
  // to finish would take longer than 3.5 s and fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms);
  // The refresh may still be running for some seconds, so the next call needs a limit long enough
  // to wait for it.
  registries().limits.farm_call = 30s;
  EXPECT_TRUE(render::render_job_one(*ctx, 900001).is_object());
}

TEST_F(RenderJobCmd, BoardPostsGoOutInTheFarmsOrderAndShowOnTheBoard) {
  // The body may come as an array, read by position, or as an object. The single element here
  // becomes `text`.
  util::Json said =
      render::job_board_say(*ctx, 900001, render::decode_board_say_req(util::Json::parse(R"(["hello"])")));
  EXPECT_EQ(said["item"]["text"], "hello");
  render::job_board_say(*ctx, 900001, render::decode_board_say_req(util::Json::parse(R"({"chip_value":"thanks"})")));
  render::job_board_answer(
      *ctx, 900001, render::decode_board_answer_req(util::Json::parse(R"({"thread_id":"t-1","answer_key":"keep"})")));
  render::job_board_flag(*ctx, 900001,
                         render::decode_board_flag_req(util::Json::parse(R"({"kind":"spam","ref":"m-1"})")));
  // Compared as raw text, so the order of the fields counts: answer_key goes before thread_id, and
  // ref before kind, although the flag was given with kind first.
  std::vector<std::string> bodies;
  for (const auto& r : requests_under("/api/v2/render/900001/board/")) bodies.push_back(r["body"]);
  EXPECT_EQ(bodies,
            (std::vector<std::string>{R"({"text":"hello"})", R"({"chip_value":"thanks"})",
                                      R"({"answer_key":"keep","thread_id":"t-1"})", R"({"ref":"m-1","kind":"spam"})"}));
  // Reads the board back to show that the posts took effect, not merely that they were accepted.
  util::Json board = render::job_board(*ctx, 900001);
  EXPECT_EQ(board["threads"][0]["answered"], "keep");
  EXPECT_EQ(board["items"][0]["flagged"], "spam");
  EXPECT_EQ(board["items"].back()["chip_value"], "thanks");

  // The envelope rule holds for posts too: a 200 with null data is an error, not a silent success.
  answer_with("/render/42/board/say", {{"status", 200}, {"json", {{"data", nullptr}}}});
  auto e = error_of([&] { render::job_board_say(*ctx, 42, {"x", std::nullopt}); });
  EXPECT_EQ(e.message, "HTTP 200: /render/42/board/say answered without a data envelope");
}

// Decodes a page argument and writes it back out as the farm body, without a farm or a signed-in
// account. Unknown fields, wrong types and missing fields are refused; empty strings pass through
// unchanged.
TEST(RenderBoardBodies, AcceptAndRefuseTable) {
  // A say body takes exactly one of two forms, text or chip_value. When neither fits, this one
  // sentence is the whole reason, whatever was wrong with the input.
  const std::string untagged = "data did not match any variant of untagged enum BoardSayReq";
  struct Case {
    const char* kind;
    const char* value;
    // An empty `wire` marks a refusal. It cannot be mistaken for an accepted body, since even the
    // smallest of those is a JSON object.
    std::string wire;  // what goes to the farm; empty: refused
    std::string reason_part = "";
  };
  std::vector<Case> cases = {
      {"say", R"({"text":"hi"})", R"({"text":"hi"})"},
      {"say", R"(["hi"])", R"({"text":"hi"})"},
      {"say", R"({"text":""})", R"({"text":""})"},
      {"say", R"({"chip_value":"c1"})", R"({"chip_value":"c1"})"},
      {"say", R"({"text":"a","chip_value":"c"})", "", untagged},
      {"say", R"({"text":"a","x":1})", "", untagged},
      {"say", R"({})", "", untagged},
      {"say", R"({"text":5})", "", untagged},
      {"say", R"({"text":null})", "", untagged},
      {"say", R"("hi")", "", untagged},
      {"say", R"(["a","b"])", "", untagged},
      {"answer", R"({"thread_id":"t","answer_key":"k"})", R"({"answer_key":"k","thread_id":"t"})"},
      {"answer", R"(["t","k"])", R"({"answer_key":"k","thread_id":"t"})"},
      {"answer", R"({"thread_id":"","answer_key":""})", R"({"answer_key":"","thread_id":""})"},
      {"answer", R"({"thread_id":"t"})", "", "missing field `answer_key`"},
      {"answer", R"({"thread_id":1,"answer_key":"k"})", "", "invalid type: integer 1, expected a string"},
      {"answer", R"({"thread_id":"t","answer_key":"k","x":0})", "",
       "unknown field `x`, expected `thread_id` or `answer_key`"},
      {"answer", R"(["t"])", "", "missing field `answer_key`"},
      {"answer", R"(["t","k","z"])", "", "invalid length 3"},
      {"flag", R"({"kind":"spam","ref":"r1"})", R"({"ref":"r1","kind":"spam"})"},
      {"flag", R"(["r1","spam"])", R"({"ref":"r1","kind":"spam"})"},
      {"flag", R"({"ref":"r1"})", "", "missing field `kind`"},
      {"flag", R"({"ref":"r1","kind":"spam","note":"x"})", "", "unknown field `note`, expected `ref` or `kind`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.value);
    util::Json v = util::Json::parse(c.value);
    try {
      std::string wire = std::string(c.kind) == "say" ? api::write_board_say_req(render::decode_board_say_req(v)).dump()
                         : std::string(c.kind) == "answer"
                             ? api::write_board_answer_req(render::decode_board_answer_req(v)).dump()
                             : api::write_board_flag_req(render::decode_board_flag_req(v)).dump();
      // Also catches input that should have been refused: its `wire` is empty, so any body
      // produced here differs from it.
      EXPECT_EQ(wire, c.wire);
    } catch (const command::ArgumentRefused& e) {
      EXPECT_TRUE(c.wire.empty()) << e.what();
      // Answer and flag reasons are matched in part, so the decoder may put more words around
      // them. Say refusals are compared in full just below.
      EXPECT_NE(std::string(e.what()).find(c.reason_part), std::string::npos) << e.what();
      if (std::string(c.kind) == "say") {
        EXPECT_EQ(e.what(), untagged);
      }
    }
  }
}

TEST_F(RenderJobCmd, ChatQueryOrderAndPaging) {
  // `query` is the exact text expected after the question mark: state before page, with absent
  // values left out.
  struct Case {
    std::optional<std::string> state;
    std::optional<std::uint32_t> page;
    std::string query;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, 2u, "page=2"},
      {"open", 2u, "state=open&page=2"},
      {"&page=9", std::nullopt, "state=%26page%3D9"},
  };
  for (const auto& c : cases) {
    // Clears the log so that the check for one request sees this case alone.
    farm().control_ok("DELETE", "/requests");
    render::chat_dialogues(*ctx, c.state, c.page);
    auto sent = requests_under("/api/v2/chat/dialogues");
    ASSERT_EQ(sent.size(), 1u);
    // The state is percent-encoded, so "&page=9" arrives as state=%26page%3D9 and cannot add a
    // page parameter of its own.
    EXPECT_EQ(sent[0]["query"], c.query);
  }
  util::Json open = render::chat_dialogues(*ctx, std::string("open"), std::nullopt);
  EXPECT_EQ(open["total"], 2);
  util::Json second = render::chat_dialogues(*ctx, std::nullopt, 2u);
  EXPECT_EQ(second["current_page"], 2);
  EXPECT_EQ(second["data"].size(), 2u);
  // The farm takes the encoded text as one state name; no dialogue has it, so the list is empty
  // instead of being page 9.
  EXPECT_TRUE(render::chat_dialogues(*ctx, std::string("&page=9"), std::nullopt)["data"].empty());
}

}  // namespace
}  // namespace pmf::test
