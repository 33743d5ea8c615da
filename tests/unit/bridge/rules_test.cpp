// The bridge's pure rules: ids, the guard, bodies, the file reader, the
// registry and the join of overlapping posts.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "bridge/body.hpp"
#include "bridge/guard.hpp"
#include "bridge/idempotency.hpp"
#include "bridge/ids.hpp"
#include "bridge/json_file.hpp"
#include "bridge/registry.hpp"
#include "bridge/router.hpp"
#include "bridge/wire_states.hpp"
#include "bridge_fixture.hpp"
#include "config/siphash.hpp"

namespace pmf::bridge {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

TEST(JobIdRule, Table) {
  const struct {
    std::string id;
    bool ok;
  } rows[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"/", false},
      {"a/b", false},
      {"\\", false},
      {"..", false},
      {"a..b", false},
      {"C:", false},
      {"a:b", false},
      {"a.b", true},
      {"job-7", true},
      {"0123456789abcdef", true},
      {std::string("abc\0x", 5), false},  // "%00": would cut the file name short
      {"a\nb", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"\xc3\xa9t\xc3\xa9", true},
  };
  for (const auto& r : rows) EXPECT_EQ(is_valid_job_id(r.id), r.ok) << testing::PrintToString(r.id);
}

TEST(Uuid, FiveHexGroups) {
  EXPECT_TRUE(looks_like_uuid("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_TRUE(looks_like_uuid("ABCDEF01-2345-6789-ABCD-EF0123456789"));
  for (const char* bad : {"", "123e4567e89b12d3a456426614174000", "{123e4567-e89b-12d3-a456-426614174000}",
                          "123e4567-e89b-12d3-a456-42661417400", "123e4567-e89b-12d3-a456-4266141740000",
                          "123e4567-e89b-12d3-a456-42661417400g", "123e4567_e89b-12d3-a456-426614174000",
                          "123e4567-e89b-12d3-a456-426614174000-"})
    EXPECT_FALSE(looks_like_uuid(bad)) << bad;
}

TEST(SubmissionId, StemTakesBothSeparatorsAndTheLastExtension) {
  const std::pair<const char*, const char*> rows[] = {
      {"C:\\p\\shot.max", "shot"},
      {"/p/shot.v2.max", "shot.v2"},
      {"/p\\q/.hidden", ".hidden"},
      {"/p/noext", "noext"},
      {"/p/", ""},
      {"", ""},
      {"relative.ma", "relative"},
      {"/p/..", ""},
  };
  for (const auto& [path, stem] : rows) EXPECT_EQ(scene_stem(path), stem) << path;
}

TEST(SubmissionId, DerivedFormIsStemDashAndLow32BitsOfSip13) {
  std::string path = "C:\\p\\shot.max";
  auto id = derive_submission_id(path);  // no such sidecar here
  EXPECT_TRUE(id.derived);
  std::string bytes = path + '\xff';
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<std::uint32_t>(config::siphash13_64(0, 0, bytes)));
  EXPECT_EQ(id.id, std::string("shot-") + hex);
  EXPECT_EQ(derive_submission_id(path).id, id.id);
  EXPECT_NE(derive_submission_id("C:\\p\\shot.ma").id, id.id);
}

TEST(SubmissionId, SidecarIdUsedOnlyWhenItCouldNameFiles) {
  TempDir dir;
  std::string scene = (dir.path / "shot.max").string();
  auto sidecar = dir.path / "shot_scene_info.json";
  auto write = [&](const std::string& text) { std::ofstream(sidecar, std::ios::binary) << text; };
  const std::string derived = derived_submission_id(scene);
  const struct {
    std::string text;
    std::string id;
  } rows[] = {
      {R"({"submission_id":"sub-1"})", "sub-1"},
      {R"({"submission_id":" padded "})", " padded "},  // taken unchanged
      {R"({"submission_id":""})", derived},
      {R"({"submission_id":5})", derived},
      {R"(["sub-1"])", derived},
      {"not json", derived},
      {R"({"submission_id":"a\nb"})", derived},  // could not stand in a Location
      {R"({"submission_id":"../x"})", derived},  // could never be polled or loaded
      {R"({"submission_id":"a\u0000b"})", derived},
  };
  for (const auto& r : rows) {
    write(r.text);
    auto got = derive_submission_id(scene);
    EXPECT_EQ(got.id, r.id) << r.text;
    EXPECT_EQ(got.derived, r.id == derived) << r.text;
  }
  fs::remove(sidecar);
  EXPECT_EQ(derive_submission_id(scene).id, derived);
}

HeaderList with_token(HeaderList h, const std::string& token = "tok") {
  h.emplace_back("x-pmf-bridge-token", token);
  return h;
}

TEST(Guard, HostOriginAndTokenTable) {
  const struct {
    HeaderList headers;
    bool accepted;
  } rows[] = {
      {with_token({{"Host", "127.0.0.1:2546"}}), true},
      {with_token({{"Host", "localhost:2546"}}), true},
      {with_token({{"Host", "[::1]:2546"}}), true},
      {with_token({{"Host", "[::1]"}}), true},
      {with_token({{"Host", "localhost"}}), true},
      {with_token({{"Host", "::1"}}), false},  // host part ':'
      {with_token({{"Host", "localhost:1:2"}}), false},
      {with_token({{"Host", "LOCALHOST"}}), false},
      {with_token({{"Host", "127.0.0.2"}}), false},
      {with_token({{"Host", "127.1"}}), false},
      {with_token({{"Host", "example.com"}}), false},
      {with_token({{"Host", ""}}), false},
      {with_token({{"Host", "localhost:65535"}}), true},
      {with_token({{"Host", "localhost:65536"}}), false},
      {with_token({{"Host", "localhost:"}}), false},
      {with_token({{"Host", "localhost:0x9f2"}}), false},
      {with_token({{"Host", "127.0.0.1:2546@evil.example"}}), false},
      {with_token({{"Host", "[::1].evil.example:2546"}}), false},
      {with_token({{"Host", "127.0.0.1.evil.example"}}), false},
      {with_token({{"Host", " 127.0.0.1"}}), false},
      {with_token({}), true},                                  // no Host: the token decides
      {with_token({{"Host", "\xc3\xa9vil.example"}}), false},  // unreadable: refused
      {with_token({{"Host", "127.0.0.1\x80"}}), false},
      {with_token({{"Origin", "http://127.0.0.1:2546"}}), true},
      {with_token({{"Origin", "http://localhost"}}), true},
      {with_token({{"Origin", "http://[::1]:2546/some/path"}}), true},
      {with_token({{"Origin", "null"}}), false},
      {with_token({{"Origin", "file://"}}), false},
      {with_token({{"Origin", "http://localhost.evil.example"}}), false},
      {with_token({{"Origin", "http://user@127.0.0.1"}}), false},
      {with_token({{"Origin", "https://localhost"}}), true},
      {with_token({{"Origin", "http://127.0.0.1:2546@evil.example"}}), false},
      {with_token({{"Origin", "http://[::1].evil.example:2546"}}), false},
      {with_token({{"Origin", "http://127.0.0.1:2546://evil.example"}}), false},
      {with_token({{"Origin", "localhost:2546"}}), false},  // no scheme
      {with_token({{"Origin", "://localhost"}}), false},
      {with_token({{"Origin", "http://evil.example\x01"}}), false},  // unreadable: refused
      {with_token({{"Origin", "http://127.0.0.1\xff"}}), false},
      {with_token({{"Origin", "http://127.0.0.1"}, {"Origin", "http://evil.example"}}), false},
      {with_token({{"Origin", "http://127.0.0.1"}, {"origin", "http://127.0.0.1"}}), false},
      {{}, false},
      {with_token({}, "tol"), false},
      {with_token({}, "tok "), false},
      {with_token({}, "to"), false},
      {with_token({}, "t\x01k"), false},
      {with_token({}, ""), false},
      {{{"X-PMF-Bridge-Token", "tok"}}, true},
      {{{"x-pmf-bridge-token", "tok"}, {"x-pmf-bridge-token", "bad"}}, true},
      {{{"x-pmf-bridge-token", "bad"}, {"x-pmf-bridge-token", "tok"}}, false},
      {with_token({{"Host", "127.0.0.1"}, {"Host", "evil.example"}}), false},
      {with_token({{"Host", "evil.example"}, {"Host", "127.0.0.1"}}), false},
  };
  for (const auto& r : rows) {
    auto refused = check_bridge_request("tok", r.headers);
    EXPECT_EQ(!refused, r.accepted) << testing::PrintToString(r.headers);
    if (refused) {
      EXPECT_EQ(refused->status, 403);
      EXPECT_EQ(refused->content_type, "application/json");
      EXPECT_EQ(refused->body, R"({"msg":"forbidden","status":"failed"})");
    }
  }
  EXPECT_FALSE(check_bridge_request("", {{"x-pmf-bridge-token", ""}}));  // two empty texts are equal
}

TEST(Bodies, ContentTypeTable) {
  for (const char* ok : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                         "application/vnd.pmf+json", "application/problem+json;x=1"})
    EXPECT_TRUE(is_json_content_type(ok)) << ok;
  for (const char* bad : {"text/plain", "text/json", "application/jsonx", "application/+json", "json", ""})
    EXPECT_FALSE(is_json_content_type(bad)) << bad;
  EXPECT_FALSE(is_json_content_type(std::nullopt));
}

