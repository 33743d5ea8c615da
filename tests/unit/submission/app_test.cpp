// Submission from plug-ins through the whole application: the setup's
// bridge, its pipeline and the page's commands, with a plug-in client on
// loopback and the farm emulator behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "../shell/shell_app.hpp"
#include "api/endpoints.hpp"
#include "app/setup_services.hpp"
#include "bridge/ids.hpp"
#include "log/testing.hpp"
#include "plugin_scene.hpp"
#include "submission/pipeline.hpp"
#include "support/bridge_client.hpp"
#include "support/farm_emulator_process.hpp"
#include "support/run_folder.hpp"
#include "support/test_child.hpp"
#include "transport/pause_switches.hpp"

namespace pmf::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The farm and the application's folders for one test (the bridge on any
// free port), signed in.
class RunningApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PMF_TEST_BINARY_DIR")) GTEST_SKIP() << "farm emulator not built";
    farm_.emplace(FarmEmulatorProcess::Options{.demo = true, .extra_args = {}});
    setenv("PMF_EXTRA_CA_FILE", farm_->ca_file().c_str(), 1);
    setenv("PMF_API_HOST", farm_->api_host().c_str(), 1);
    home_.emplace();
    app_.emplace();
    app_->start();
    auto in = app_->call("auth_login", {{"username", "demo"}, {"password", "demo-password"}, {"remember", false}});
    ASSERT_TRUE(in && in->ok);
  }
  void TearDown() override {
    app_.reset();
    home_.reset();
    unsetenv("PMF_API_HOST");
    unsetenv("PMF_EXTRA_CA_FILE");
  }

  fs::path product_dir() const { return home_->root() / "data" / "PloverManticDesktop"; }
  BridgeClient client() const { return BridgeClient::from_data_dir(product_dir().string()); }
  std::string put(const std::string& rel, const std::string& text) const {
    auto p = home_->root() / "scenes" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::size_t jobs_made() const { return pmf::test::jobs_made(*farm_); }

  std::optional<FarmEmulatorProcess> farm_;
  std::optional<DataHome> home_;
  std::optional<ShellApp> app_;
};

TEST_F(RunningApp, APostedSceneBecomesOneJobAndThePageSeesIt) {
  const std::string scene = manifest_scene(home_->root() / "scenes", "sid-app");
  BridgeClient c = client();
  auto first = c.submit(scene, "maya");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["status"], "ok") << first.body;
  EXPECT_EQ(jobs_made(), 1u);

  // Posting the same submission again makes no second job.
  auto again = c.submit(scene, "maya");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(jobs_made(), 1u);

  app_->desktop.drain();
  auto ready = app_->events("plugin-submit-ready");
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
  EXPECT_EQ(resumed->value, 0);
  EXPECT_EQ(jobs_made(), 1u);
}

TEST_F(RunningApp, ThePanelAndThePlugInMeetInOneFolder) {
  BridgeClient c = client();
  const std::string id = "sid-panel";
  fs::create_directories(product_dir() / "autopack");
  // The plug-in's documents reach the page as it wrote them, members in order.
  std::ofstream(product_dir() / "autopack" / (id + "_scene_info.json")) << R"({"scene":"shot","frames":"1-24"})";
  auto load = app_->call("plugin_submit_load", {{"submissionId", id}});
  ASSERT_TRUE(load && load->ok);
  EXPECT_EQ(load->value["scene_info"].dump(), R"({"scene":"shot","frames":"1-24"})");
  EXPECT_TRUE(load->value["capabilities"].contains("render_priority_enum"));

  auto act = app_->call("plugin_submit_action",
                        {{"submissionId", id}, {"action", "confirm"}, {"payload", {{"priority", "high"}}}});
  ASSERT_TRUE(act && act->ok);
  auto taken = c.pending_actions(id);
  ASSERT_EQ(taken.status, 200);
  EXPECT_EQ(taken.json(), json({{"action", "confirm"}, {"payload", {{"priority", "high"}}}}));

  auto none = app_->call("plugin_submit_result", {{"submissionId", id}});
  ASSERT_TRUE(none && none->ok);
  EXPECT_EQ(none->value, nullptr);
  std::ofstream(product_dir() / "autopack" / (id + "_confirm_result.json")) << R"({"status":"ok","job":7})";
  auto result = app_->call("plugin_submit_result", {{"submissionId", id}});
  ASSERT_TRUE(result && result->ok);
  EXPECT_EQ(result->value.dump(), R"({"status":"ok","job":7})");

  // An id that would name another file is refused before any file is read.
  auto bad = app_->call("plugin_submit_result", {{"submissionId", std::string("a\0b", 3)}});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->value["code"], "panel.invalid-id");

  auto versions = app_->call("dcc_farm_versions");
  ASSERT_TRUE(versions && versions->ok);
  EXPECT_TRUE(versions->value.is_object()) << versions->value.dump();
}

// Many plug-ins post distinct scenes at the same moment. Every answer is
// kept: each "ok" names a job of its own that the farm made exactly once,
// the farm made no job that no "ok" names, and every other answer says why.
TEST_F(RunningApp, ConcurrentDistinctPostsMakeOneJobPerOkAndExplainTheRest) {
  constexpr int kPosts = 250;
  std::vector<std::string> scenes;
  for (int i = 0; i < kPosts; ++i)
    scenes.push_back(manifest_scene(home_->root() / "scenes" / std::to_string(i), "sid-load-" + std::to_string(i)));
  const BridgeClient c = client();
  std::vector<std::string> answers(kPosts);
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  std::vector<std::thread> posts;
  for (int i = 0; i < kPosts; ++i) {
    posts.emplace_back([&, i] {
      {
        std::unique_lock lk(mu);
        ++ready;
        cv.notify_all();
        cv.wait(lk, [&] { return ready == kPosts; });
      }
      try {
        auto r = c.submit(scenes[i], "maya");
        answers[i] = std::to_string(r.status) + " " + r.body;
      } catch (const std::exception& e) {
        answers[i] = std::string("no answer: ") + e.what();
      }
    });
  }
  for (auto& t : posts) t.join();

  std::map<std::int64_t, int> ok_jobs;  // job id -> posts answered "ok" with it
  std::map<std::string, int> others;    // the other answers, counted
  for (int i = 0; i < kPosts; ++i) {
    const std::string& a = answers[i];
    std::optional<json> doc;
    if (a.starts_with("200 ")) doc = json::parse(a.substr(4), nullptr, false);
    const std::string msg = doc && doc->is_object() ? doc->value("msg", "") : "";
    if (doc && doc->value("status", "") == "ok") {
      ASSERT_TRUE(doc->contains("job_id")) << a;
      ++ok_jobs[(*doc)["job_id"].get<std::int64_t>()];
    } else {
      ++others[a];
      // Every answer that is not "ok" says why, in the plug-in's shape.
      EXPECT_TRUE(doc && doc->value("status", "") == "failed" && !msg.empty()) << "post " << i << ": " << a;
    }
  }
  for (const auto& [job, n] : ok_jobs) EXPECT_EQ(n, 1) << "job " << job << " answered to " << n << " posts";
  std::map<std::int64_t, int> made;                            // job id -> creations on the farm
  const json keys = farm_->control_ok("GET", "/render/keys");  // held: the loop reads into it
  for (const auto& k : keys["keys"])
    if (k.value("state", "") == "created") made[k["job_id"].get<std::int64_t>()] += k["creates"].get<int>();
  EXPECT_EQ(made.size(), ok_jobs.size());
  for (const auto& [job, creates] : made) {
    EXPECT_EQ(creates, 1) << "job " << job;
    EXPECT_TRUE(ok_jobs.count(job)) << "job " << job << " was made, but no post was told so";
  }
  std::string tally;
  for (const auto& [a, n] : others) tally += std::to_string(n) + " x " + a.substr(0, 200) + "\n";
  RecordProperty("ok", static_cast<int>(ok_jobs.size()));
  EXPECT_EQ(ok_jobs.size(), static_cast<std::size_t>(kPosts)) << tally;
}

