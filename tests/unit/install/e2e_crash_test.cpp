// End to end through the real application: a child `pmf-harness invoke
// dcc_install_plugin` against the farm emulator, parked at each ledger state
// by the pause point that PMF_TEST_INSTALL_PAUSE names and killed there with
// SIGKILL; then a fresh harness start on the same data home, whose start-up
// management run recovers. Killed before the new tree is in place, the
// folder holds exactly the old plug-in afterwards, its marker included;
// once it is in place, exactly the new one; nothing is left beside it, the
// ledger says which, and the run's report counts the row it recovered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dcc/install/ledger_passes.hpp"
#include "farm_fixture.hpp"
#include "platform/file_system.hpp"
#include "platform/known_folders.hpp"

extern char** environ;

using namespace pmf;
using namespace pmf::dcc;
using namespace pmf::dcc::install;
using nlohmann::json;
using pmf::test::folder_names;
using pmf::test::make_tree;
using pmf::test::tree_of;
using Tree = std::map<std::string, std::string>;
namespace fs = std::filesystem;

namespace {

const Tree kOld = {{"pmf_plugin_info.json", R"({"plugin_version":"1.0"})"}, {"old.py", "old"}};

std::string harness_path() {
  const char* dir = std::getenv("PMF_TEST_BINARY_DIR");
  return dir ? std::string(dir) + "/tools/harness/pmf-harness" : std::string();
}

class EndToEndCrash : public pmf::test::FarmInstallTest {
 protected:
  void SetUp() override {
    if (harness_path().empty() || !fs::exists(harness_path()))
      GTEST_SKIP() << "pmf-harness not built (PMF_TEST_BINARY_DIR unset)";
    FarmInstallTest::SetUp();
  }

  // The application's folders on this data home, as it resolves them.
  platform::Environment home_env() const { return {{"PMF_DATA_HOME", home.string()}}; }
  fs::path target() const {
    DccHost h;
    h.fs = platform::machine_file_system_ptr();
    h.folders = platform::xdg_known_folder_lookup(home_env());
    return plugin_target_dirs(h, DccKind::blender, "4.2", "windows", "").plugin_dir;
  }
  fs::path downloads() const {
    return fs::path(platform::resolve_known_folders(home_env()).data_home) / platform::kProductFolder /
           "plugin-downloads";
  }
  state::DccStore ledger() const {
    const fs::path data = platform::resolve_known_folders(home_env()).data_home;
    return state::DccStore::open((data / platform::kProductFolder / "resume.sqlite3").string());
  }

  // A harness child on the data home and the emulator; its output goes to
  // NAME.out and NAME.err in the sandbox.
  pid_t spawn_harness(const std::vector<std::string>& args, const std::string& name,
                      const std::vector<std::string>& extra_env = {}, int close_fd = -1) const {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string_view v = *e;
      if (!v.starts_with("PMF_DATA_HOME=") && !v.starts_with("PMF_API_HOST=") &&
          !v.starts_with("PMF_TEST_INSTALL_PAUSE"))
        env_text.emplace_back(v);
    }
    env_text.push_back("PMF_DATA_HOME=" + home.string());
    env_text.push_back("PMF_API_HOST=" + farm().api_host());
    env_text.push_back("PMF_EXTRA_CA_FILE=" + farm().ca_file());
    for (const auto& e : extra_env) env_text.push_back(e);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = harness_path();
    std::vector<std::string> argv_text = args;
    std::vector<char*> argv{exe.data()};
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = box.path(name + ".out").string(), err = box.path(name + ".err").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (close_fd >= 0) posix_spawn_file_actions_addclose(&fa, close_fd);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : 0;
  }
  std::string output(const std::string& name) const {
    return "stdout:\n" + pmf::test::DccSandbox::read(box.path(name + ".out")) + "stderr:\n" +
           pmf::test::DccSandbox::read(box.path(name + ".err"));
  }