TEST(Bodies, AutopackageReqTable) {
  const struct {
    std::string body;
    int status;  // 0: read
    std::optional<std::string> scene, client;
  } rows[] = {
      {R"({"scene_name":"/s.max","client_id":"c1"})", 0, "/s.max", "c1"},
      {R"({"scene_name":"/s.max","other":{"any":[1,2]},"other":3})", 0, "/s.max", std::nullopt},
      {R"({"scene_name":null})", 0, std::nullopt, std::nullopt},
      {R"({})", 0, std::nullopt, std::nullopt},
      {R"(["/s.max","c1"])", 0, "/s.max", "c1"},
      {R"(["/s.max"])", 0, "/s.max", std::nullopt},
      {R"([null,null])", 0, std::nullopt, std::nullopt},
      {R"(["/s.max","c1","x"])", 400, {}, {}},
      {R"({"scene_name":5})", 422, {}, {}},
      {R"({"scene_name":"a","scene_name":"b"})", 422, {}, {}},
      {R"([5])", 422, {}, {}},
      {R"("text")", 422, {}, {}},
      {R"(null)", 422, {}, {}},
      {"", 400, {}, {}},
      {"{", 400, {}, {}},
      {R"({"scene_name":"a"} x)", 400, {}, {}},
  };
  for (const auto& r : rows) {
    auto got = read_autopackage_req(r.body);
    if (r.status == 0) {
      ASSERT_TRUE(std::holds_alternative<AutopackageReq>(got)) << r.body;
      EXPECT_EQ(std::get<AutopackageReq>(got).scene_name, r.scene) << r.body;
      EXPECT_EQ(std::get<AutopackageReq>(got).client_id, r.client) << r.body;
    } else {
      ASSERT_TRUE(std::holds_alternative<BridgeResponse>(got)) << r.body;
      const auto& resp = std::get<BridgeResponse>(got);
      EXPECT_EQ(resp.status, r.status) << r.body;
      EXPECT_EQ(resp.content_type, "text/plain; charset=utf-8");
      const char* prefix = r.status == 400 ? "Failed to parse the request body as JSON: "
                                           : "Failed to deserialize the JSON body into the target type: ";
      EXPECT_EQ(resp.body.rfind(prefix, 0), 0u) << resp.body;
    }
  }
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonFile, OneDocumentNoBomDepthCapLaterKeyWins) {
  EXPECT_EQ(parse_json_document(" {\"a\":1} \n\t"), util::Json({{"a", 1}}));
  EXPECT_EQ(parse_json_document(R"({"a":1,"a":2})"), util::Json({{"a", 2}}));
  EXPECT_EQ(parse_json_document("\"x\""), util::Json("x"));
  EXPECT_TRUE(parse_json_document(nested(128)));
  for (const std::string& bad : {std::string("\xEF\xBB\xBF{}"), std::string("{} x"), std::string("{}{}"),
                                 std::string(""), std::string("{\"a\":"), nested(129), nested(100000)})
    EXPECT_FALSE(parse_json_document(bad)) << bad.substr(0, 20);
  TempDir dir;
  EXPECT_FALSE(read_json_file(dir.path / "missing.json"));
  EXPECT_FALSE(read_json_file(dir.path));  // a folder
}

