// Exactly once, for real: a child process enqueues through a pinned driver
// and is killed with SIGKILL at each risky step; the parent resumes on the
// same database. Also the account switches between enqueue and send, and
// two drives of one key at once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "render/cmd.hpp"
#include "render/driver.hpp"
#include "render/resume.hpp"
#include "render_fixture.hpp"
#include "support/test_child.hpp"
#include "util/runtime.hpp"

namespace pmf::test {
namespace {

constexpr const char* kChildEnv = "PMF_RENDER_CRASH_CHILD";

// Runs only when started again by the tests below: signs in as the demo
// account and enqueues one request; at the named step it tells the parent
// over the pipe and waits to be killed.
TEST(RenderCrashChild, EnqueuesUntilKilled) {
  const char* arg = std::getenv(kChildEnv);
  if (!arg) GTEST_SKIP() << "runs as the crash tests' child";
  json a = json::parse(arg);
  auto store =
      std::make_shared<auth::KeychainStore>(platform::make_file_credential_store(a["credentials"].get<std::string>()));
  auto ctx = context::init_app_context(a["api_base"], a["db"], store, pmf::platform::system_clock());
  account::auth_login(*ctx, "demo", "demo-password", false);
  render::RenderQueueDriver d = pipeline_driver(*ctx);
  const std::string step = a["step"];
  const int fd = a["fd"];
  d.hook = [&](render::DriveStep s, const state::RenderJobRow& row) {
    bool here = (s == render::DriveStep::stored && step == "stored") ||
                (s == render::DriveStep::answered && step == "answered");
    if (!here) return;
    std::string line = row.job_id + "\n";
    (void)!::write(fd, line.data(), line.size());
    for (;;) ::pause();
  };
  try {
    render::enqueue_render_job(d, render_request(state::DccKind::maya));
  } catch (const std::exception&) {
  }
  std::_Exit(7);  // the parent kills first
}

class RenderExactlyOnce : public RenderTest {
 protected:
  // Starts the child at `step`; answers its pid and the pipe's read end.
  std::pair<pid_t, int> start_child(const std::string& step, const std::string& db) {
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    json arg = {{"api_base", farm().api_base()},
                {"db", db},
                {"step", step},
                {"fd", p[1]},
                {"credentials", (dir_ / "child-credentials").string()}};
    pid_t pid = spawn_test_child("RenderCrashChild.EnqueuesUntilKilled", kChildEnv, arg.dump());
    ::close(p[1]);
    if (pid <= 0) throw std::runtime_error("child not started");
    return {pid, p[0]};
  }
  static std::string read_line(int fd) {
    std::string s;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') s.push_back(c);
    return s;
  }
  static void kill_child(pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
  }
  // The farm's entries for the key: (job id or 0, account).
  static std::vector<std::pair<std::int64_t, std::int64_t>> farm_jobs_of(const std::string& key) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& k : farm_keys())
      if (k["key"] == key) out.emplace_back(k["job_id"].is_null() ? 0 : k["job_id"].get<std::int64_t>(), k["account"]);
    return out;
  }
  static std::size_t made_jobs() {
    std::size_t n = 0;
    for (const auto& k : farm_keys()) n += !k["job_id"].is_null();
    return n;
  }
};

TEST_F(RenderExactlyOnce, KilledAtEachRiskyStepMakesOneJob) {
  for (const std::string step : {"stored", "committed", "answered"}) {
    SCOPED_TRACE(step);
    farm().reset();
    const std::string db = (dir_ / ("crash-" + step + ".sqlite3")).string();
    if (step == "committed") answers({{"mode", "hang"}});
    auto [pid, fd] = start_child(step == "committed" ? "none" : step, db);
    std::string key;
    if (step == "committed") {
      // The farm made the job and holds its answer.
      ASSERT_TRUE(wait_until([&] {
        for (const auto& k : farm_keys())
          if (!k["job_id"].is_null()) return key = k["key"], true;
        return false;
      }));
    } else {
      key = read_line(fd);
    }
    ::close(fd);
    kill_child(pid);
    farm().control_ok("POST", "/release-hangs");
    answers(json::object());
    EXPECT_EQ(made_jobs(), step == "stored" ? 0u : 1u);

    auto second = open_context(db);
    sign_in(*second);
    EXPECT_EQ(render::render_resume_all(*second), 1u);
    auto jobs = farm_jobs_of(key);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].second, kDemoId);
    EXPECT_EQ(made_jobs(), 1u) << "exactly one farm job";
    auto r = second->render_store.select_render_job(key);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, state::RenderJobState::submitted);
    EXPECT_EQ(r->backend_job_id, jobs[0].first);
    // A later resume has nothing left to send.
    EXPECT_EQ(render::render_resume_all(*second), 0u);
    EXPECT_EQ(made_jobs(), 1u);
  }
}

