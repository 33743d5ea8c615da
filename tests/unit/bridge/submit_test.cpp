// POST "/autopackage" end to end over loopback, with the scripted pipeline
// and real sign-ins against the farm emulator.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "api/client.hpp"
#include "app/app.hpp"
#include "bridge/idempotency.hpp"
#include "bridge/ids.hpp"
#include "bridge/registry.hpp"
#include "bridge/submit_route.hpp"
#include "bridge_fixture.hpp"
#include "command/page_events.hpp"
#include "headless_desktop.hpp"

namespace pmf::test {
namespace {

std::string scene_in(const fs::path& dir, const std::string& name, const std::optional<std::string>& sidecar_id = {}) {
  fs::create_directories(dir);
  fs::path scene = dir / name;
  std::ofstream(scene) << "scene";
  if (sidecar_id) {
    auto stem = bridge::scene_stem(scene.string());
    std::ofstream(dir / (stem + "_scene_info.json")) << nlohmann::json{{"submission_id", *sidecar_id}}.dump();
  }
  return scene.string();
}

// The en-US words of an outcome this caller may not know.
const std::string kUnconfirmedWords =
    "The app cannot tell yet whether this scene became a render job \u2014 check Jobs or the website before you "
    "submit it again.";

// Polls the status route until the entry settles (a stuck run fails the
// test after a generous bound instead of hanging it).
nlohmann::json settled_status(BridgeClient& c, const std::string& id) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    auto r = c.status(bridge::is_valid_job_id(id) ? id : encode_segment(id));
    if (r.status == 200 && bridge::is_settled_state(bridge::job_state_of_text(r.json()["state"].get<std::string>())))
      return r.json();
  }
  ADD_FAILURE() << "the entry of " << id << " never settled";
  return nullptr;
}

TEST_F(BridgeTest, BlankSceneIsRefusedInTheBody) {
  auto& c = start();
  for (const char* body : {R"({"scene_name":"   "})", "{}", R"({"scene_name":null})", R"({"scene_name":""})",
                           "{\"scene_name\":\"\\u3000\\t\"}", "[]"}) {
    auto r = c.post_json("/autopackage", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, R"({"status":"failed","msg":"scene_name is required"})") << body;
  }
  EXPECT_EQ(submitter->call_count(), 0u);
  // The scene path reaches the pipeline exactly as posted, padding and all.
  c.post_json("/autopackage", R"({"scene_name":"  /p/a.max ","client_id":"c1","extra":[1]})");
  ASSERT_EQ(submitter->call_count(), 1u);
  EXPECT_EQ(submitter->calls()[0].scene_path, "  /p/a.max ");
  EXPECT_EQ(submitter->calls()[0].client_id, "c1");
}

TEST_F(BridgeTest, WaitingModeAnswersTheOutcomeAndTellsThePageOnlyOfSuccess) {
  // The page event goes through the application's own emission to the
  // headless desktop, as the setup wires it.
  shell::HeadlessDesktop desktop;
  app::App application(desktop, pmf::platform::system_clock());
  desktop.start({});
  auto o = options();
  o.emit = [&application](std::string_view name, const util::Json& payload) {
    command::emit_page_event(application, name, payload);
  };
  auto& c = start(o);
  const std::string me = sign_in();
  std::string scene = scene_in(home.path / "scenes", "shot.max");
  const std::string id = bridge::derive_submission_id(scene).id;

  auto ok = c.submit(scene, "c1");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"status":"ok","msg":"render job 42 submitted"})");
  EXPECT_EQ(submitter->calls().at(0).owner, me);
  ASSERT_EQ(desktop.page_messages().size(), 1u);
  EXPECT_EQ(desktop.page_messages()[0].text,
            R"({"kind":"event","event":"plugin-submit-ready","payload":{"submissionId":")" + id + R"("}})");

  // A failure is worded by its code, the code beside the words.
  submitter->answer_failed("render.upload-incomplete: upload failed: disk on fire",
                           pmf::command::Code::render_upload_incomplete);
  auto failed = c.submit(scene, "c1");
  EXPECT_EQ(
      failed.body,
      R"({"status":"failed","msg":"Not every file of the scene reached the farm.","code":"render.upload-incomplete"})");
  EXPECT_EQ(desktop.page_messages().size(), 1u);
  // Waiting mode records nothing for the status route.
  EXPECT_EQ(c.status(id).status, 404);
}