TEST(JsonFile, AtomicWriteLeavesOneWholeFileAndNoTemporary) {
  TempDir dir;
  auto file = dir.path / "x_confirm_request.json";
  write_file_atomically(file, "[1]");
  write_file_atomically(file, "[2]");
  EXPECT_EQ(read_json_file(file), util::Json::array({2}));
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_THROW(write_file_atomically(dir.path / "no" / "such" / "dir.json", "1"), util::Error);
}

TEST(Router, Table) {
  const struct {
    const char* method;
    const char* target;
    int status;  // 0: routed
    std::optional<Route> route;
    std::string id;
    std::string allow;
  } rows[] = {
      {"GET", "/capabilities", 0, Route::capabilities, "", ""},
      {"HEAD", "/capabilities", 0, Route::capabilities, "", ""},
      {"GET", "/capabilities?x=1", 0, Route::capabilities, "", ""},
      {"POST", "/capabilities", 405, {}, "", "GET,HEAD"},
      {"PUT", "/autopackage", 405, {}, "", "POST"},
      {"GET", "/autopackage", 405, {}, "", "POST"},
      {"POST", "/autopackage", 0, Route::autopackage, "", ""},
      {"POST", "/user_configs", 0, Route::user_configs, "", ""},
      {"DELETE", "/user_configs", 0, Route::user_configs, "", ""},
      {"OPTIONS", "/user_configs", 0, Route::user_configs, "", ""},
      {"GET", "/user_configs/", 404, {}, "", ""},
      {"GET", "/capabilities/", 404, {}, "", ""},
      {"GET", "/jobs/", 404, {}, "", ""},
      {"GET", "/jobs//analyze", 404, {}, "", ""},
      {"GET", "/jobs/x/unknown", 404, {}, "", ""},
      {"GET", "/jobs/x/analyze/", 404, {}, "", ""},
      {"GET", "/", 404, {}, "", ""},
      {"GET", "", 404, {}, "", ""},
      {"GET", "/jobs/a%2Fb", 0, Route::job_status, "a/b", ""},
      {"GET", "/jobs/a%2Fb/analyze", 0, Route::job_analyze, "a/b", ""},
      {"GET", "/jobs/%2E%2E/analyze", 0, Route::job_analyze, "..", ""},
      {"GET", "/jobs/a%00b/pending-actions", 0, Route::job_pending_actions, std::string("a\0b", 3), ""},
      {"GET", "/jobs/50%/action-result", 0, Route::job_action_result, "50%", ""},
      {"POST", "/jobs/x/actions", 0, Route::job_actions, "x", ""},
      {"GET", "/jobs/x/actions", 405, {}, "", "POST"},
      {"POST", "/jobs/x/pending-actions", 405, {}, "", "GET,HEAD"},
      {"GET", "/jobs/%FF", 400, {}, "", ""},
      {"GET", "/jobs/%C3%A9", 0, Route::job_status, "\xc3\xa9", ""},
      {"GET", "/job%73/x", 0, Route::job_status, "x", ""},
  };
  for (const auto& r : rows) {
    auto got = route_request(r.method, r.target);
    std::string label = std::string(r.method) + " " + r.target;
    if (r.status == 0) {
      ASSERT_TRUE(std::holds_alternative<RouteMatch>(got)) << label;
      EXPECT_EQ(std::get<RouteMatch>(got).route, *r.route) << label;
      EXPECT_EQ(std::get<RouteMatch>(got).id, r.id) << label;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<BridgeResponse>(got)) << label;
    const auto& resp = std::get<BridgeResponse>(got);
    EXPECT_EQ(resp.status, r.status) << label;
    if (r.status == 404 || r.status == 405) {
      EXPECT_EQ(resp.body, "") << label;
    }
    if (r.status == 400) {
      EXPECT_EQ(resp.body.rfind("Invalid URL: ", 0), 0u) << resp.body;
    }
    std::string allow;
    for (const auto& [k, v] : resp.headers)
      if (k == "Allow") allow = v;
    EXPECT_EQ(allow, r.allow) << label;
  }
}