TEST_F(RenderExactlyOnce, AccountSwitchBeforeTheSendSendsNothing) {
  add_bob();
  sign_in(*ctx);
  auto d = pinned_driver(*ctx);
  d.hook = [&](render::DriveStep s, const state::RenderJobRow&) {
    if (s == render::DriveStep::stored) sign_in(*ctx, "bob", "bob-password");
  };
  auto e = error_of([&] { render::enqueue_render_job(d, maya_request()); });
  EXPECT_EQ(e.code, pmf::command::Code::render_owner_changed);
  EXPECT_EQ(e.message,
            "the signed-in account changed before this submission was sent — it waits for the account "
            "that made it");
  auto rows = all_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, state::RenderJobState::pending);
  EXPECT_EQ(rows[0].attempts, 0);
  EXPECT_EQ(rows[0].last_error, std::nullopt);
  EXPECT_EQ(creates(), 0u);
}

TEST_F(RenderExactlyOnce, AccountSwitchAcrossACrashWaitsForTheOwner) {
  add_bob();
  auto [pid, fd] = start_child("stored", db_path());
  std::string key = read_line(fd);
  ::close(fd);
  kill_child(pid);

  auto second = open_context();
  sign_in(*second, "bob", "bob-password");
  EXPECT_EQ(render::render_resume_all(*second), 0u);
  auto r = second->render_store.select_render_job(key);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, state::RenderJobState::pending);
  EXPECT_EQ(r->last_error, std::string(render::OWNER_WAIT_NOTE));
  EXPECT_EQ(r->attempts, 0);
  EXPECT_EQ(render::render_jobs(*second), util::OrderedJson::array());
  EXPECT_EQ(creates(), 0u);

  sign_in(*second);
  EXPECT_EQ(render::render_resume_all(*second), 1u);
  auto jobs = farm_jobs_of(key);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].second, kDemoId) << "made under the owner's token";
  EXPECT_EQ(made_jobs(), 1u);
  auto listed = render::render_jobs(*second);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["state"], "submitted");
  EXPECT_EQ(listed[0]["backend_job_id"], jobs[0].first);
}

// The start-up resume and the page's resume at once: the first create is
// held by the farm while the second sweep starts; one create in all.
TEST_F(RenderExactlyOnce, TwoDrivesOfOneKeySendOneCreate) {
  sign_in(*ctx);
  seed(pending_render_row("both-drives", kDemoId, kDemoPrefix));
  answers({{"mode", "hold"}, {"count", 1}});
  auto boot = util::Runtime::shared().spawn_with_result(
      [&] { return render::pending_render_resume(render::new_render_driver(*ctx->api, ctx->render_store)); });
  ASSERT_TRUE(wait_until([] {
    auto keys = farm_keys();
    return !keys.empty() && keys[0]["held"] == 1;
  }));
  auto page = util::Runtime::shared().spawn_with_result([&] { return render::render_resume_all(*ctx); });
  std::this_thread::sleep_for(100ms);  // lets the page's sweep reach the key's lock
  farm().control_ok("POST", "/release-hangs");
  EXPECT_EQ(boot.get(), 1u);
  EXPECT_LE(page.get(), 1u);
  EXPECT_EQ(creates(), 1u);
  EXPECT_EQ(row("both-drives").state, state::RenderJobState::submitted);
}

}  // namespace
}  // namespace pmf::test
