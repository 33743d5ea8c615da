// A start takes its interrupted folder upload up by itself whatever its kept
// plug-in submission waits for: the artist's Resume (it was paused) or the
// farm's answer to its render request. The upload's launch was SIGKILLed;
// the submission still makes its one job afterwards, and keeps its own files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "../shell/shell_app.hpp"
#include "plugin_scene.hpp"
#include "support/bridge_client.hpp"
#include "support/farm_emulator_process.hpp"
#include "support/run_folder.hpp"
#include "support/test_child.hpp"

namespace pmf::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kChildEnv = "PMF_TAKE_UP_ORDER_CHILD";
constexpr const char* kSid = "sid-order";

void use_folders(const json& spec) {
  setenv("PMF_DATA_HOME", spec["home"].get<std::string>().c_str(), 1);
  setenv("PMF_API_HOST", spec["api_host"].get<std::string>().c_str(), 1);
  setenv("PMF_EXTRA_CA_FILE", spec["ca_file"].get<std::string>().c_str(), 1);
  setenv("PMF_BRIDGE_PORTS", "0", 1);
}

fs::path product_dir(const fs::path& home) { return home / "data" / "PloverManticDesktop"; }

// The history row the page lists for that engine id; null when none.
json listed_row(ShellApp& app, const std::string& engine_id) {
  auto rows = app.call("transfers_list", {{"filter", json::object()}});
  if (rows && rows->ok)
    for (const auto& r : rows->value)
      if (r["engineId"] == engine_id) return json::parse(r.dump());
  return json();
}

// Runs only when re-executed by the test below: a launch (the history on,
// from a remembered sign-in) that starts a folder upload, posts the scene,
// pauses its submission when told once its upload has begun, writes the
// folder's job id and waits to be killed.
TEST(TakeUpOrderChild, UploadsPostsAndWaits) {
  const char* arg = std::getenv(kChildEnv);
  if (!arg) GTEST_SKIP() << "runs as the take-up order test's child";
  const json spec = json::parse(arg);
  use_folders(spec);
  {
    ShellApp first;
    first.start();
    ASSERT_TRUE(
        first.call("auth_login", {{"username", "demo"}, {"password", "demo-password"}, {"remember", true}})->ok);
  }
  ShellApp a;
  a.start();
  auto started = a.call("upload_start", {{"entries", spec["entries"]},
                                         {"files", nullptr},
                                         {"onProgress", "__pmf_channel__:1"},
                                         {"onPrepare", "__pmf_channel__:2"}});
  ASSERT_TRUE(started && started->ok) << (started ? started->value.dump() : "no answer");
  const std::string job = started->value["job_id"].get<std::string>();
  const BridgeClient c = BridgeClient::from_data_dir(product_dir(spec["home"].get<std::string>()).string());
  ASSERT_EQ(c.submit(spec["scene"].get<std::string>(), "maya", true).status, 202);
  if (spec["pause"].get<bool>()) {
    // Paused once its texture is in the ledger: the next start finds it there.
    const auto texture_begun = [&] {
      for (const auto& r : a.ctx()->resume_store.jobs_pending())
        if (r.key.ends_with("/proj/tex/a.png")) return true;
      return false;
    };
    ASSERT_TRUE(comes_true(texture_begun, std::chrono::seconds(60)));
    ASSERT_TRUE(a.call("upload_pause", {{"id", kSid}})->ok);
    ASSERT_TRUE(comes_true([&] { return listed_row(a, kSid).value("paused", false); }, std::chrono::seconds(60)));
  }
  const std::string out = spec["out"].get<std::string>();
  std::ofstream(out + ".part") << job;
  fs::rename(out + ".part", out);
  std::this_thread::sleep_for(std::chrono::seconds(300));
  std::_Exit(7);
}

struct Waiting {
  const char* name;
  bool paused;  // else the farm holds its render request
};