// A submission kept while the farm is away, a sign-out, a sign-in as
// another account with the farm up, then back as the first: nothing goes
// under the other account, and the first account's sign-in sends it on by
// itself, once.
TEST_F(RunningApp, TheSignInOfItsAccountSendsAKeptSubmissionOn) {
  farm_->add_account({{"id", 2002}, {"username", "other"}, {"password", "other-password"}});
  const std::string scene = manifest_scene(home_->root() / "scenes", "sid-switch");
  struct FarmBack {
    const FarmEmulatorProcess& f;
    ~FarmBack() { f.control_ok("POST", "/outage", {{"on", false}}); }
  } back{*farm_};
  farm_->control_ok("POST", "/outage", {{"on", true}});
  auto heard = client().submit(scene, "maya");
  ASSERT_EQ(heard.json()["status"], "kept") << heard.body;
  ASSERT_EQ(heard.json()["code"], "net.unreachable") << heard.body;
  auto out = app_->call("auth_logout");
  ASSERT_TRUE(out && out->ok);
  farm_->control_ok("POST", "/outage", {{"on", false}});
  auto other = app_->call("auth_login", {{"username", "other"}, {"password", "other-password"}, {"remember", false}});
  ASSERT_TRUE(other && other->ok);
  // The other account's own passes have nothing of it to send.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(jobs_made(), 0u);

  auto first = app_->call("auth_login", {{"username", "demo"}, {"password", "demo-password"}, {"remember", false}});
  ASSERT_TRUE(first && first->ok);
  const auto sent = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (app_->ctx()->render_store.inflight_get("sid-switch") && std::chrono::steady_clock::now() < sent)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(app_->ctx()->render_store.inflight_get("sid-switch")) << "the kept submission was not sent";
  const json keys = farm_->control_ok("GET", "/render/keys")["keys"];
  ASSERT_EQ(keys.size(), 1u) << keys.dump();
  EXPECT_EQ(keys[0]["account"], 1001);
  EXPECT_EQ(keys[0]["creates"], 1);
  auto listed = app_->call("plugin_submissions");
  ASSERT_TRUE(listed && listed->ok);
  ASSERT_EQ(listed->value.size(), 1u);
  EXPECT_EQ(listed->value[0]["state"], "submitted") << listed->value[0].dump();
}

// Polls GET /jobs/{id} until its state is not `from`, within a minute;
// answers the last status.
json poll_past(const BridgeClient& c, const std::string& id, const std::string& from) {
  json last;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    auto r = c.status(id);
    last = r.status == 200 ? r.json() : json();
    if (last.is_object() && last.value("state", "") != from) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < give_up);
  return last;
}

// A plug-in that polls is told the truth to the end: a submission the farm
// is too busy to take reads kept, nothing done, until it is the job it
// became; one the farm then refuses for good reads failed, with the farm's
// reason. The words come in the user's language, the code beside them.
TEST_F(RunningApp, APolledKeptSubmissionIsNotDoneUntilItIs) {
  app_->ctx()->settings_store.set_app_setting("ui_locale", "de-DE");
  BridgeClient c = client();
  const json busy = {{"path", "/render/create/simple/maya"}, {"status", 503}, {"json", {{"message", "busy"}}}};
  farm_->add_fault(busy);
  ASSERT_EQ(c.submit(manifest_scene(home_->root() / "scenes" / "busy", "sid-busy"), "maya", true).status, 202);
  const json kept = poll_past(c, "sid-busy", "queued");
  EXPECT_EQ(kept["state"], "kept") << kept.dump();
  EXPECT_EQ(kept["progress"], 0.0) << kept.dump();
  EXPECT_EQ(kept["code"], "api.busy") << kept.dump();
  EXPECT_TRUE(kept.value("message", "").starts_with("Die Farm ist ausgelastet.")) << kept.dump();
  EXPECT_EQ(jobs_made(), 0u);

  farm_->control("DELETE", "/faults");
  ASSERT_TRUE(app_->call("render_resume_all")->ok);
  const json done = poll_past(c, "sid-busy", "kept");
  EXPECT_EQ(done["state"], "submitted") << done.dump();
  EXPECT_EQ(done["progress"], 1.0);
  ASSERT_EQ(jobs_made(), 1u);
  EXPECT_EQ(done["job_id"], farm_->control_ok("GET", "/render/keys")["keys"][0]["job_id"]) << done.dump();

  const int still_busy = farm_->add_fault(busy);
  ASSERT_EQ(c.submit(manifest_scene(home_->root() / "scenes" / "refused", "sid-refused"), "maya", true).status, 202);
  ASSERT_EQ(poll_past(c, "sid-refused", "queued")["state"], "kept");
  // The refusal stands behind the busy answer before that goes: a farm that
  // serves again wakes the kept retry at once, which must meet the refusal.
  farm_->add_fault({{"path", "/render/create/simple/maya"}, {"status", 422}, {"json", {{"message", "scene invalid"}}}});
  farm_->control("DELETE", "/faults/" + std::to_string(still_busy));
  ASSERT_TRUE(app_->call("render_resume_all")->ok);
  const json refused = poll_past(c, "sid-refused", "kept");
  EXPECT_EQ(refused["state"], "failed") << refused.dump();
  EXPECT_EQ(refused["code"], "render.submit-failed");
  EXPECT_EQ(refused["error"], "Die Farm hat den Render-Job nicht angenommen: scene invalid") << refused.dump();
  EXPECT_EQ(jobs_made(), 1u);
}

// What the storage has read of PUT bodies, by its own count.
std::uint64_t storage_read(const FarmEmulatorProcess& farm) {
  return farm.control_ok("GET", "/storage/put-rate")["bytes_read"].get<std::uint64_t>();
}

// The storage reads nothing more: no body is being read, and a second later
// the count is where it was. Answers the count.
std::uint64_t storage_holds(const FarmEmulatorProcess& farm) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (farm.control_ok("GET", "/storage/put-rate")["reading"] != 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::uint64_t held = storage_read(farm);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(storage_read(farm), held) << "the storage read on";
  return held;
}

bool storage_moves(const FarmEmulatorProcess& farm, std::uint64_t from) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (storage_read(farm) <= from && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return storage_read(farm) > from;
}

// A paused submission's poll and its row say that it waits for the
// artist's Resume, not that it goes by itself.
void expect_told_paused(ShellApp& app, const BridgeClient& c, const std::string& sid) {
  const json polled = c.status(sid).json();
  EXPECT_EQ(polled["state"], "kept") << polled.dump();
  EXPECT_EQ(polled["code"], "render.paused") << polled.dump();
  EXPECT_EQ(polled["message"],
            "Paused in the app \u2014 it waits for you to resume it there, one job at most; do not submit it again.")
      << polled.dump();
  auto listed = app.call("plugin_submissions");
  ASSERT_TRUE(listed && listed->ok);
  ASSERT_EQ(listed->value.size(), 1u) << listed->value.dump();
  EXPECT_EQ(listed->value[0]["state"], "paused") << listed->value.dump();
}

