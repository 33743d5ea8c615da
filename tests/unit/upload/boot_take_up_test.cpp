// The start-up task takes up an upload whose launch was SIGKILLed, with no
// page call: a run never paused goes on by itself, a paused one comes back
// held, listed Paused with its controls, and one Resume sends it. The page
// that connects afterwards adopts the run and its take-up starts none again.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "app/setup_services.hpp"
#include "cmd_fixture.hpp"
#include "support/test_child.hpp"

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

class BootTakeUp : public UploadCommands, public ::testing::WithParamInterface<bool> {};

TEST_P(BootTakeUp, TheStartUpTaskTakesAKilledUploadUpOnce) {
  const bool paused = GetParam();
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
  ASSERT_GT(pid, 0);
  const bool ready = eventually(
      [&] {
        std::error_code ec;
        return std::filesystem::file_size(out, ec) > 0 && !ec;
      },
      60s);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(ready) << "the child never stored a part";
  ASSERT_TRUE(WIFSIGNALED(status));
  std::string job;
  std::ifstream(out) >> job;
  farm().control_ok("POST", "/storage/put-rate", json::object());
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

}  // namespace