TEST(Registry, RecordsPerOwnerAndShowsOthersOnlyTheUnconfirmedView) {
  BridgeJobRegistry reg;
  const std::optional<std::string> me = "sub:1", a = "sub:2", b = "sub:3", none;
  const OutsideWords words{"not known", "kept for its account"};
  EXPECT_FALSE(reg.find_job_status("abc", me, words));

  reg.record_job_status("j", me, BridgeJobStatus::queued());
  EXPECT_EQ(reg.find_job_status("j", me, words)->to_json().dump(), R"({"state":"queued","progress":0.0})");
  reg.record_job_status("j", me, BridgeJobStatus::submitted("render job 42 submitted"));
  EXPECT_EQ(reg.find_job_status("j", me, words)->to_json().dump(),
            R"({"state":"submitted","progress":1.0,"message":"render job 42 submitted"})");
  // Another account sees a settled entry only as unconfirmed.
  const std::string unconfirmed =
      R"({"state":"failed","progress":0.0,"error":"not known","code":"render.unconfirmed"})";
  EXPECT_EQ(reg.find_job_status("j", a, words)->to_json().dump(), unconfirmed);
  EXPECT_EQ(reg.find_job_status("j", none, words)->to_json().dump(), unconfirmed);

  // A queued entry of another shows its state and progress only.
  reg.record_job_status("k", a, BridgeJobStatus{JobState::queued, "e", "m", 0.0});
  EXPECT_EQ(reg.find_job_status("k", me, words)->to_json().dump(), R"({"state":"queued","progress":0.0})");
  // Of two other accounts, the later record decides.
  reg.record_job_status("k", b, BridgeJobStatus::failed("boom"));
  EXPECT_EQ(reg.find_job_status("k", me, words)->to_json().dump(), unconfirmed);
  reg.record_job_status("k", a, BridgeJobStatus::queued());
  EXPECT_EQ(reg.find_job_status("k", me, words)->to_json().dump(), R"({"state":"queued","progress":0.0})");
  // A kept entry of another says it waits for its account, whatever it waited for.
  reg.record_job_status("q", a, BridgeJobStatus::kept("The farm is busy.", pmf::command::Code::api_busy));
  for (const auto& caller : {me, none})
    EXPECT_EQ(reg.find_job_status("q", caller, words)->to_json().dump(),
              R"({"state":"kept","progress":0.0,"message":"kept for its account","code":"render.kept-for-sign-in"})");
  // Ownerless entries are seen in full by a signed-out caller only.
  reg.record_job_status("n", none, BridgeJobStatus::failed("x"));
  EXPECT_EQ(reg.find_job_status("n", none, words)->to_json().dump(),
            R"({"state":"failed","progress":0.0,"error":"x"})");
  EXPECT_EQ(reg.find_job_status("n", me, words)->to_json().dump(), unconfirmed);

  // Accepted mode: an in-flight record stays, a settled one goes back to queued.
  EXPECT_FALSE(reg.record_queued_unless_in_flight("k", a));
  EXPECT_TRUE(reg.record_queued_unless_in_flight("k", b));
  EXPECT_EQ(reg.find_job_status("k", b, words)->state, JobState::queued);
}

