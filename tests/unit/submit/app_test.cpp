// Submission from plug-ins through the whole application: the setup's
// bridge, its pipeline and the page's commands, with a plug-in client on
// loopback and the farm emulator behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "../shell/shell_app.hpp"
#include "support/bridge_client.hpp"
#include "support/farm_emulator_process.hpp"
#include "support/test_child.hpp"

namespace pmf::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A Maya scene with its plug-in's sidecars (the manifest road); answers the
// scene's path.
std::string manifest_scene(const fs::path& dir, const std::string& sid) {
  // Makes the parent folders, writes the text and answers the full path, which the manifest below
  // needs as path_local.
  auto put = [&](const std::string& rel, const std::string& text) {
    auto p = dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  };
  const std::string scene = put("proj/shot.mb", "maya binary");
  const std::string tex = put("proj/tex/a.png", "pixels");
  // Both sidecars carry the same submission_id and generated_at. If they differed, the set would
  // not agree and the submission would be refused as mismatched or stale.
  put("proj/shot_scene_info.json",
      json{{"submission_id", sid}, {"generated_at", "t1"}, {"software", "Maya2024"}}.dump());
  // The outer braces hold two objects and not key-value pairs, so nlohmann builds an array of two
  // rows. Each row pairs an absolute local path with the relative path on the server.
  put("proj/shot_files.json", json{{"submission_id", sid},
                                   {"generated_at", "t1"},
                                   {"project_files", {{{"path_local", scene}, {"path_server", "proj/shot.mb"}},
                                                      {{"path_local", tex}, {"path_server", "proj/tex/a.png"}}}}}
                                  .dump());
  return scene;
}

// Counts the farm's render keys in the state "created". A key in another state is not a job, so a
// request that was begun but not finished does not count.
std::size_t jobs_made(const FarmEmulatorProcess& farm) {
  std::size_t n = 0;
  const nlohmann::json keys = farm.control_ok("GET", "/render/keys");  // held: the loop reads into it
  for (const auto& k : keys["keys"])
    if (k.value("state", "") == "created") ++n;
  return n;
}

// The farm and the application's folders for one test (the bridge on any
// free port), signed in.
class RunningApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp keeps the test body from running, but TearDown still runs. The members
    // are optionals for this reason: resetting empty ones does no harm.
    if (!std::getenv("PMF_TEST_BINARY_DIR")) GTEST_SKIP() << "farm emulator not built";
    farm_.emplace(FarmEmulatorProcess::Options{.demo = true});
    // The environment is set before the application is built, so that it starts against the
    // emulator and its certificate and not against the real farm.
    setenv("PMF_EXTRA_CA_FILE", farm_->ca_file().c_str(), 1);
    setenv("PMF_API_HOST", farm_->api_host().c_str(), 1);
    home_.emplace();
    app_.emplace();
    app_->start();
    auto in = app_->call("auth_login", {{"username", "demo"}, {"password", "demo-password"}, {"remember", false}});
    ASSERT_TRUE(in && in->ok);
  }
  void TearDown() override {
    // The application goes first, while its folders and the environment still exist. The emulator
    // is a member and outlives this call, so the application can still reach it while shutting
    // down.
    app_.reset();
    home_.reset();
    unsetenv("PMF_API_HOST");
    unsetenv("PMF_EXTRA_CA_FILE");
  }

  fs::path product_dir() const { return home_->root() / "data" / "PloverManticDesktop"; }
  // The bridge takes any free port, so a client finds it through the data folder of the running
  // application and can be made only after the start.
  BridgeClient client() const { return BridgeClient::from_data_dir(product_dir().string()); }
  std::string put(const std::string& rel, const std::string& text) const {
    auto p = home_->root() / "scenes" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // The qualified name is needed: inside the class the plain name means this member, which hides
  // the free function.
  std::size_t jobs_made() const { return pmf::test::jobs_made(*farm_); }

  std::optional<FarmEmulatorProcess> farm_;
  std::optional<DataHome> home_;
  std::optional<ShellApp> app_;
};

