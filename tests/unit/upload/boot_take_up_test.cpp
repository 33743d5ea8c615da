// The start-up task takes up an upload whose launch was SIGKILLed, with no
// page call: a run never paused goes on by itself, a paused one comes back
// held, listed Paused with its controls, and one Resume sends it. The page
// that connects afterwards adopts the run and its take-up starts none again,
// also when it called before the take-up had its runs. A start that cannot
// open its take-up lock says so on the rows.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <future>

#include "app/setup_services.hpp"
#include "cmd_fixture.hpp"
#include "submission/control.hpp"
#include "submission/submission_registry.hpp"
#include "support/test_child.hpp"
#include "transfer_commands/ledger/commands.hpp"

using namespace pmf;
using namespace pmf::test;

namespace {

constexpr const char* kChildEnv = "PMF_UPLOAD_BOOT_CHILD";

// Runs only when re-executed by the test below: a launch that starts an
// upload, pauses it once a part is stored when told to, writes the job id
// and waits to be killed.
TEST(UploadBootChild, StartsPausesIfToldAndWaits) {
  const char* arg = std::getenv(kChildEnv);
  if (!arg) GTEST_SKIP() << "runs as the start-up take-up test's child";
  json a = json::parse(arg);
  auto store = std::make_shared<auth::KeychainStore>(platform::make_file_credential_store(a["credentials"]));
  auto ctx = context::init_app_context(a["api_base"], a["db"], store, pmf::platform::system_clock());
  account::auth_login(*ctx, "demo", "demo-password", false);
  ctx->settings_store.ui_v2_cached().store(state::kUiV2On);
  auto answer = transfer_commands::upload::start_upload_run(ctx, a["entries"], std::nullopt,
                                                            std::make_shared<CollectingChannel>(), nullptr);
  const std::string job = answer["job_id"].get<std::string>();
  auto scalar = [&](const std::string& sql, state::Pool& pool) {
    return pool.with([&](state::Connection& c) {
      auto q = c.query(sql);
      auto r = q.next();
      return r ? r->i64_at(0) : -1;
    });
  };
  if (!eventually([&] { return scalar("SELECT COUNT(*) FROM upload_parts", ctx->resume_store.pool()) >= 1; }, 60s))
    std::_Exit(3);
  if (a["pause"].get<bool>()) {
    transfer_commands::upload::upload_pause(context::transfer_control(*ctx), job);
    auto& history = ctx->transfers_recorder.store()->pool();
    const std::string paused = "SELECT COUNT(*) FROM transfers WHERE paused = 1 AND engine_id = '" + job + "'";
    if (!eventually([&] { return scalar(paused, history) == 1; })) std::_Exit(4);
  }
  std::ofstream(a["out"].get<std::string>()) << job;
  std::this_thread::sleep_for(120s);
  std::_Exit(7);
}

class KilledLaunch : public UploadCommands {
 protected:
  // An upload of one file whose launch, in a child, stored a part of it (and
  // paused it when told) and was then SIGKILLed; no context is open after.
  // Answers the job id.
  std::string killed_mid_upload(bool paused) {
    const std::string f = write_file("boot/one.bin", 24u << 20, 9);
    const std::string out = (dir_ / "child-job").string();
    farm().control_ok("POST", "/storage/put-rate", {{"shared_bytes_per_sec", 8 << 20}});
    ctx.reset();  // the child owns the database now
    json arg = {{"api_base", farm().api_base()},
                {"db", db()},
                {"credentials", (dir_ / "child-cred").string()},
                {"entries", json::array({entry(f, "boot/one.bin")})},
                {"pause", paused},
                {"out", out}};
    const pid_t pid = test::spawn_test_child("UploadBootChild.StartsPausesIfToldAndWaits", kChildEnv, arg.dump());
    EXPECT_GT(pid, 0);
    if (pid <= 0) return {};
    const bool ready = eventually(
        [&] {
          std::error_code ec;
          return std::filesystem::file_size(out, ec) > 0 && !ec;
        },
        60s);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(ready) << "the child never stored a part";
    EXPECT_TRUE(WIFSIGNALED(status));
    std::string job;
    std::ifstream(out) >> job;
    farm().control_ok("POST", "/storage/put-rate", json::object());
    return job;
  }