TEST_F(BridgeTest, AccountChangeDuringAWaitingPostAnswersUnconfirmedAndSendsNoEvent) {
  auto& c = start();
  other_account();
  sign_in();
  submitter->hold(true);
  std::string scene = scene_in(home.path / "s", "a.max");
  BridgeClient posting(c.port(), c.token());
  std::thread post([&] {
    auto r = posting.submit(scene);
    EXPECT_EQ(
        r.body,
        util::OrderedJson({{"status", "failed"}, {"msg", kUnconfirmedWords}, {"code", "render.unconfirmed"}}).dump());
  });
  ASSERT_TRUE(submitter->wait_calls(1));
  sign_in("other", "other-password");
  submitter->release();
  post.join();
  // Signing out in between counts as a change too.
  sign_in();
  std::thread post2([&] {
    auto r = posting.submit(scene);
    EXPECT_EQ(r.json()["msg"], kUnconfirmedWords);
  });
  ASSERT_TRUE(submitter->wait_calls(2));
  sign_out();
  submitter->release();
  post2.join();
  EXPECT_TRUE(events.events().empty());
}

// A failure that sent nothing is told as such, even across an account
// change: the other account's outcome stays unknown, only nothing went.
TEST_F(BridgeTest, AccountChangeDuringAPostThatSentNothingSaysSo) {
  auto& c = start();
  other_account();
  sign_in();
  submitter->hold(true);
  std::string scene = scene_in(home.path / "s", "a.max");
  BridgeClient posting(c.port(), c.token());
  struct Case {
    const char* name;
    bool unsent;
    std::string text;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"nothing sent", true, "You signed in with another account meanwhile. Nothing was sent to the farm.",
       "auth.account-changed"},
      {"perhaps sent", false, kUnconfirmedWords, "render.unconfirmed"}};
  std::size_t calls = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    sign_in();
    if (k.unsent)
      submitter->answer_unsent("profile: auth.no-token: not signed in", pmf::command::Code::auth_no_token);
    else
      submitter->answer_failed("render.submit-failed: farm said no", pmf::command::Code::render_submit_failed);
    std::thread post([&] {
      auto r = posting.submit(scene);
      EXPECT_EQ(r.body, util::OrderedJson({{"status", "failed"}, {"msg", k.text}, {"code", k.code}}).dump());
    });
    ASSERT_TRUE(submitter->wait_calls(++calls));
    sign_in("other", "other-password");
    submitter->release();
    post.join();
  }
  EXPECT_TRUE(events.events().empty());
}

// A scene the application keeps while its account signs out or another
// signs in, or whose upload a sign-out stopped, is told kept, and what it
// waits for: never that it failed.
TEST_F(BridgeTest, AKeptSceneOverAnAccountChangeIsToldKeptForItsAccountsSignIn) {
  auto& c = start();
  other_account();
  submitter->hold(true);
  std::string scene = scene_in(home.path / "s", "a.max");
  BridgeClient posting(c.port(), c.token());
  const std::string words =
      "It waits for the next sign-in of the account that submitted it; it is never sent under another account. The "
      "app has kept this scene and sends it by itself, one job at most \u2014 do not submit it again.";
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"signed out", [&] { sign_out(); }},
      {"another account", [&] { sign_in("other", "other-password"); }},
      {"answered before the sign-out ends", [] {}}};
  std::size_t calls = 0;
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    sign_in();
    submitter->answer_kept("signing out stopped this submission's upload", pmf::command::Code::transfers_signed_out);
    std::thread post([&] {
      auto r = posting.submit(scene);
      EXPECT_EQ(r.body,
                util::OrderedJson({{"status", "kept"}, {"msg", words}, {"code", "render.kept-for-sign-in"}}).dump());
    });
    ASSERT_TRUE(submitter->wait_calls(++calls));
    change();
    submitter->release();
    post.join();
  }
  EXPECT_TRUE(events.events().empty());
}