// A kept submission stays unsettled until the application tells its end;
// a late kept answer never undoes that end, and after a restart (nothing
// recorded) a kept submission is recorded for its account.
TEST(Registry, FollowsAKeptSubmissionToItsEnd) {
  BridgeJobRegistry reg;
  const std::optional<std::string> me = "sub:7", other = "sub:8";
  const OutsideWords words{"not known", "kept for its account"};
  reg.record_job_status("s", me, BridgeJobStatus::queued());
  reg.record_job_status("s", other, BridgeJobStatus::queued());
  EXPECT_EQ(reg.follow_submission("s", 7, BridgeJobStatus::kept("kept words", pmf::command::Code::api_busy)), 1u);
  EXPECT_EQ(reg.find_job_status("s", me, words)->to_json().dump(),
            R"({"state":"kept","progress":0.0,"message":"kept words","code":"api.busy"})");
  EXPECT_FALSE(is_settled_state(JobState::kept));
  EXPECT_EQ(reg.follow_submission("s", 7, BridgeJobStatus::submitted("job 42")), 1u);
  EXPECT_EQ(reg.find_job_status("s", me, words)->state, JobState::submitted);
  // The other account's post of the same id is its own.
  EXPECT_EQ(reg.find_job_status("s", other, words)->state, JobState::queued);
  EXPECT_FALSE(reg.record_unless_settled("s", me, BridgeJobStatus::kept("late", std::nullopt)));
  EXPECT_EQ(reg.find_job_status("s", me, words)->state, JobState::submitted);
  EXPECT_EQ(reg.follow_submission("s", 7, BridgeJobStatus::failed("late")), 0u);

  EXPECT_EQ(reg.follow_submission("r", 7, BridgeJobStatus::failed("x")), 0u);
  EXPECT_FALSE(reg.find_job_status("r", me, words));
  EXPECT_EQ(reg.follow_submission("r", 7, BridgeJobStatus::kept("kept", pmf::command::Code::net_unreachable)), 1u);
  EXPECT_EQ(reg.find_job_status("r", me, words)->state, JobState::kept);
  EXPECT_EQ(reg.find_job_status("r", other, words)->to_json().dump(),
            R"({"state":"kept","progress":0.0,"message":"kept for its account","code":"render.kept-for-sign-in"})");
  EXPECT_EQ(reg.follow_submission("r", 7, BridgeJobStatus::failed("gone", pmf::command::Code::render_not_packaged)),
            1u);
  EXPECT_EQ(reg.find_job_status("r", me, words)->to_json().dump(),
            R"({"state":"failed","progress":0.0,"error":"gone","code":"render.not-packaged"})");
}

