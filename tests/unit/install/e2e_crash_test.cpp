// End to end: a child process runs the install command against the farm
// emulator and is killed with SIGKILL at each ledger state, where the
// pause point named by PMF_TEST_INSTALL_PAUSE parks it; then a fresh child
// starts as the application does and its start-up management run recovers.
// The plug-in folder holds exactly the old plug-in afterwards, and the
// run's report counts the row it recovered.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "auth/keychain.hpp"
#include "dcc/install/commands.hpp"
#include "dcc/install/ledger_passes.hpp"
#include "farm_fixture.hpp"
#include "manage_fixture.hpp"
#include "platform/credential_store.hpp"
#include "support/test_child.hpp"

using namespace pmf;
using namespace pmf::dcc;
using namespace pmf::dcc::install;
using pmf::test::make_tree;
using pmf::test::tree_of;
using nlohmann::json;
using Tree = std::map<std::string, std::string>;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEnv = "PMF_E2E_INSTALL_CRASH";
const Tree kOld = {{"pmf_plugin_info.json", R"({"plugin_version":"1.0"})"}, {"old.py", "old"}};

std::shared_ptr<context::AppContext> child_context(const json& cfg) {
  auto store = std::make_shared<auth::KeychainStore>(platform::make_memory_credential_store());
  return context::init_app_context(cfg["api_base"], cfg["db"], store);
}

}  // namespace

TEST(EndToEndChildren, Run) {
  const char* text = std::getenv(kEnv);
  if (!text) GTEST_SKIP() << "runs as a child of the end-to-end crash tests";
  const json cfg = json::parse(text);
  pmf::test::DccSandbox box(cfg["root"].get<std::string>());
  auto ctx = child_context(cfg);
  if (cfg["role"] == "install") {
    (void)dcc_install_plugin(*ctx, box.host(), "blender", "4.2", false);
    ADD_FAILURE() << "the install was not parked";
    return;
  }
  // The application's start: its management run with the start-up trigger.
  auto rec = std::make_shared<pmf::test::ManageRecorder>();
  const auto reports = auto_manage_dispatch(pmf::test::manage_app(ctx, box.host(), rec), {AutoManageTrigger::app_start, {}});
  ASSERT_EQ(reports.size(), 1u);
  std::ofstream(box.path("report.json")) << write_auto_manage_report(reports[0]).dump();
}

class EndToEndCrash : public pmf::test::FarmInstallTest {
 protected:
  json cfg(const std::string& role) const {
    return {{"root", box.root.string()}, {"role", role}, {"api_base", farm().api_base()},
            {"db", box.path("resume.sqlite3").string()}};
  }
  // The install child, parked at `point` by the environment, then killed.
  void install_killed_at(const std::string& point) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::setenv("PMF_TEST_INSTALL_PAUSE", point.c_str(), 1);
    ::setenv("PMF_TEST_INSTALL_PAUSE_FD", std::to_string(fds[1]).c_str(), 1);
    const pid_t pid = pmf::test::spawn_test_child("EndToEndChildren.Run", kEnv, cfg("install").dump());
    ::unsetenv("PMF_TEST_INSTALL_PAUSE");
    ::unsetenv("PMF_TEST_INSTALL_PAUSE_FD");
    ::close(fds[1]);
    ASSERT_GT(pid, 0);
    pollfd p{fds[0], POLLIN, 0};
    char buf[64] = {};
    const bool parked = ::poll(&p, 1, 120'000) == 1 && ::read(fds[0], buf, sizeof buf - 1) > 0;
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(parked) << "the install did not reach " << point;
    EXPECT_EQ(std::string(buf), "parked " + point + "\n");
  }
  json start_again() {
    const pid_t pid = pmf::test::spawn_test_child("EndToEndChildren.Run", kEnv, cfg("start").dump());
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return json::parse(pmf::test::DccSandbox::read(box.path("report.json")));
  }
};

TEST_F(EndToEndCrash, KilledAtEveryLedgerStateTheStartRunRecovers) {
  publish_files("blender", "2.0", {{"new.py", "new"}, {"lib/n.py", "n"}});
  const fs::path t = plugin_target_dirs(box.host(), DccKind::blender, "4.2", "windows", "").plugin_dir;
  for (const char* point : {"planned", "downloaded", "staged", "swapping", "swapped"}) {
    SCOPED_TRACE(point);
    fs::remove_all(t);
    make_tree(box, t, kOld);
    install_killed_at(point);
    const auto row = ctx->dcc_store.ledger_latest_for_target(t.string());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, point);
    const json report = start_again();
    EXPECT_EQ(report["trigger"], "app_start");
    EXPECT_EQ(report["recovered"], 1);
    EXPECT_EQ(tree_of(t), kOld);
    EXPECT_EQ(ctx->dcc_store.ledger_get(row->id)->state, "failed");
    EXPECT_EQ(ctx->dcc_store.ledger_get(row->id)->last_error, std::string(kRecoveredMessage));
  }
}