  // The row of the job as the page lists it.
  json listed_row(const std::string& job) const {
    for (const auto& r : json::parse(transfer_commands::ledger::transfers_list(*ctx, json::object()).dump()))
      if (r["engineId"] == job) return r;
    return json();
  }
};

class BootTakeUp : public KilledLaunch, public ::testing::WithParamInterface<bool> {};

TEST_P(BootTakeUp, TheStartUpTaskTakesAKilledUploadUpOnce) {
  const bool paused = GetParam();
  const std::string job = killed_mid_upload(paused);
  ASSERT_FALSE(HasFailure());
  // Storage answers nothing until the page has looked: the run cannot end first.
  const int held = hold_storage_answers("u1001/boot/");

  ctx = open_context();
  app::boot_take_up(ctx, nullptr);
  // The page connects: it finds the row's own run, held as its row was.
  json active = transfer_commands::upload::upload_active(*ctx);
  ASSERT_EQ(active.size(), 1u) << active.dump();
  EXPECT_EQ(active[0]["jobId"], job);
  EXPECT_EQ(active[0]["paused"].get<bool>(), paused);
  // The page's own take-up drives nothing besides it.
  json again = transfer_commands::upload::boot_resume_uploads(ctx, nullptr);
  for (const auto& r : again["runs"]) EXPECT_EQ(r["jobId"], job) << again.dump();
  release_storage(held);
  if (paused) {
    ASSERT_EQ(history_count("engine_id = '" + job + "' AND paused = 1 AND finished_at IS NULL"), 1);
    transfer_commands::upload::upload_resume(
        context::transfer_control(*ctx), *ctx->pause_switches,
        [this] { transfer_commands::upload::boot_resume_uploads(ctx, nullptr); }, job);
  }
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }, 60s));
  EXPECT_TRUE(object_exists("u1001/boot/one.bin"));
  ASSERT_TRUE(eventually([&] { return history_count("engine_id = '" + job + "' AND state = 'complete'") == 1; }));
  EXPECT_EQ(history_count("1"), 1) << "the same row, not a second one";
}

INSTANTIATE_TEST_SUITE_P(NeverPausedOrPaused, BootTakeUp, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Paused" : "NeverPaused"; });

// The page's first calls after a start, made while the start-up take-up
// still waits for the farm's answer, wait for its runs instead of finding
// none: the list names the run, and the row's own Resume sends it.
TEST_F(KilledLaunch, ThePageFirstCallsFindTheRunsTheStartTakesUp) {
  const std::string job = killed_mid_upload(/*paused=*/true);
  ASSERT_FALSE(HasFailure());
  ctx = open_context();
  const int profile = farm().add_fault({{"server", "api"}, {"path", "/auth/profile"}, {"hold", true}});
  std::thread boot([this] { app::boot_take_up(ctx, nullptr); });
  ASSERT_TRUE(eventually([&] { return fault_hits(profile) >= 1; }, 60s)) << "the take-up never asked the farm";

  std::atomic<int> called{0};
  auto active = std::async(std::launch::async, [&] {
    ++called;
    return transfer_commands::upload::upload_active(*ctx);
  });
  const std::string row = std::to_string(listed_row(job)["id"].get<std::int64_t>());
  submission::SubmissionRegistry submissions{nullptr, nullptr};
  auto resumed = std::async(std::launch::async, [&] {
    ++called;
    submission::resume_upload_or_submission(ctx, submissions, row);  // the row's Resume
  });
  ASSERT_TRUE(eventually([&] { return called.load() == 2; }));
  release_storage(profile);
  boot.join();

  const json listed = active.get();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["jobId"], job);
  EXPECT_NO_THROW(resumed.get());
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }, 60s));
  EXPECT_TRUE(object_exists("u1001/boot/one.bin"));
  EXPECT_TRUE(eventually([&] { return history_count("engine_id = '" + job + "' AND state = 'complete'") == 1; }));
}

// A start whose data folder refuses the take-up's lock file (a folder stands
// in its place) takes nothing up, and the interrupted row says why and what
// to do, with the file's path; once the folder is mended the row's own
// Resume sends it, and the words go.
TEST_F(KilledLaunch, AStartThatCannotOpenItsTakeUpLockSaysSoOnTheRow) {
  const std::string job = killed_mid_upload(/*paused=*/false);
  ASSERT_FALSE(HasFailure());
  const auto lock = std::filesystem::path(db()).parent_path() / "take-up.lock";
  ASSERT_TRUE(std::filesystem::create_directory(lock));
  ctx = open_context();
  app::boot_take_up(ctx, nullptr);
  EXPECT_TRUE(transfer_commands::upload::upload_active(*ctx).empty());
  json row;
  EXPECT_TRUE(eventually([&] {
    row = listed_row(job);
    return row.value("reasonCode", json()) == "transfers.take-up-unclaimed";
  })) << row.dump();
  EXPECT_EQ(row["state"], "interrupted");
  EXPECT_EQ(row["reasonParams"], json({{"path", lock.string()}}));
  EXPECT_TRUE(ctx->running_uploads.lock()->empty());

  std::filesystem::remove(lock);
  submission::SubmissionRegistry submissions{nullptr, nullptr};
  submission::resume_upload_or_submission(ctx, submissions, std::to_string(row["id"].get<std::int64_t>()));
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }, 60s));
  EXPECT_TRUE(object_exists("u1001/boot/one.bin"));
  ASSERT_TRUE(eventually([&] { return history_count("engine_id = '" + job + "' AND state = 'complete'") == 1; }));
  EXPECT_EQ(listed_row(job)["reasonCode"], nullptr);
}

}  // namespace