// The plug-in's texts, byte for byte, both ways; a text it never got from
// us reads as unknown, is in flight for a job and is no success for an answer.
TEST(WireStates, TextsReadBackAndAnUnknownOneIsNoSettledStateNorSuccess) {
  const std::pair<JobState, const char*> jobs[] = {{JobState::queued, "queued"},
                                                   {JobState::kept, "kept"},
                                                   {JobState::submitted, "submitted"},
                                                   {JobState::failed, "failed"}};
  for (const auto& [s, text] : jobs) {
    EXPECT_EQ(job_state_text(s), text);
    EXPECT_EQ(job_state_of_text(text), s) << text;
  }
  const std::pair<AnswerState, const char*> answers[] = {
      {AnswerState::ok, "ok"}, {AnswerState::failed, "failed"}, {AnswerState::kept, "kept"}};
  for (const auto& [s, text] : answers) {
    EXPECT_EQ(answer_state_text(s), text);
    EXPECT_EQ(answer_state_of_text(text), s) << text;
  }
  // The plug-in's format has no text of their own: their codes tell them apart.
  EXPECT_EQ(answer_state_text(AnswerState::paused), "kept");
  EXPECT_EQ(answer_state_text(AnswerState::cancelled), "failed");
  for (const char* text : {"", "Queued", "failed ", "OK", "ok\n", "unknown", "rendering"}) {
    EXPECT_EQ(job_state_of_text(text), JobState::unknown) << text;
    EXPECT_EQ(answer_state_of_text(text), AnswerState::unknown) << text;
  }
  EXPECT_TRUE(is_settled_state(JobState::submitted));
  EXPECT_TRUE(is_settled_state(JobState::failed));
  EXPECT_FALSE(is_settled_state(JobState::queued));
  EXPECT_FALSE(is_settled_state(JobState::unknown));
  EXPECT_EQ((BridgeStatusBody{AnswerState::unknown, "m"}.to_json().dump()), R"({"status":"failed","msg":"m"})");
  // The plug-in could not read a job state we cannot name.
  BridgeJobRegistry reg;
  EXPECT_THROW(reg.record_job_status("j", std::nullopt, (BridgeJobStatus{JobState::unknown, {}, {}, 0.0})),
               std::invalid_argument);
  EXPECT_FALSE(reg.find_job_status("j", std::nullopt, OutsideWords{}));
}