// A plug-in submission's upload is steered from its row as any upload:
// paused (the storage reads nothing more), resumed, and cancelled (here
// while paused), after which no job is made and a polling plug-in reads it
// as cancelled.
TEST_F(RunningApp, ItsUploadIsPausedResumedAndCancelledFromItsRow) {
  constexpr std::size_t kTexture = 1'500'000;
  farm_->control_ok("POST", "/storage/put-rate", {{"shared_bytes_per_sec", 250'000}});
  BridgeClient c = client();
  const std::string scene = manifest_scene(home_->root() / "scenes" / "steer", "sid-steer", kTexture);
  ASSERT_EQ(c.submit(scene, "maya", true).status, 202);
  ASSERT_TRUE(storage_moves(*farm_, 100'000)) << "the upload did not start";

  auto paused = app_->call("upload_pause", {{"id", "sid-steer"}});
  ASSERT_TRUE(paused && paused->ok) << (paused ? paused->value.dump() : "no answer");
  const std::uint64_t held = storage_holds(*farm_);
  EXPECT_LT(held, kTexture);
  expect_told_paused(*app_, c, "sid-steer");

  auto resumed = app_->call("upload_resume", {{"id", "sid-steer"}});
  ASSERT_TRUE(resumed && resumed->ok) << resumed->value.dump();
  EXPECT_TRUE(storage_moves(*farm_, held)) << "the upload did not go on after Resume";
  EXPECT_EQ(c.status("sid-steer").json()["state"], "queued") << "the resumed submission still reads paused";
  EXPECT_NE(app_->call("plugin_submissions")->value[0]["state"], "paused");

  // Cancelled while paused again: a paused run stops as a running one does.
  ASSERT_TRUE(app_->call("upload_pause", {{"id", "sid-steer"}})->ok);
  storage_holds(*farm_);
  auto cancelled = app_->call("upload_cancel", {{"jobId", "sid-steer"}});
  ASSERT_TRUE(cancelled && cancelled->ok) << cancelled->value.dump();
  const json polled = poll_past(c, "sid-steer", "kept");
  EXPECT_EQ(polled["state"], "cancelled") << polled.dump();
  EXPECT_EQ(polled["code"], "render.cancelled") << polled.dump();
  EXPECT_EQ(polled["message"], "Cancelled \u2014 no render job was made.") << polled.dump();
  EXPECT_LT(storage_holds(*farm_), kTexture);
  EXPECT_EQ(jobs_made(), 0u);
  EXPECT_FALSE(app_->ctx()->render_store.inflight_get("sid-steer")) << "a cancelled submission would come back";
  auto listed = app_->call("plugin_submissions");
  ASSERT_TRUE(listed && listed->ok);
  ASSERT_EQ(listed->value.size(), 1u);
  EXPECT_EQ(listed->value[0]["state"], "cancelled");
  EXPECT_EQ(listed->value[0]["errorCode"], "render.cancelled");
  // Nothing of it is sent again.
  ASSERT_TRUE(app_->call("render_resume_all")->ok);
  EXPECT_EQ(jobs_made(), 0u);
}

// A paused submission holds up no quit: the quit steps run and the
// application ends, its paused run stopped where it was. At the next start
// it comes back paused, its row too, and goes on from there on Resume.
TEST_F(RunningApp, APausedSubmissionHoldsUpNoQuitAndComesBackPaused) {
  // The transfer history records from the launch after the first remembered sign-in.
  ASSERT_TRUE(app_->call("auth_login", {{"username", "demo"}, {"password", "demo-password"}, {"remember", true}})->ok);
  app_.reset();
  app_.emplace();
  app_->start();
  farm_->control_ok("POST", "/storage/put-rate", {{"shared_bytes_per_sec", 250'000}});
  ASSERT_EQ(
      client().submit(manifest_scene(home_->root() / "scenes" / "held", "sid-held", 1'500'000), "maya", true).status,
      202);
  ASSERT_TRUE(storage_moves(*farm_, 100'000)) << "the upload did not start";
  ASSERT_TRUE(app_->call("upload_pause", {{"id", "sid-held"}})->ok);
  const std::uint64_t held = storage_holds(*farm_);
  const auto row_paused = [&] {
    auto rows = app_->call("transfers_list", {{"filter", json::object()}});
    for (const auto& r : rows->value)
      if (r["engineId"] == "sid-held") return r["paused"] == true;
    return false;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!row_paused() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(row_paused()) << "the row never said paused";
  app_->lifecycle()->quitting.store(true);
  app_->desktop.request_exit(0);
  EXPECT_EQ(app_->desktop.wait_exit(std::chrono::seconds(10)), 0);
  const auto from = std::chrono::steady_clock::now();
  app_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - from, std::chrono::seconds(20)) << "the paused run held the end up";

  app_.emplace();
  app_->start();
  EXPECT_TRUE(row_paused()) << "the row came back running";
  // Its attempt starts by itself (the sign-in remembered), held.
  const auto attempt = [&] { return app_->ctx()->pause_switches->find("sid-held"); };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!attempt() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(attempt()) << "the kept submission was not taken up";
  EXPECT_TRUE(attempt()->sw->get()) << "its attempt started running";
  EXPECT_EQ(storage_holds(*farm_), held) << "the paused submission was sent on by itself";
  expect_told_paused(*app_, client(), "sid-held");
  ASSERT_TRUE(app_->call("upload_resume", {{"id", "sid-held"}})->ok);
  EXPECT_TRUE(storage_moves(*farm_, held)) << "the upload did not go on after Resume";
  const auto polled = [&] {
    auto r = client().status("sid-held");
    return r.status == 200 ? r.json().value("state", "") : "";
  };
  const auto end_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (polled() != "submitted" && std::chrono::steady_clock::now() < end_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(polled(), "submitted");
  EXPECT_EQ(jobs_made(), 1u);
}

// A cancel is heard also once the plug-in was told early that its job is
// kept (the farm slow to sign the upload); a cancel once the render request
// is on its way says that it is too late, and the job is made.
TEST_F(RunningApp, ACancelAfterTheEarlyAnswerStopsItAndOneAfterTheRequestIsTooLate) {
  BridgeClient c = client();
  const int slow = farm_->add_fault({{"path", "/uploads/sign-batch"}, {"delay_ms", 8000}});
  auto heard = c.submit(manifest_scene(home_->root() / "scenes" / "slow", "sid-slow"), "maya");
  ASSERT_EQ(heard.json()["status"], "kept") << heard.body;
  auto cancelled = app_->call("upload_cancel", {{"jobId", "sid-slow"}});
  ASSERT_TRUE(cancelled && cancelled->ok) << cancelled->value.dump();
  const json polled = poll_past(c, "sid-slow", "kept");
  EXPECT_EQ(polled["state"], "cancelled") << polled.dump();
  farm_->control("DELETE", "/faults/" + std::to_string(slow));
  EXPECT_EQ(jobs_made(), 0u);

  const int creating = farm_->add_fault({{"path", "/render/create/simple/maya"}, {"delay_ms", 3000}});
  ASSERT_EQ(c.submit(manifest_scene(home_->root() / "scenes" / "late", "sid-late"), "maya", true).status, 202);
  const auto asked = [&] {
    for (const auto& r : farm_->requests())
      if (r.value("path", "").ends_with("/render/create/simple/maya")) return true;
    return false;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!asked() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(asked()) << "the job was never asked for";
  auto late = app_->call("upload_cancel", {{"jobId", "sid-late"}});
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->ok);
  EXPECT_EQ(late->value["code"], "render.cancel-too-late") << late->value.dump();
  const json made = poll_past(c, "sid-late", "queued");
  EXPECT_EQ(made["state"], "submitted") << made.dump();
  // Once it is a job, a cancel is too late too, and names the job.
  auto after = app_->call("upload_cancel", {{"jobId", "sid-late"}});
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->ok) << after->value.dump();
  EXPECT_EQ(after->value["code"], "render.cancel-too-late") << after->value.dump();
  EXPECT_EQ(after->value["params"], json({{"detail", "made"}, {"job", made["job_id"]}})) << after->value.dump();
  EXPECT_EQ(jobs_made(), 1u);
  farm_->control("DELETE", "/faults/" + std::to_string(creating));
}

// A kept submission that fails later, while its plug-in may be long gone,
// reaches the artist: a bell item and a desktop notification, in the user's
// language, naming the scene; its row says why, by its code.
TEST_F(RunningApp, AKeptSubmissionThatFailsLaterIsToldOnTheBellAndTheDesktop) {
  auto ctx = app_->ctx();
  ctx->settings_store.set_app_setting("ui_v2_last", "1");
  ctx->settings_store.set_app_setting("ui_locale", "de-DE");
  ASSERT_TRUE(app_->call("notify_prefs_set", {{"enabled", true}, {"kinds", {"failed"}}})->ok);
  const fs::path dir = home_->root() / "scenes" / "lost";
  const std::string scene = manifest_scene(dir, "sid-lost");
  struct FarmBack {
    const FarmEmulatorProcess& f;
    ~FarmBack() { f.control_ok("POST", "/outage", {{"on", false}}); }
  } back{*farm_};
  farm_->control_ok("POST", "/outage", {{"on", true}});
  auto heard = client().submit(scene, "maya");
  ASSERT_EQ(heard.json()["status"], "kept") << heard.body;
  // The texture goes while the farm is away.
  fs::remove(dir / "proj" / "tex" / "a.png");
  farm_->control_ok("POST", "/outage", {{"on", false}});
  ASSERT_TRUE(app_->call("render_resume_all")->ok);

  json item;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (item.is_null() && std::chrono::steady_clock::now() < give_up) {
    auto listed = app_->call("bell_list");
    if (listed && listed->ok)
      for (const auto& i : listed->value)
        if (i["kind"] == "plugin") item = json::parse(i.dump());
    if (item.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(item.is_null()) << "no bell item";
  EXPECT_EQ(item["textKey"], "plugin.bell.failed");
  EXPECT_EQ(item["scene"], "shot.mb");
  EXPECT_EQ(item["params"]["code"], "render.not-packaged") << item.dump();
  EXPECT_FALSE(item["read"].get<bool>());

  std::vector<platform::Notification> shown;
  while (shown.empty() && std::chrono::steady_clock::now() < give_up) {
    shown = app_->desktop.notifications();
    if (shown.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Eine Szene aus einem 3D-Programm konnte nicht an die Farm gesendet werden");
  ASSERT_TRUE(shown[0].body);
  EXPECT_TRUE(shown[0].body->starts_with("shot.mb \u2014 ")) << *shown[0].body;
  EXPECT_NE(shown[0].body->find("a.png"), std::string::npos) << *shown[0].body;

  auto rows = app_->call("plugin_submissions");
  ASSERT_TRUE(rows && rows->ok);
  ASSERT_EQ(rows->value.size(), 1u);
  EXPECT_EQ(rows->value[0]["state"], "failed");
  EXPECT_EQ(rows->value[0]["errorCode"], "render.not-packaged");
}

constexpr const char* kCrashChildEnv = "PMF_SUBMIT_CRASH_CHILD";

// Quits the application while the plug-in waits for `scene` (its upload
// under way); answers what the plug-in heard.
json quit_while_posting(ShellApp& a, const BridgeClient& c, const std::string& scene) {
  std::string heard;
  std::thread post([&] { heard = c.submit(scene, "maya").body; });
  auto registry = a.app.state().get<submission::SubmissionRegistry>("SubmissionRegistry");
  const auto uploading = [&] {
    for (const auto& s : registry->snapshot())
      if (s.state == submission::SubmissionState::uploading) return true;
    return false;
  };
  for (int i = 0; i < 6000 && !uploading(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(uploading());
  // Quit anyway.
  a.lifecycle()->quitting.store(true);
  a.desktop.request_exit(0);
  post.join();
  return json::parse(heard, nullptr, false);
}

// The application in a child process: signs in and posts one scene, which
// the farm holds; the parent kills it there.
TEST(SubmitCrashChild, PostsAndIsKilled) {
  const char* arg = std::getenv(kCrashChildEnv);
  if (!arg) GTEST_SKIP() << "runs as the crash test's child";
  const json spec = json::parse(arg);
  setenv("PMF_DATA_HOME", spec["home"].get<std::string>().c_str(), 1);
  setenv("PMF_API_HOST", spec["api_host"].get<std::string>().c_str(), 1);
  setenv("PMF_EXTRA_CA_FILE", spec["ca_file"].get<std::string>().c_str(), 1);
  setenv("PMF_BRIDGE_PORTS", "0", 1);
  // With "answer": the farm is put in `trouble` after the sign-in (the farm
  // away, a fault of its own), the scenes are posted (or the application
  // quits while the one scene waits), what the plug-in heard is written
  // there, and the child waits for its kill.
  const bool answer = spec.contains("answer");
  ShellApp a;
  a.start();
  auto in = a.call("auth_login",
                   {{"username", "demo"}, {"password", "demo-password"}, {"remember", spec.value("remember", answer)}});
  ASSERT_TRUE(in && in->ok);
  BridgeClient c = BridgeClient::from_data_dir(
      (fs::path(spec["home"].get<std::string>()) / "data" / "PloverManticDesktop").string());
  if (answer) {
    httplib::Client control("http://" + spec["control"].get<std::string>());
    // An outage answers once the farm's servers have stopped, which waits for
    // the requests in flight: seconds on a loaded machine.
    control.set_read_timeout(120);
    const json trouble = spec.value("trouble", json("outage"));
    auto put = trouble == "outage" ? control.Post("/outage", R"({"on":true})", "application/json")
                                   : control.Post("/faults", trouble.dump(), "application/json");
    ASSERT_TRUE(put && put->status == 200);
    json heard = json::array();
    if (spec.value("quit", false)) {
      heard.push_back(quit_while_posting(a, c, spec["scenes"][0].get<std::string>()));
    } else {
      for (const auto& scene : spec["scenes"]) heard.push_back(json::parse(c.submit(scene, "maya").body));
    }
    const std::string path = spec["answer"].get<std::string>();
    std::ofstream(path + ".part") << heard.dump();
    fs::rename(path + ".part", path);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  c.submit(spec["scene"].get<std::string>(), "maya");
  ADD_FAILURE() << "the held post answered";
}

// Waits for one log message: the capture sees each event as it is made.
class LogWaiter {
 public:
  explicit LogWaiter(std::string message) : message_(std::move(message)) {
    log::testing::set_capture([this](const log::testing::CapturedEvent& e) {
      if (e.message != message_) return;
      std::lock_guard l(mu_);
      seen_ = e;
      cv_.notify_all();
    });
  }
  ~LogWaiter() { log::testing::set_capture(nullptr); }
  bool wait() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return seen_.has_value(); });
  }
  // A field of the last such line ("" when none was seen).
  std::string field(std::string_view name) {
    std::lock_guard l(mu_);
    const std::string* v = seen_ ? seen_->field(name) : nullptr;
    return v ? *v : "";
  }

 private:
  std::string message_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<log::testing::CapturedEvent> seen_;
};

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool any_s3_put(const FarmEmulatorProcess& farm) {
  for (const auto& r : farm.requests("", "PUT"))
    if (r["server"] == "s3") return true;
  return false;
}

// Where the child dies, and how the farm holds it there.
struct HeldStep {
  const char* name;
  std::function<void(FarmEmulatorProcess&)> hold;
  std::function<bool(const FarmEmulatorProcess&)> reached;
  std::size_t jobs_at_kill;
  // The dead run still holds the project lease: the restart waits out its TTL.
  bool lease_left_held;
  // The resume only settles the queue row: nothing is uploaded again.
  bool nothing_resent;
};

const HeldStep kHeldSteps[] = {
    {"MidUpload",
     [](FarmEmulatorProcess& f) {
       f.add_fault({{"server", "s3"}, {"method", "PUT"}, {"path_prefix", "/"}, {"hang", true}});
     },
     any_s3_put, 0, true, false},
    {"BetweenUploadAndEnqueue",
     [](FarmEmulatorProcess& f) {
       f.add_fault({{"path", "/render/plugin/sign-sidecars"}, {"hang", true}});
     },
     [](const FarmEmulatorProcess& f) { return !f.requests("/render/plugin/sign-sidecars", "POST").empty(); }, 0, false,
     false},
    // The farm made the job and never answered: the queue row is still pending.
    {"InsideTheEnqueue",
     [](FarmEmulatorProcess& f) {
       f.control_ok("POST", "/render/answers", {{"mode", "hang"}});
     },
     [](const FarmEmulatorProcess& f) { return jobs_made(f) == 1; }, 1, false, true},
};

// A post killed with SIGKILL at a step the farm holds, then the application
// started again on the same data folder.
class SubmitCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PMF_TEST_BINARY_DIR")) GTEST_SKIP() << "farm emulator not built";
    FarmEmulatorProcess::Options o;
    o.demo = true;
    farm_.emplace(o);
    root_ = pmf::test::temp_folder("pmf-submit-crash");
  }
  void TearDown() override {
    app_.reset();
    unsetenv("PMF_BRIDGE_PORTS");
    unsetenv("PMF_EXTRA_CA_FILE");
    unsetenv("PMF_API_HOST");
    unsetenv("PMF_DATA_HOME");
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  FarmEmulatorProcess& farm() { return *farm_; }

  // Posts from a child application and kills it once `reached` holds (the
  // farm's record of what it was sent marks the step).
  void post_and_kill(const std::string& scene, const std::function<bool()>& reached) {
    const json spec = {
        {"home", root_.string()}, {"api_host", farm().api_host()}, {"ca_file", farm().ca_file()}, {"scene", scene}};
    const pid_t child = spawn_test_child("SubmitCrashChild.PostsAndIsKilled", kCrashChildEnv, spec.dump());
    ASSERT_GT(child, 0);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!reached() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool there = reached();
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(there) << "the child never reached the hold";
    ASSERT_TRUE(WIFSIGNALED(status));
  }

  // Holds the farm at the step, posts `scene` and kills the poster there;
  // then lets the farm answer again.
  void kill_at(const HeldStep& step, const std::string& scene) {
    step.hold(farm());
    ASSERT_NO_FATAL_FAILURE(post_and_kill(scene, [&] { return step.reached(farm()); }));
    EXPECT_EQ(jobs_made(farm()), step.jobs_at_kill);
    farm().control("DELETE", "/faults");
    farm().control_ok("POST", "/render/answers", json::object());
    farm().control_ok("POST", "/release-hangs");
  }

  // The application again on the same folder; its start-up sweep has found
  // nobody signed in (so it touched nothing) before it signs in.
  void restart_and_sign_in() {
    setenv("PMF_DATA_HOME", root_.c_str(), 1);
    setenv("PMF_API_HOST", farm().api_host().c_str(), 1);
    setenv("PMF_EXTRA_CA_FILE", farm().ca_file().c_str(), 1);
    setenv("PMF_BRIDGE_PORTS", "0", 1);
    LogWaiter swept("plugin submit resume: no profile — in-flight submissions wait");
    app_.emplace();
    app_->start();
    ASSERT_TRUE(swept.wait()) << "the start-up sweep never ran";
    auto in = app_->call("auth_login", {{"username", "demo"}, {"password", "demo-password"}, {"remember", false}});
    ASSERT_TRUE(in && in->ok);
  }

  std::optional<state::InflightSubmitRow> row(const std::string& sid) {
    return app_->ctx()->render_store.inflight_get(sid);
  }
  json record() {
    auto listed = app_->call("plugin_submissions");
    EXPECT_TRUE(listed && listed->ok);
    if (!listed || listed->value.size() != 1) return json();
    return json::parse(listed->value[0].dump());
  }
  std::shared_ptr<submission::AutopackagePipeline> pipeline() {
    return app_->app.state().get<submission::AutopackagePipeline>("AutopackagePipeline");
  }
  void resume() {
    auto resumed = app_->call("render_resume_all");
    ASSERT_TRUE(resumed && resumed->ok);
  }

  // Every file of the package is stored whole, and the job's sidecar keys
  // name stored objects.
  void expect_package_stored(const fs::path& scenes) {
    std::map<std::string, json> stored;
    const json listed = farm().control_ok("GET", "/objects?prefix=u1001/proj/")["objects"];
    for (const auto& o : listed) stored[o["key"].get<std::string>()] = o;
    for (const char* rel : {"proj/shot.mb", "proj/tex/a.png"}) {
      const std::string bytes = file_bytes(scenes / rel);
      const auto crc = static_cast<std::uint32_t>(
          ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
      auto it = stored.find(std::string("u1001/") + rel);
      ASSERT_NE(it, stored.end()) << rel << " not in " << listed.dump();
      EXPECT_EQ(it->second["size"], bytes.size()) << rel;
      EXPECT_EQ(it->second["crc32"], api::crc32_checksum_text(crc)) << rel;
    }
    std::set<std::string> sidecars;
    const json signed_sidecars = farm().control_ok("GET", "/sidecars")["sidecars"];
    for (const auto& s : signed_sidecars)
      if (s["stored"].get<bool>() && s["crc32_matches"].get<bool>()) sidecars.insert(s["key"].get<std::string>());
    auto creates = farm().requests("/render/create/simple/maya", "POST");
    ASSERT_FALSE(creates.empty());
    const json body = json::parse(creates.back()["body"].get<std::string>());
    for (auto k : {"s3_scene_info_path", "s3_analyze_path", "s3_file_list_path"})
      EXPECT_TRUE(sidecars.count(body[k].get<std::string>())) << k << " " << body.dump();
  }

  // The farm's render keys: one per submission however often it was sent.
  json render_keys() { return farm().control_ok("GET", "/render/keys")["keys"]; }

  std::optional<FarmEmulatorProcess> farm_;
  fs::path root_;
  std::optional<ShellApp> app_;
};

void PrintTo(const HeldStep& s, std::ostream* os) { *os << s.name; }

// A plug-in posts while the farm is in trouble, or while the application
// quits; the application is killed while the submissions wait; the farm
// answers again before or after the application starts again. Every
// submission becomes one job, one create each, without Resume.
struct KeptCase {
  const char* name;
  json trouble;       // "outage": the farm away; else a fault of the farm
  const char* heard;  // the code of what the plug-in is told it waits for
  int scenes = 1;
  bool back_before_restart = true;
  bool quit = false;           // the application quits while the plug-in waits
  bool flap = false;           // the farm comes and goes before the kill, storage slowed
  bool other_account = false;  // after the restart another account signs in first (nothing remembered)
};

void PrintTo(const KeptCase& k, std::ostream* os) { *os << k.name; }

const KeptCase kKeptCases[] = {
    {"AwayBackBeforeTheRestart", "outage", "net.unreachable"},
    {"AwayBackAfterTheRestart", "outage", "net.unreachable", 1, false},
    {"GatewayPage",
     {{"path", "/auth/profile"},
      {"status", 502},
      {"body", "<html>502 Bad Gateway</html>"},
      {"content_type", "text/html"}},
     "api.busy"},
    {"QuitWhileUploading",
     {{"server", "s3"}, {"method", "PUT"}, {"path_prefix", "/"}, {"hang", true}},
     "lifecycle.closing",
     1,
     true,
     true},
    {"FlappingFarm", "outage", "net.unreachable", 5, true, false, true},
    {"AnotherAccountFirst", "outage", "net.unreachable", 1, true, false, false, true},
};

class SubmitWhileFarmDown : public SubmitCrash, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(SubmitWhileFarmDown, IsKeptAcrossAKillAndSentOnceTheFarmAnswers) {
  const KeptCase& k = GetParam();
  std::vector<std::string> sids, scenes;
  for (int i = 0; i < k.scenes; ++i) {
    sids.push_back("sid-away-" + std::to_string(i));
    scenes.push_back(manifest_scene(root_ / "scenes" / sids.back(), sids.back()));
  }
  if (k.other_account) farm().add_account({{"id", 2002}, {"username", "other"}, {"password", "other-password"}});
  const fs::path answer = root_ / "answer.json";
  json spec = {
      {"home", root_.string()},      {"api_host", farm().api_host()}, {"ca_file", farm().ca_file()}, {"scenes", scenes},
      {"control", farm().control()}, {"answer", answer.string()},     {"trouble", k.trouble},        {"quit", k.quit}};
  if (k.other_account) spec["remember"] = false;
  const pid_t child = spawn_test_child("SubmitCrashChild.PostsAndIsKilled", kCrashChildEnv, spec.dump());
  ASSERT_GT(child, 0);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(answer) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (k.flap) {
    // The child's passes are cut at their steps by a farm that comes and
    // goes; the kill comes while it is there.
    farm().flap(2, std::chrono::milliseconds(300), std::chrono::milliseconds(300));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(fs::exists(answer)) << "the plug-in had no answer";
  const json heard = json::parse(file_bytes(answer));
  ASSERT_EQ(heard.size(), scenes.size()) << heard.dump();
  for (const auto& h : heard) {
    EXPECT_EQ(h["status"], "kept") << h.dump();
    EXPECT_EQ(h["code"], k.heard) << h.dump();
  }
  if (!k.flap) {
    EXPECT_EQ(jobs_made(farm()), 0u);
  }
  farm().control("DELETE", "/faults");

  setenv("PMF_DATA_HOME", root_.c_str(), 1);
  setenv("PMF_API_HOST", farm().api_host().c_str(), 1);
  setenv("PMF_EXTRA_CA_FILE", farm().ca_file().c_str(), 1);
  setenv("PMF_BRIDGE_PORTS", "0", 1);
  if (k.back_before_restart) farm().control_ok("POST", "/outage", {{"on", false}});
  {
    LogWaiter swept("plugin submit resume: no profile — in-flight submissions wait");
    app_.emplace();
    app_->start();
    if (!k.other_account) {
      // Listed at once from what the application kept, before the farm was
      // asked anything; a plug-in polling the bridge hears them kept.
      auto listed = app_->call("plugin_submissions");
      ASSERT_TRUE(listed && listed->ok);
      std::set<std::string> shown;
      for (const auto& r : listed->value) {
        shown.insert(r["submissionId"].get<std::string>());
        if (!k.back_before_restart) {
          EXPECT_EQ(r["state"], "retrying") << r.dump();
        }
      }
      EXPECT_EQ(shown, std::set<std::string>(sids.begin(), sids.end())) << listed->value.dump();
      if (!k.back_before_restart) {
        const auto polled = BridgeClient::from_data_dir((root_ / "data" / "PloverManticDesktop").string());
        for (const auto& sid : sids) EXPECT_EQ(polled.status(sid).json()["state"], "kept") << sid;
      }
    }
    // Started signed out, or with the farm away: the start-up sweep waits.
    if (!k.back_before_restart || k.other_account) {
      ASSERT_TRUE(swept.wait()) << "the start-up sweep never ran";
    }
  }
  if (!k.back_before_restart) farm().control_ok("POST", "/outage", {{"on", false}});
  if (k.other_account) {
    auto other = app_->call("auth_login", {{"username", "other"}, {"password", "other-password"}, {"remember", false}});
    ASSERT_TRUE(other && other->ok);
    auto first = app_->call("auth_login", {{"username", "demo"}, {"password", "demo-password"}, {"remember", false}});
    ASSERT_TRUE(first && first->ok);
  }
  const auto left = [&] {
    return std::any_of(sids.begin(), sids.end(), [&](const auto& sid) { return row(sid).has_value(); });
  };
  const auto sent = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (left() && std::chrono::steady_clock::now() < sent) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(left()) << "a kept submission was not sent";
  EXPECT_EQ(jobs_made(farm()), scenes.size());
  const json keys = render_keys();
  EXPECT_EQ(keys.size(), scenes.size()) << keys.dump();
  for (const auto& key : keys) {
    EXPECT_EQ(key["creates"], 1) << key.dump();
    EXPECT_EQ(key["account"], 1001) << key.dump();
  }
  auto listed = app_->call("plugin_submissions");
  ASSERT_TRUE(listed && listed->ok);
  for (const auto& r : listed->value) {
    EXPECT_EQ(r["state"], "submitted") << r.dump();
    // Jobs the killed run made itself are listed from its history.
    if (!k.flap) {
      EXPECT_EQ(r["resumed"], true) << r.dump();
    }
  }
}

// The list of plug-in submissions after a restart still holds those of the
// earlier run, with their jobs, and a failure with its code and the values its
// words need, as the page read it before the restart.
TEST_F(SubmitCrash, TheListAfterARestartHoldsTheEarlierSubmissions) {
  setenv("PMF_DATA_HOME", root_.c_str(), 1);
  setenv("PMF_API_HOST", farm().api_host().c_str(), 1);
  setenv("PMF_EXTRA_CA_FILE", farm().ca_file().c_str(), 1);
  setenv("PMF_BRIDGE_PORTS", "0", 1);
  app_.emplace();
  app_->start();
  auto in = app_->call("auth_login", {{"username", "demo"}, {"password", "demo-password"}, {"remember", true}});
  ASSERT_TRUE(in && in->ok);
  // The transfer history is on from the launch after the account's first sign-in.
  app_.reset();
  app_.emplace();
  app_->start();
  auto posted = BridgeClient::from_data_dir((root_ / "data" / "PloverManticDesktop").string())
                    .submit(manifest_scene(root_ / "scenes", "sid-earlier"), "maya");
  ASSERT_EQ(posted.status, 200) << posted.body;
  ASSERT_EQ(posted.json()["status"], "ok") << posted.body;
  ASSERT_EQ(render_keys().size(), 1u);
  // A manifest naming a file that is not there: refused for good, by its code.
  const std::string gone = manifest_scene(root_ / "scenes" / "gone", "sid-gone");
  fs::remove(root_ / "scenes" / "gone" / "proj" / "tex" / "a.png");
  auto refused = BridgeClient::from_data_dir((root_ / "data" / "PloverManticDesktop").string()).submit(gone, "maya");
  ASSERT_EQ(refused.json()["status"], "failed") << refused.body;
  // A farm that refuses the job for good, after every file went up.
  farm().add_fault({{"path", "/render/create/simple/maya"},
                    {"status", 422},
                    {"json", {{"message", "scene invalid"}}},
                    {"count", 1}});
  auto farm_refused = BridgeClient::from_data_dir((root_ / "data" / "PloverManticDesktop").string())
                          .submit(manifest_scene(root_ / "scenes" / "refused", "sid-refused"), "maya");
  ASSERT_EQ(farm_refused.json()["status"], "failed") << farm_refused.body;
  auto before = app_->call("plugin_submissions");
  ASSERT_TRUE(before && before->ok);
  ASSERT_EQ(before->value.size(), 3u) << before->value.dump();
  const json failed_before = json::parse(before->value[1].dump());
  ASSERT_EQ(failed_before["errorCode"], "render.not-packaged") << failed_before.dump();
  const json refused_before = json::parse(before->value[2].dump());
  ASSERT_EQ(refused_before["errorCode"], "render.submit-failed") << refused_before.dump();
  ASSERT_EQ(refused_before["errorParams"], json({{"detail", "farm"}, {"reason", "scene invalid"}}));
  ASSERT_EQ(refused_before["percent"], 100) << refused_before.dump();

  app_.reset();
  app_.emplace();
  app_->start();
  auto listed = app_->call("plugin_submissions");
  ASSERT_TRUE(listed && listed->ok);
  ASSERT_EQ(listed->value.size(), 3u) << listed->value.dump();
  // The farm's refusal keeps its reason, its program and its percent.
  const json refused_after = json::parse(listed->value[2].dump());
  EXPECT_EQ(refused_after["submissionId"], "sid-refused") << refused_after.dump();
  EXPECT_EQ(refused_after["errorCode"], "render.submit-failed") << refused_after.dump();
  EXPECT_EQ(refused_after["errorParams"], refused_before["errorParams"]) << refused_after.dump();
  EXPECT_EQ(refused_after["percent"], refused_before["percent"]) << refused_after.dump();
  EXPECT_EQ(refused_after["dcc"], "maya") << refused_after.dump();
  const json r = json::parse(listed->value[0].dump());
  EXPECT_EQ(r["submissionId"], "sid-earlier") << r.dump();
  EXPECT_EQ(r["sceneName"], "shot.mb");
  EXPECT_EQ(r["state"], "submitted");
  EXPECT_EQ(r["jobId"], render_keys()[0]["job_id"]);
  const json f = json::parse(listed->value[1].dump());
  EXPECT_EQ(f["submissionId"], "sid-gone") << f.dump();
  EXPECT_EQ(f["state"], "failed");
  EXPECT_EQ(f["errorCode"], "render.not-packaged") << f.dump();
  EXPECT_EQ(f["errorParams"], failed_before["errorParams"]) << f.dump();
  // The transfer history words the same row by the same code and values.
  auto history = app_->call("transfers_list", {{"filter", json::object()}});
  ASSERT_TRUE(history && history->ok);
  bool seen = false;
  for (const auto& row : history->value)
    if (row["engineId"] == "sid-gone") {
      seen = true;
      EXPECT_EQ(row["reasonCode"], "render.not-packaged");
      EXPECT_EQ(json::parse(row["reasonParams"].dump()), failed_before["errorParams"]) << row.dump();
    }
  EXPECT_TRUE(seen) << history->value.dump();
}

// `pmf-harness serve` on the crash folder, its output in NAME.out and
// NAME.err there; answers its pid (0 when it could not start).
pid_t spawn_serve(const fs::path& root, const FarmEmulatorProcess& farm, const std::string& name) {
  const char* dir = std::getenv("PMF_TEST_BINARY_DIR");
  std::string exe = std::string(dir ? dir : "") + "/tools/harness/pmf-harness";
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view v = *e;
    if (!v.starts_with("PMF_DATA_HOME=") && !v.starts_with("PMF_API_HOST=")) env_text.emplace_back(v);
  }
  env_text.push_back("PMF_DATA_HOME=" + root.string());
  env_text.push_back("PMF_API_HOST=" + farm.api_host());
  env_text.push_back("PMF_EXTRA_CA_FILE=" + farm.ca_file());
  env_text.push_back("PMF_BRIDGE_PORTS=0");
  std::vector<char*> envp;
  for (auto& v : env_text) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string serve = "serve";
  char* argv[] = {exe.data(), serve.data(), nullptr};
  const std::string out = (root / (name + ".out")).string(), err = (root / (name + ".err")).string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : 0;
}

// A log-out, a closed terminal or a Ctrl-C ends `pmf-harness serve` (SIGTERM,
// SIGHUP, SIGINT) by the application's quit steps, within a few seconds: the
// plug-in waiting on an upload the farm holds hears that its job is kept for
// the next start, the project lease goes back to the farm, the database
// closes whole, and the process ends with 0. The next start lists the kept
// submission at once and makes its one job.
TEST_F(SubmitCrash, ASignalEndsTheApplicationByItsQuitSteps) {
  const char* dir = std::getenv("PMF_TEST_BINARY_DIR");
  if (!fs::exists(std::string(dir) + "/tools/harness/pmf-harness")) GTEST_SKIP() << "pmf-harness not built";
  setenv("PMF_DATA_HOME", root_.c_str(), 1);
  setenv("PMF_API_HOST", farm().api_host().c_str(), 1);
  setenv("PMF_EXTRA_CA_FILE", farm().ca_file().c_str(), 1);
  setenv("PMF_BRIDGE_PORTS", "0", 1);
  app_.emplace();
  app_->start();
  ASSERT_TRUE(app_->call("auth_login", {{"username", "demo"}, {"password", "demo-password"}, {"remember", true}})->ok);
  app_.reset();
  const fs::path product = root_ / "data" / "PloverManticDesktop";
  const std::pair<int, const char*> signals[] = {{SIGTERM, "term"}, {SIGINT, "int"}, {SIGHUP, "hup"}};
  for (const auto& [sig, sig_name] : signals) {
    SCOPED_TRACE(sig_name);
    const std::string sid = std::string("sid-signal-") + std::to_string(sig);
    const std::string scene = manifest_scene(root_ / "scenes" / sid, sid);
    // A texture large enough to go in parts, which take the project's lease
    // (sparse: nothing of it is on the disk).
    fs::resize_file(root_ / "scenes" / sid / "proj" / "tex" / "a.png", (16u << 20) + 1);
    farm().add_fault({{"server", "s3"}, {"method", "PUT"}, {"path_prefix", "/"}, {"hang", true}});
    farm().control("DELETE", "/requests");
    fs::remove(product / "bridge.json");
    const std::string name = "serve-" + std::to_string(sig);
    pid_t child = spawn_serve(root_, farm(), name);
    ASSERT_GT(child, 0);
    // A failure before the signal leaves no server behind.
    struct Reap {
      pid_t& pid;
      ~Reap() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } reap{child};
    const auto started = [&] {
      return file_bytes(root_ / (name + ".out")).find("pmf-harness serve: open") != std::string::npos;
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!started() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(started()) << file_bytes(root_ / (name + ".err"));
    json heard;
    std::thread post([&] {
      try {
        heard = BridgeClient::from_data_dir(product.string()).submit(scene, "maya").json();
      } catch (const std::exception& e) {
        heard = json{{"no answer", e.what()}};
      }
    });
    while (!any_s3_put(farm()) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(any_s3_put(farm()));
    const json leases_held = farm().control_ok("POST", "/leases", json::object());
    EXPECT_TRUE(leases_held["leases"].contains("u1001/")) << leases_held.dump();

    const auto sent = std::chrono::steady_clock::now();
    ::kill(child, sig);
    post.join();
    const auto answered = std::chrono::steady_clock::now();
    int status = 0;
    ::waitpid(child, &status, 0);
    child = 0;
    const auto ended = std::chrono::steady_clock::now();
    const auto ms = [&](auto t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - sent).count(); };
    RecordProperty(std::string(sig_name) + "_answered_ms", static_cast<int>(ms(answered)));
    RecordProperty(std::string(sig_name) + "_ended_ms", static_cast<int>(ms(ended)));
    EXPECT_EQ(heard["status"], "kept") << heard.dump();
    EXPECT_EQ(heard["code"], "lifecycle.closing") << heard.dump();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << file_bytes(root_ / (name + ".err"));
    EXPECT_LT(ms(ended), 8000) << "the quit steps took " << ms(ended) << " ms";
    EXPECT_FALSE(farm().control_ok("POST", "/leases", json::object())["leases"].contains("u1001/"))
        << "the lease was not given back";
    // Every connection closed: nothing waits in the write-ahead log.
    const fs::path wal = product / "resume.sqlite3-wal";
    EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0) << fs::file_size(wal) << " bytes in the log";
    farm().control("DELETE", "/faults");
    farm().control_ok("POST", "/release-hangs");

    app_.emplace();
    app_->start();
    auto listed = app_->call("plugin_submissions");
    ASSERT_TRUE(listed && listed->ok);
    bool kept = false;
    for (const auto& r : listed->value) kept = kept || r["submissionId"] == sid;
    EXPECT_TRUE(kept) << listed->value.dump();
    const auto done = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (row(sid) && std::chrono::steady_clock::now() < done)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(row(sid)) << "the kept submission was not sent";
    app_.reset();
  }
  EXPECT_EQ(jobs_made(farm()), std::size(signals));
  for (const auto& key : render_keys()) EXPECT_EQ(key["creates"], 1) << key.dump();
}

INSTANTIATE_TEST_SUITE_P(Kept, SubmitWhileFarmDown, ::testing::ValuesIn(kKeptCases),
                         [](const auto& info) { return std::string(info.param.name); });

class SubmitCrashAt : public SubmitCrash, public ::testing::WithParamInterface<HeldStep> {};

// After the restart, sign-in and Resume the farm has exactly one job, the
// package is stored whole, the in-flight row is gone and the submission
// reads "submitted", resumed.
TEST_P(SubmitCrashAt, ResumeFinishesItWithOneJob) {
  const HeldStep& step = GetParam();
  const std::string sid = "sid-crash";
  const std::string scene = manifest_scene(root_ / "scenes", sid);
  ASSERT_NO_FATAL_FAILURE(kill_at(step, scene));
  if (step.lease_left_held) farm().control_ok("POST", "/leases", {{"ttl_secs", 0}});
  farm().control("DELETE", "/requests");

  ASSERT_NO_FATAL_FAILURE(restart_and_sign_in());
  ASSERT_TRUE(row(sid)) << "the post left its in-flight row";
  ASSERT_NO_FATAL_FAILURE(resume());
  EXPECT_EQ(jobs_made(farm()), 1u);
  EXPECT_EQ(render_keys().size(), 1u) << render_keys().dump();
  expect_package_stored(root_ / "scenes");
  if (step.nothing_resent) {
    EXPECT_FALSE(any_s3_put(farm())) << "the resume sent files again";
  }
  EXPECT_FALSE(row(sid));
  const json r = record();
  EXPECT_EQ(r["state"], "submitted") << r.dump();
  EXPECT_EQ(r["resumed"], true);
  EXPECT_EQ(r["jobId"], render_keys()[0]["job_id"]);
}

INSTANTIATE_TEST_SUITE_P(Steps, SubmitCrashAt, ::testing::ValuesIn(kHeldSteps),
                         [](const auto& info) { return std::string(info.param.name); });

// Killed mid-upload and started again while the dead run's lease is still
// alive: the upload rejoins the lease token it kept, so the start-up sweep
// finishes the submission at once.
TEST_F(SubmitCrash, MidUploadWithinTheLeaseTimeRejoinsItsLease) {
  const std::string sid = "sid-crash";
  const std::string scene = manifest_scene(root_ / "scenes", sid);
  ASSERT_NO_FATAL_FAILURE(kill_at(kHeldSteps[0], scene));

  ASSERT_NO_FATAL_FAILURE(restart_and_sign_in());
  ASSERT_TRUE(row(sid));
  app::boot_resume_submissions(app_->ctx(), pipeline());
  EXPECT_EQ(jobs_made(farm()), 1u);
  expect_package_stored(root_ / "scenes");
  EXPECT_FALSE(row(sid));
  EXPECT_EQ(record()["state"], "submitted") << record().dump();
}

// Killed mid-upload, and another upload holds the space's lease when the app
// starts again: the start-up sweep keeps the submission waiting for that
// lease (row kept, its attempt handed back); Resume once that lease is gone
// finishes it with one job.
TEST_F(SubmitCrash, MidUploadUnderAnotherUploadsLeaseWaitsForResume) {
  const std::string sid = "sid-crash";
  const std::string locked = submission::kWaitingForLease;
  const std::string scene = manifest_scene(root_ / "scenes", sid);
  ASSERT_NO_FATAL_FAILURE(kill_at(kHeldSteps[0], scene));
  farm().control_ok("POST", "/leases", {{"hold", {{"projectPrefix", "u1001/"}, {"leaseToken", "lease_elsewhere"}}}});

  ASSERT_NO_FATAL_FAILURE(restart_and_sign_in());
  const auto before = row(sid);
  ASSERT_TRUE(before);
  {
    LogWaiter failed("plugin submit resume failed");
    app::boot_resume_submissions(app_->ctx(), pipeline());
    EXPECT_EQ(failed.field("error"), locked);
  }
  auto kept = row(sid);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->last_error, locked);
  EXPECT_EQ(kept->attempts, before->attempts) << "the locked-out attempt was not handed back";
  json r = record();
  EXPECT_EQ(r["state"], "retrying") << r.dump();
  EXPECT_EQ(r["note"], locked);
  EXPECT_EQ(jobs_made(farm()), 0u);

  // The other holder's lease lapses.
  farm().control_ok("POST", "/leases", {{"ttl_secs", 0}});
  ASSERT_NO_FATAL_FAILURE(resume());
  EXPECT_EQ(jobs_made(farm()), 1u);
  EXPECT_EQ(render_keys().size(), 1u) << render_keys().dump();
  expect_package_stored(root_ / "scenes");
  EXPECT_FALSE(row(sid));
  r = record();
  EXPECT_EQ(r["state"], "submitted") << r.dump();
  EXPECT_EQ(r["resumed"], true);
}

// Killed inside the enqueue of a post whose id was derived from the scene's
// path: the queue sends its one job, and the submission ends as that job (the
// copy its post queued is its own, a derived id or not).
TEST_F(SubmitCrash, InsideTheEnqueueWithADerivedIdEndsAsItsJob) {
  const std::string scene = manifest_scene(root_ / "scenes", "");
  const std::string sid = bridge::derive_submission_id(scene).id;
  ASSERT_TRUE(bridge::derive_submission_id(scene).derived);
  ASSERT_NO_FATAL_FAILURE(kill_at(kHeldSteps[2], scene));

  ASSERT_NO_FATAL_FAILURE(restart_and_sign_in());
  ASSERT_TRUE(row(sid));
  ASSERT_NO_FATAL_FAILURE(resume());
  EXPECT_EQ(jobs_made(farm()), 1u);
  EXPECT_EQ(render_keys().size(), 1u);
  EXPECT_FALSE(row(sid));
  const json r = record();
  EXPECT_EQ(r["submissionId"], sid);
  EXPECT_EQ(r["state"], "submitted") << r.dump();
  EXPECT_EQ(r["jobId"], render_keys()[0]["job_id"]) << r.dump();
}

}  // namespace
}  // namespace pmf::test