  // The page's install, parked at `point` by the environment, then killed.
  void install_killed_at(const std::string& point) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = spawn_harness(
        {"invoke", "dcc_install_plugin", R"({"dcc":"blender","version":"4.2","confirm":false})"}, "install",
        {"PMF_TEST_INSTALL_PAUSE=" + point, "PMF_TEST_INSTALL_PAUSE_FD=" + std::to_string(fds[1])}, fds[0]);
    ::close(fds[1]);
    ASSERT_GT(pid, 0);
    // The child's end of the pipe closes when it exits before the point.
    pollfd p{fds[0], POLLIN, 0};
    char buf[64] = {};
    const bool parked = ::poll(&p, 1, 120'000) == 1 && ::read(fds[0], buf, sizeof buf - 1) > 0;
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(parked) << "the install did not reach " << point << "\n" << output("install");
    EXPECT_EQ(std::string(buf), "parked " + point + "\n");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }

  // A fresh start of the application: the report of its start-up run.
  json start_again() {
    const pid_t pid = spawn_harness(
        {"invoke", "dcc_auto_manage_running", "{}", "--wait-event", "auto-manage-run", "--timeout", "120"}, "start");
    if (pid <= 0) {
      ADD_FAILURE() << "pmf-harness could not be started";
      return json::object();
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output("start");
    std::istringstream lines(pmf::test::DccSandbox::read(box.path("start.out")));
    std::vector<json> events;
    for (std::string line; std::getline(lines, line);) {
      const json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("event")) events.push_back(j);
    }
    // One dispatch: its start event, then its report.
    EXPECT_EQ(events.size(), 2u) << output("start");
    if (events.size() != 2u) return json::object();
    EXPECT_EQ(events[0]["event"], "auto-manage-run-start");
    EXPECT_EQ(events[0]["payload"], "app_start");
    EXPECT_EQ(events[1]["event"], "auto-manage-run");
    return events[1]["payload"];
  }

  fs::path home = box.path("data-home");
};

}  // namespace

TEST_F(EndToEndCrash, KilledAtEveryLedgerStateTheStartRunRecovers) {
  const Tree shipped = {{"new.py", "new"}, {"lib/n.py", "n"}};
  publish_files("blender", "2.0", shipped);
  const fs::path t = target();
  const struct {
    const char* point;
    state::LedgerState state;  // the row's, when killed
    bool rolled_forward;
  } cases[] = {
      {"planned", state::LedgerState::planned, false},       {"downloaded", state::LedgerState::downloaded, false},
      {"extracting", state::LedgerState::downloaded, false}, {"staged", state::LedgerState::staged, false},
      {"swapping", state::LedgerState::swapping, false},     {"swapped", state::LedgerState::swapped, true},
      {"pointers", state::LedgerState::swapped, true},       {"backup removed", state::LedgerState::swapped, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    fs::remove_all(t);
    make_tree(box, t, kOld);
    install_killed_at(c.point);
    const auto row = ledger().ledger_latest_for_target(t.string());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, c.state);
    const json report = start_again();
    EXPECT_EQ(report["trigger"], "app_start");
    EXPECT_EQ(report["recovered"], 1);
    // One whole plug-in, marker and all; no staging, backup or trash beside it.
    const auto after = ledger().ledger_get(row->id);
    ASSERT_TRUE(after);
    if (c.rolled_forward) {
      Tree now = tree_of(t);
      ASSERT_EQ(now.count("pmf_plugin_info.json"), 1u);
      EXPECT_EQ(after->state, state::LedgerState::installed);
      EXPECT_EQ(after->marker_json, now["pmf_plugin_info.json"]);
      now.erase("pmf_plugin_info.json");
      EXPECT_EQ(now, shipped);
    } else {
      EXPECT_EQ(tree_of(t), kOld);
      EXPECT_EQ(after->state, state::LedgerState::failed);
      EXPECT_EQ(after->last_error, std::nullopt);  // the old plug-in stands whole
    }
    EXPECT_EQ(folder_names(t.parent_path()), std::vector<std::string>{"pmf"});
    // The archive the killed install downloaded is gone too.
    EXPECT_EQ(folder_names(downloads()), std::vector<std::string>{});
  }
}