TEST(Idempotency, OverlappingCallsShareOneRunAndLaterCallsRunAfresh) {
  IdempotencyTable table;
  std::atomic<int> runs{0};
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  auto work = [&] {
    ++runs;
    std::unique_lock l(mu);
    cv.wait(l, [&] { return go; });
    return PluginSubmitOutcome{AnswerState::ok, "render job " + std::to_string(runs.load()) + " submitted"};
  };
  std::vector<std::thread> threads;
  std::vector<PluginSubmitOutcome> outs(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { outs[i] = run_idempotent(table, "k", work); });
  // All eight hold the one entry before the run may end.
  while (table.holders("k") != 8) std::this_thread::yield();
  {
    std::lock_guard l(mu);
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (auto& o : outs) EXPECT_EQ(o.text, "render job 1 submitted");
  EXPECT_EQ(table.size(), 0u);
  const int first_runs = 1;
  auto again = run_idempotent(table, "k", [&] {
    ++runs;
    return PluginSubmitOutcome{AnswerState::failed, "second"};
  });
  EXPECT_EQ(again.text, "second");
  EXPECT_EQ(runs.load(), first_runs + 1);
}

TEST(Idempotency, AWaiterRunsWhenTheRunnerThrows) {
  IdempotencyTable table;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> runs{0};
  std::thread runner([&] {
    EXPECT_THROW(run_idempotent(table, "k",
                                [&]() -> PluginSubmitOutcome {
                                  ++runs;
                                  std::unique_lock l(mu);
                                  cv.wait(l, [&] { return release; });
                                  throw util::Error("pipeline broke");
                                }),
                 util::Error);
  });
  while (runs.load() == 0) std::this_thread::yield();
  PluginSubmitOutcome got;
  std::thread waiter([&] {
    got = run_idempotent(table, "k", [&] {
      ++runs;
      return PluginSubmitOutcome{AnswerState::ok, "render job 7 submitted"};
    });
  });
  // The waiter holds the cell before the runner fails.
  while (table.holders("k") != 2) std::this_thread::yield();
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  runner.join();
  waiter.join();
  EXPECT_EQ(got.text, "render job 7 submitted");
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace pmf::bridge
