// A reconcile killed with SIGKILL in the middle of a long answer, after some
// rows changed and before the cursor write: a new process reconciles from
// the old cursor and ends with every job as the farm last told it. Events
// may be applied twice; none is skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "realtime/reconcile.hpp"
#include "realtime_fixture.hpp"
#include "support/test_child.hpp"

namespace pmf::realtime {
namespace {

using namespace test;

constexpr int kJobs = 500;
constexpr int kSteps = 10;  // events per job: 5 000 in all
constexpr std::size_t kBlockAt = 2500;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Holds the apply step at the 2 500th applied event, after telling the
// parent, until the parent kills the process.
class FreezeListener final : public JobEventListener {
 public:
  explicit FreezeListener(std::string marker) : marker_(std::move(marker)) {}
  void on_event(const LiveJobEvent&, bool) override {
    if (++applied_ != kBlockAt) return;
    std::ofstream(marker_) << applied_;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }

 private:
  std::string marker_;
  std::size_t applied_ = 0;
};

// The child: "freeze" stops in mid-list, "finish" reconciles to the end.
TEST(RealtimeCrashChild, Reconcile) {
  std::string mode = env("PMF_RT_CRASH_MODE");
  if (mode.empty()) GTEST_SKIP() << "started by the crash test only";
  auto store = std::make_shared<auth::KeychainStore>(
      platform::make_file_credential_store(env("PMF_RT_CRASH_HOME") + "/credentials"));
  auto ctx = context::init_app_context(env("PMF_RT_CRASH_API"), env("PMF_RT_CRASH_HOME") + "/resume.sqlite3", store,
                                       pmf::platform::system_clock());
  account::auth_login(*ctx, "demo", "demo-password", false);
  auto hub = build_hub(ctx);
  if (mode == "freeze") with_listener(*hub, std::make_shared<FreezeListener>(env("PMF_RT_CRASH_HOME") + "/frozen"));
  PollContext poll(ctx->api, hub, ctx->realtime_store);
  poll_job_updates(poll);
}

int wait_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(RealtimeCrash, KilledInMidListReconcilesFromTheOldCursor) {
  emu().reset();
  TempHome home;
  emu().control_ok("POST", "/jobs/events", {{"account_id", 5}, {"job_id", 1}, {"status", "JobStarted"}});  // seq 1
  json events = json::array();
  for (int step = 0; step < kSteps; ++step)
    for (int j = 1; j <= kJobs; ++j)
      events.push_back({{"account_id", kDemoId},
                        {"job_id", j},
                        {"status", step == 0            ? "JobStarted"
                                   : step + 1 == kSteps ? "Completed"
                                                        : "InRendering"},
                        {"percent", step * 10},
                        {"frame", step}});
  json seqs = emu().control_ok("POST", "/jobs/events", {{"events", events}})["seqs"];
  const std::int64_t last_seq = seqs.back();
  {
    // The sign-in that owns the stored picture, and a cursor from earlier.
    auto ctx = home.open(emu().api_base());
    account::auth_login(*ctx, "demo", "demo-password", false);
    ASSERT_TRUE(ctx->realtime_store.advance_realtime_cursor(1, ctx->realtime_store.lock_realtime_cursor()));
  }
  auto spawn = [&](const char* mode) {
    ::setenv("PMF_RT_CRASH_HOME", home.dir().c_str(), 1);
    ::setenv("PMF_RT_CRASH_API", emu().api_base().c_str(), 1);
    pid_t pid = pmf::test::spawn_test_child("RealtimeCrashChild.*", "PMF_RT_CRASH_MODE", mode);
    ::unsetenv("PMF_RT_CRASH_HOME");
    ::unsetenv("PMF_RT_CRASH_API");
    return pid;
  };

  pid_t child = spawn("freeze");
  ASSERT_GT(child, 0);
  ASSERT_TRUE(wait_for([&] { return fs::exists(home.dir() / "frozen"); }, std::chrono::seconds(120)));
  auto realtime = state::RealtimeStore::open((home.dir() / "resume.sqlite3").string());
  EXPECT_EQ(realtime.select_realtime_cursor(), 1);
  EXPECT_EQ(realtime.select_live_jobs(kDemoId).size(), std::size_t(kJobs));  // rows changed before the kill
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = wait_child(child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(realtime.select_realtime_cursor(), 1);

  child = spawn("finish");
  ASSERT_GT(child, 0);
  status = wait_child(child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(realtime.select_realtime_cursor(), last_seq);
  auto rows = realtime.select_live_jobs(kDemoId);
  ASSERT_EQ(rows.size(), std::size_t(kJobs));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.job_id);
    std::size_t last_index = static_cast<std::size_t>((kSteps - 1) * kJobs + (r.job_id - 1));
    EXPECT_EQ(r.seq, seqs[last_index].get<std::int64_t>());
    EXPECT_EQ(r.status, "Completed");
    EXPECT_EQ(r.percent, (kSteps - 1) * 10);
    EXPECT_EQ(r.frame, kSteps - 1);
  }
}

}  // namespace
}  // namespace pmf::realtime