TEST_F(BridgeTest, AcceptedModeAnswers202ThenQueuedThenTheOutcome) {
  auto& c = start();
  sign_in();
  submitter->hold(true);
  std::string scene = scene_in(home.path / "s", "shot.max");
  const std::string id = bridge::derive_submission_id(scene).id;
  auto r = c.submit(scene, std::nullopt, /*respond_async=*/true);
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.header("Location"), "/jobs/" + id);
  EXPECT_EQ(r.body, nlohmann::json({{"submission_id", id}}).dump());
  EXPECT_EQ(c.status(id).body, R"({"state":"queued","progress":0.0})");
  ASSERT_TRUE(submitter->wait_calls(1));
  submitter->release();
  EXPECT_EQ(settled_status(c, id).dump(),
            R"({"message":"render job 42 submitted","progress":1.0,"state":"submitted"})");
  ASSERT_TRUE(events.wait_count(1));
  EXPECT_EQ(events.events()[0].first, "plugin-submit-ready");
  EXPECT_EQ(events.events()[0].second, util::Json({{"submissionId", id}}));

  // A settled record goes back to "queued" with the next accepted post,
  // then settles as that post's run ends.
  submitter->answer_failed("scene missing", pmf::command::Code::render_scene_gone);
  EXPECT_EQ(c.submit(scene, std::nullopt, true).status, 202);
  EXPECT_EQ(c.status(id).json()["state"], "queued");
  // A second accepted post while queued leaves the record; both runs end.
  EXPECT_EQ(c.submit(scene, "other-client", true).status, 202);
  EXPECT_EQ(c.status(id).json()["state"], "queued");
  ASSERT_TRUE(submitter->wait_calls(3));
  submitter->hold(false);
  auto settled = settled_status(c, id);
  EXPECT_EQ(settled["state"], "failed");
  EXPECT_EQ(settled["error"],
            "The app closed before this scene was sent, and its copy of the scene is gone. Submit it again from the "
            "plug-in.");
  EXPECT_EQ(settled["code"], "render.scene-gone");
  EXPECT_EQ(events.events().size(), 1u);  // nothing for a failure
}