TEST_F(RunningApp, APostedSceneBecomesOneJobAndThePageSeesIt) {
  const std::string scene = manifest_scene(home_->root() / "scenes", "sid-app");
  BridgeClient c = client();
  auto first = c.submit(scene, "maya");
  // The post is answered after the job exists, so the count can be checked at once without
  // polling.
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["status"], "ok") << first.body;
  EXPECT_EQ(jobs_made(), 1u);

  // Posting the same submission again makes no second job.
  auto again = c.submit(scene, "maya");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(jobs_made(), 1u);

  // Events reach the page through the desktop's queue, so it is drained before they are looked at.
  app_->desktop.drain();
  auto ready = app_->events("plugin-submit-ready");
  // A fatal check, because the next line indexes the first event.
  ASSERT_FALSE(ready.empty());
  EXPECT_EQ(ready[0]["submissionId"], "sid-app");
  auto updates = app_->events("plugin-submission");
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back()["submissionId"], "sid-app");

  auto listed = app_->call("plugin_submissions");
  ASSERT_TRUE(listed && listed->ok);
  ASSERT_EQ(listed->value.size(), 1u);
  EXPECT_EQ(listed->value[0]["state"], "submitted");
  EXPECT_EQ(listed->value[0]["dcc"], "maya");

  // Resume finds nothing left to send or finish.
  auto resumed = app_->call("render_resume_all");
  ASSERT_TRUE(resumed && resumed->ok);
  // The submission is settled, so the resume counts 0 and the farm still has its one job.
  EXPECT_EQ(resumed->value, 0);
  EXPECT_EQ(jobs_made(), 1u);
}

TEST_F(RunningApp, ThePanelAndThePlugInMeetInOneFolder) {
  BridgeClient c = client();
  const std::string id = "sid-panel";
  // The test plays the plug-in here and writes into the autopack folder itself; the page's
  // commands must find the file by the submission id in its name.
  fs::create_directories(product_dir() / "autopack");
  std::ofstream(product_dir() / "autopack" / (id + "_scene_info.json")) << R"({"scene":"shot"})";
  auto load = app_->call("plugin_submit_load", {{"submissionId", id}});
  ASSERT_TRUE(load && load->ok);
  // Compared as text, so the panel has to get the scene info as the plug-in wrote it.
  EXPECT_EQ(load->value["scene_info"].dump(), R"({"scene":"shot"})");
  EXPECT_TRUE(load->value["capabilities"].contains("render_priority_enum"));

  // The page leaves an action, and the plug-in's client fetches it over the bridge with its
  // payload unchanged.
  auto act = app_->call("plugin_submit_action",
                        {{"submissionId", id}, {"action", "confirm"}, {"payload", {{"priority", "high"}}}});
  ASSERT_TRUE(act && act->ok);
  auto taken = c.pending_actions(id);
  ASSERT_EQ(taken.status, 200);
  EXPECT_EQ(taken.json(), json({{"action", "confirm"}, {"payload", {{"priority", "high"}}}}));

  // Before the plug-in has written a result the command succeeds with null. The page can therefore
  // ask repeatedly and tell "not yet" from an error.
  auto none = app_->call("plugin_submit_result", {{"submissionId", id}});
  ASSERT_TRUE(none && none->ok);
  EXPECT_EQ(none->value, nullptr);
  std::ofstream(product_dir() / "autopack" / (id + "_confirm_result.json")) << R"({"status":"ok","job":7})";
  auto result = app_->call("plugin_submit_result", {{"submissionId", id}});
  ASSERT_TRUE(result && result->ok);
  // The value goes through text to become the same json type as the expected one.
  EXPECT_EQ(json::parse(result->value.dump()), json({{"status", "ok"}, {"job", 7}}));

  // An id that would name another file is refused before any file is read.
  auto bad = app_->call("plugin_submit_result", {{"submissionId", std::string("a\0b", 3)}});
  // The explicit length 3 keeps the zero byte in the id; without it the string would end at "a"
  // and be an ordinary id. The answer must arrive, but as a refusal with its own code.
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->value["code"], "panel.invalid-id");

  auto versions = app_->call("dcc_farm_versions");
  ASSERT_TRUE(versions && versions->ok);
  EXPECT_TRUE(versions->value.is_object()) << versions->value.dump();
}

// One variable does two jobs: its presence tells the test that it is the child, and its value is
// the JSON with the folders and addresses to use.
constexpr const char* kCrashChildEnv = "PMF_SUBMIT_CRASH_CHILD";

// The application in a child process: signs in and posts one scene, which
// the farm holds; the parent kills it there.
TEST(SubmitCrashChild, PostsAndIsKilled) {
  const char* arg = std::getenv(kCrashChildEnv);
  // In an ordinary run of the whole binary the variable is not set, so this test skips itself.
  if (!arg) GTEST_SKIP() << "runs as the crash test's child";
  const json spec = json::parse(arg);
  setenv("PMF_DATA_HOME", spec["home"].get<std::string>().c_str(), 1);
  setenv("PMF_API_HOST", spec["api_host"].get<std::string>().c_str(), 1);
  setenv("PMF_EXTRA_CA_FILE", spec["ca_file"].get<std::string>().c_str(), 1);
  // Port 0 asks the system for a free port, so parent and child do not compete for a fixed one.
  setenv("PMF_BRIDGE_PORTS", "0", 1);
  ShellApp a;
  a.start();
  auto in = a.call("auth_login", {{"username", "demo"}, {"password", "demo-password"}, {"remember", false}});
  ASSERT_TRUE(in && in->ok);
  BridgeClient c =
      BridgeClient::from_data_dir((fs::path(spec["home"].get<std::string>()) / "data" / "PloverManticDesktop").string());
  // Blocks here while the farm holds the sidecar signing. The line below is reached only if the
  // post came back, which means the hold did not work.
  c.submit(spec["scene"].get<std::string>(), "maya");
  ADD_FAILURE() << "the held post answered";
}