class TakeUpOrder : public ::testing::TestWithParam<Waiting> {
 protected:
  void SetUp() override {
    if (!std::getenv("PMF_TEST_BINARY_DIR")) GTEST_SKIP() << "farm emulator not built";
    farm_.emplace(FarmEmulatorProcess::Options{.demo = true, .extra_args = {}});
    root_ = temp_folder("pmf-take-up-order");
  }
  void TearDown() override {
    app_.reset();
    for (const char* v : {"PMF_BRIDGE_PORTS", "PMF_EXTRA_CA_FILE", "PMF_API_HOST", "PMF_DATA_HOME"}) unsetenv(v);
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // The child's launch, killed once its folder upload is cut mid-way and its
  // submission waits as the case says. Answers the folder's job id.
  std::string killed_launch(const json& spec) {
    const pid_t child = spawn_test_child("TakeUpOrderChild.UploadsPostsAndWaits", kChildEnv, spec.dump());
    EXPECT_GT(child, 0);
    if (child <= 0) return {};
    const std::string out = spec["out"].get<std::string>();
    const bool ready = comes_true(
        [&] {
          return fs::exists(out) &&
                 (GetParam().paused || !farm_->requests("/render/create/simple/maya", "POST").empty());
        },
        std::chrono::seconds(120));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(ready) << "the child never reached its kill";
    EXPECT_TRUE(WIFSIGNALED(status));
    std::string job;
    std::ifstream(out) >> job;
    return job;
  }

  // The storage PUTs of the scene's package so far.
  std::size_t package_puts() const {
    std::size_t n = 0;
    for (const auto& r : farm_->requests("", "PUT"))
      if (r["server"] == "s3" && r["path"].get<std::string>().starts_with("/pmf-emu-bucket/u1001/proj/")) ++n;
    return n;
  }

  std::optional<FarmEmulatorProcess> farm_;
  fs::path root_;
  std::optional<ShellApp> app_;
};

TEST_P(TakeUpOrder, TheStartTakesTheUploadUpWhileTheKeptSubmissionWaits) {
  const bool paused = GetParam().paused;
  json entries = json::array();
  for (const char* name : {"a.bin", "b.bin"}) {
    const fs::path f = root_ / "folder" / name;
    fs::create_directories(f.parent_path());
    std::ofstream(f, std::ios::binary) << std::string(1u << 20, name[0]);
    entries.push_back({{"path", f.string()}, {"rel", std::string("boot/") + name}});
  }
  // The folder's files wait at the storage until the kill; the package
  // crawls, so that the pause finds it under way.
  farm_->add_fault(
      {{"server", "s3"}, {"method", "PUT"}, {"path_prefix", "/pmf-emu-bucket/u1001/boot/"}, {"hang", true}});
  if (paused) farm_->control_ok("POST", "/storage/put-rate", {{"shared_bytes_per_sec", 250'000}});
  const auto hold_create = [&](const char* how) {
    return farm_->add_fault({{"path", "/render/create/simple/maya"}, {"method", "POST"}, {how, true}});
  };
  // The dead launch's render request is dropped, never answered.
  if (!paused) hold_create("hang");
  const json spec = {{"home", root_.string()},
                     {"api_host", farm_->api_host()},
                     {"ca_file", farm_->ca_file()},
                     {"entries", entries},
                     {"scene", manifest_scene(root_ / "scenes", kSid, paused ? 12u << 20 : 0)},
                     {"pause", paused},
                     {"out", (root_ / "child-job").string()}};
  const std::string job = killed_launch(spec);
  ASSERT_FALSE(HasFailure());
  farm_->control_ok("DELETE", "/faults");
  farm_->control_ok("POST", "/storage/put-rate", json::object());
  // The farm holds the next one until the upload is done.
  const int held = paused ? 0 : hold_create("hold");

  const std::size_t puts_before = package_puts();
  use_folders(spec);
  app_.emplace();
  app_->start();
  // No page call: the start itself sends the folder on.
  json row;
  EXPECT_TRUE(comes_true(
      [&] {
        row = listed_row(*app_, job);
        return row.value("state", "") == "complete";
      },
      std::chrono::seconds(90)))
      << "the interrupted upload waits behind the kept submission: " << row.dump();
  const json objects = farm_->control_ok("GET", "/objects?prefix=u1001/boot/")["objects"];
  EXPECT_EQ(objects.size(), 2u) << objects.dump();
  EXPECT_EQ(jobs_made(*farm_), 0u) << "the kept submission did not wait";
  EXPECT_EQ(package_puts(), puts_before) << "the take-up sent the kept submission's files";

  if (paused) {
    EXPECT_EQ(listed_row(*app_, kSid).value("paused", false), true);
    ASSERT_TRUE(app_->call("upload_resume", {{"id", kSid}})->ok);
  } else {
    farm_->control_ok("DELETE", "/faults/" + std::to_string(held));
    farm_->control_ok("POST", "/release-hangs");
  }
  const BridgeClient c = BridgeClient::from_data_dir(product_dir(root_).string());
  std::string polled;
  EXPECT_TRUE(comes_true(
      [&] {
        auto r = c.status(kSid);
        polled = r.status == 200 ? r.json().value("state", "") : "";
        return polled == "submitted";
      },
      std::chrono::seconds(120)))
      << polled;
  EXPECT_EQ(jobs_made(*farm_), 1u);
}

const Waiting kWaiting[] = {{"Paused", true}, {"RenderRequestHeld", false}};
INSTANTIATE_TEST_SUITE_P(KeptSubmission, TakeUpOrder, ::testing::ValuesIn(kWaiting),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pmf::test