// A submission the application keeps is told so in the plug-in's words,
// why beside them, and stays unsettled at GET /jobs/{id} in both modes
// until the application tells its end.
TEST_F(BridgeTest, AKeptSubmissionIsUnsettledUntilItsEnd) {
  auto& c = start();
  const auto user = api::parse_sub_user_id(sign_in());
  ASSERT_TRUE(user);
  submitter->answer_kept("waiting for the farm", pmf::command::Code::api_busy);
  const std::string kept_words =
      "The farm is busy. The app has kept this scene and sends it by itself, one job at most \u2014 do not submit it "
      "again.";
  std::string waited = scene_in(home.path / "w", "shot.max");
  const std::string waited_id = bridge::derive_submission_id(waited).id;
  EXPECT_EQ(c.submit(waited, "c1").body,
            util::OrderedJson({{"status", "kept"}, {"msg", kept_words}, {"code", "api.busy"}}).dump());
  EXPECT_EQ(c.status(waited_id).json()["state"], "kept");

  std::string accepted = scene_in(home.path / "a", "shot.max");
  const std::string accepted_id = bridge::derive_submission_id(accepted).id;
  ASSERT_EQ(c.submit(accepted, std::nullopt, /*respond_async=*/true).status, 202);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (c.status(accepted_id).json()["state"] != "kept" && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(
      c.status(accepted_id).body,
      util::OrderedJson({{"state", "kept"}, {"progress", 0.0}, {"message", kept_words}, {"code", "api.busy"}}).dump());

  bridge::PluginSubmitOutcome made{bridge::AnswerState::ok, "render job 77 submitted"};
  made.job_id = 77;
  bridge::follow_submission(*bridge->state(), accepted_id, user, made);
  EXPECT_EQ(c.status(accepted_id).body,
            R"({"state":"submitted","progress":1.0,"message":"Sent to the farm as render job 77.","job_id":77})");
  bridge::PluginSubmitOutcome gone{bridge::AnswerState::failed, "", false, pmf::command::Code::render_scene_gone};
  bridge::follow_submission(*bridge->state(), waited_id, user, gone);
  EXPECT_EQ(c.status(waited_id).json()["code"], "render.scene-gone");
  EXPECT_TRUE(events.events().empty());
}

// An outcome in a state the bridge does not know is no success in either mode.
TEST_F(BridgeTest, AnOutcomeOfNoKnownStateIsAnsweredAsAFailure) {
  auto& c = start();
  sign_in();
  submitter->answer_as(bridge::AnswerState::unknown, "the pipeline said something new");
  std::string scene = scene_in(home.path / "s", "shot.max");
  const std::string id = bridge::derive_submission_id(scene).id;
  EXPECT_EQ(c.submit(scene, "c1").body, R"({"status":"failed","msg":"Something went wrong."})");
  EXPECT_EQ(c.submit(scene, std::nullopt, /*respond_async=*/true).status, 202);
  auto settled = settled_status(c, id);
  EXPECT_EQ(settled["state"], "failed");
  EXPECT_EQ(settled["error"], "Something went wrong.");
  EXPECT_TRUE(events.events().empty());
}

TEST_F(BridgeTest, PreferChoosesAcceptedModeOnlyForVisibleRespondAsync) {
  auto& c = start();
  std::string scene = scene_in(home.path / "s", "p.max");
  const struct {
    std::string prefer;
    int status;
  } rows[] = {{"respond-async", 202}, {"Respond-Async", 202},     {"wait=10, respond-async", 202},
              {"wait=10", 200},       {"respond-async\x01", 200}, {"respond-\xc3\xa9sync respond-async", 200}};
  for (const auto& r : rows) {
    auto resp = c.post_json("/autopackage", nlohmann::json{{"scene_name", scene}}.dump(), {{"Prefer", r.prefer}});
    EXPECT_EQ(resp.status, r.status) << r.prefer;
  }
  EXPECT_EQ(c.post_json("/autopackage", nlohmann::json{{"scene_name", scene}}.dump()).status, 200);
}

TEST_F(BridgeTest, OverlappingPostsJoinOnlyWithinOneSignedInAccount) {
  auto& c = start();
  const std::string me = sign_in();
  submitter->hold(true);
  const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
  std::string uuid_scene = scene_in(home.path / "u", "u.max", uuid);
  auto& table = *bridge->state()->idempotency;

  // A UUID id joins posts of one account whatever client sent them.
  std::vector<std::thread> posts;
  std::vector<std::string> answers(2);
  for (int i = 0; i < 2; ++i)
    posts.emplace_back([&, i] {
      answers[i] = BridgeClient(c.port(), c.token()).submit(uuid_scene, "client-" + std::to_string(i)).body;
    });
  ASSERT_TRUE(submitter->wait_calls(1));
  while (table.holders(me + "|" + uuid) != 2) std::this_thread::yield();
  submitter->release();
  for (auto& t : posts) t.join();
  posts.clear();
  EXPECT_EQ(submitter->call_count(), 1u);
  EXPECT_EQ(answers[0], R"({"status":"ok","msg":"render job 42 submitted"})");
  EXPECT_EQ(answers[1], answers[0]);

  // Any other id joins only posts of the same client: two calls.
  std::string plain_scene = scene_in(home.path / "p", "p.max");
  for (int i = 0; i < 2; ++i)
    posts.emplace_back(
        [&, i] { BridgeClient(c.port(), c.token()).submit(plain_scene, "client-" + std::to_string(i)); });
  ASSERT_TRUE(submitter->wait_calls(3));
  submitter->hold(false);
  for (auto& t : posts) t.join();
  posts.clear();

  // Signed out, nothing joins, even for the UUID id.
  sign_out();
  submitter->hold(true);
  for (int i = 0; i < 2; ++i) posts.emplace_back([&] { BridgeClient(c.port(), c.token()).submit(uuid_scene, "same"); });
  ASSERT_TRUE(submitter->wait_calls(5));
  EXPECT_EQ(submitter->calls()[4].owner, std::nullopt);
  submitter->hold(false);
  for (auto& t : posts) t.join();
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(BridgeTest, SidecarIdsThatCouldNotNameFilesFallBackToTheDerivedId) {
  auto& c = start();
  for (const std::string bad : {"line\nfeed", "../x"}) {
    std::string scene = scene_in(home.path / "f", "shot.max", bad);
    const std::string derived = bridge::derived_submission_id(scene);
    auto r = c.submit(scene, std::nullopt, true);
    EXPECT_EQ(r.status, 202) << bad;
    EXPECT_EQ(r.header("Location"), "/jobs/" + derived);
    EXPECT_EQ(c.submit(scene, std::nullopt, true).header("Location"), "/jobs/" + derived);  // stable
  }
  // A good sidecar id is used as it is.
  std::string scene = scene_in(home.path / "g", "shot.max", "sub-77");
  EXPECT_EQ(c.submit(scene, std::nullopt, true).header("Location"), "/jobs/sub-77");
}

TEST_F(BridgeTest, ALocationThatCannotBeAHeaderAnswers500WhileTheRunGoesOn) {
  auto& c = start();
  // A derived id keeps the stem, line feed and all.
  std::string scene = "/nowhere/a\nb.max";
  const std::string id = bridge::derive_submission_id(scene).id;
  ASSERT_NE(id.find('\n'), std::string::npos);
  submitter->answer_failed("no such scene", pmf::command::Code::render_scene_gone);
  auto r = c.submit(scene, std::nullopt, true);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "failed to parse header value");
  EXPECT_EQ(settled_status(c, id)["code"], "render.scene-gone");
  EXPECT_FALSE(bridge::is_header_value(std::string("a\x7f")));
  EXPECT_TRUE(bridge::is_header_value("a\tb\xc3\xa9"));
}

TEST_F(BridgeTest, TheBuildsStandInNeverAnswersOk) {
  auto o = options();
  o.submitter = bridge::make_unavailable_submitter();
  auto& c = start(o);
  sign_in();
  auto r = c.submit("/p/a.max");
  EXPECT_EQ(r.json()["status"], "failed");
  EXPECT_TRUE(events.events().empty());
}

}  // namespace
}  // namespace pmf::test