// Killed between the package upload and the job (the sidecar signing held):
// after a restart on the same folder, Resume finishes the submission with
// exactly one job, and the in-flight row is gone.
TEST(SubmitCrash, KilledBeforeTheJobIsFinishedOnceAfterRestart) {
  if (!std::getenv("PMF_TEST_BINARY_DIR")) GTEST_SKIP() << "farm emulator not built";
  FarmEmulatorProcess farm{FarmEmulatorProcess::Options{.demo = true}};
  // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a string
  // literal.
  char tmpl[] = "/tmp/pmf-submit-crash-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const std::string sid = "sid-crash";
  const std::string scene = manifest_scene(root / "scenes", sid);
  // Set before the child starts, so that its first signing request is already held.
  farm.control_ok("POST", "/faults", {{"path", "/render/plugin/sign-sidecars"}, {"hang", true}});

  const json spec = {{"home", root.string()}, {"api_host", farm.api_host()}, {"ca_file", farm.ca_file()},
                     {"scene", scene}};
  const pid_t child = spawn_test_child("SubmitCrashChild.PostsAndIsKilled", kCrashChildEnv, spec.dump());
  ASSERT_GT(child, 0);
  // The held request marks the step; then the child dies at once.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Polls the emulator's request log every 20 ms for up to two minutes. The request's arrival
  // proves that the child got as far as the signing, and the loop ends either way, so the check
  // after it tells which.
  while (farm.requests("/render/plugin/sign-sidecars", "POST").empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(farm.requests("/render/plugin/sign-sidecars", "POST").empty()) << "the child never reached the hold";
  ::kill(child, SIGKILL);
  // Waiting for the child makes sure it is gone before a second application opens the same data
  // folder.
  int status = 0;
  ::waitpid(child, &status, 0);
  // Death by signal shows that the child was still held in its post; a child that had failed or
  // finished early would have exited by itself.
  ASSERT_TRUE(WIFSIGNALED(status));
  // The baseline: no job exists yet, so the one found later was made after the restart.
  EXPECT_EQ(jobs_made(farm), 0u);
  // The hold must go, or the resumed submission would hang at the same step.
  farm.control("DELETE", "/faults");

  setenv("PMF_DATA_HOME", root.c_str(), 1);
  setenv("PMF_API_HOST", farm.api_host().c_str(), 1);
  setenv("PMF_EXTRA_CA_FILE", farm.ca_file().c_str(), 1);
  setenv("PMF_BRIDGE_PORTS", "0", 1);
  {
    // The inner scope ends the application before the environment is cleared and its folder
    // removed.
    ShellApp a;
    a.start();
    // Checked before the sign-in: the row can come only from the killed process, which shows that
    // it was stored on disk before the post was answered.
    ASSERT_TRUE(a.ctx()->render_store.inflight_get(sid)) << "the post left its in-flight row";
    auto in = a.call("auth_login", {{"username", "demo"}, {"password", "demo-password"}, {"remember", false}});
    ASSERT_TRUE(in && in->ok);
    auto resumed = a.call("render_resume_all");
    ASSERT_TRUE(resumed && resumed->ok);
    EXPECT_EQ(jobs_made(farm), 1u);
    // With the row gone, a later resume has nothing left to send, so the job cannot be made twice.
    EXPECT_FALSE(a.ctx()->render_store.inflight_get(sid));
    auto listed = a.call("plugin_submissions");
    ASSERT_TRUE(listed && listed->ok);
    ASSERT_EQ(listed->value.size(), 1u);
    EXPECT_EQ(listed->value[0]["state"], "submitted") << listed->value.dump();
    // The page can tell a submission finished by a resume from one that went straight through.
    EXPECT_EQ(listed->value[0]["resumed"], true);
  }
  unsetenv("PMF_BRIDGE_PORTS");
  unsetenv("PMF_EXTRA_CA_FILE");
  unsetenv("PMF_API_HOST");
  unsetenv("PMF_DATA_HOME");
  std::error_code ec;
  // The overload with an error code does not throw, so a cleanup that fails does not fail the
  // test.
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace pmf::test
