// Stopping the context while an upload and a download run, round after
// round: meant for the ThreadSanitizer build (`make tsan`), where any race
// of the shutdown is a report. Each round must end with no task of the
// context left and every registry empty; a hang fails by the test timeout;
// a thread the context started and left behind shows in the process.
#include <filesystem>

#include "cmd_fixture.hpp"
#include "transfer_commands/download/download_commands.hpp"
#include "transport/download/dest_lock.hpp"
#include "util/runtime.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::test;

namespace {

// Cancels every upload and download run and returns once their tasks have
// ended (the application itself never does: a confirmed quit leaves them to
// stop with the process).
void stop_running_work(context::AppContext& ctx) {
  ctx.tasks.request_stop();
  // Runs whose tasks went elsewhere (the shared runtime) stop by their flags.
  // Named guards: a range-for over `*x.lock()` would drop the lock at once.
  {
    auto cancels = ctx.download_cancels.lock();
    for (auto& [_, flag] : *cancels) flag.request_stop();
  }
  {
    auto runs = ctx.running_uploads.lock();
    for (auto& [_, run] : *runs)
      if (run) run->cancel.request_stop();
  }
  ctx.tasks.wait();
}

// Threads of the process that are not the shared runtime's workers (those
// stay for later tasks and retire when idle).
std::size_t threads_besides_the_runtime() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n - Runtime::shared().threads();
}

// Storage has answered at least one object request since `since`: bytes move.
bool storage_request_since(FarmEmulatorProcess& farm, std::uint64_t since) {
  auto r = farm.control_ok("GET", "/requests?server=s3&since=" + std::to_string(since));
  return !r["requests"].empty();
}

std::uint64_t last_request_seq(FarmEmulatorProcess& farm) {
  auto r = farm.control_ok("GET", "/requests");
  return r["requests"].empty() ? 0 : r["requests"].back()["seq"].get<std::uint64_t>();
}

TEST_F(UploadCommands, StopWhileAnUploadAndADownloadRunLeavesNothingBehind) {
  for (int i = 0; i < 4; ++i)
    farm().control_ok("POST", "/objects", {{"key", "u1001/race-dl/f" + std::to_string(i) + ".bin"}, {"size", 300'000}});
  json entries = json::array();
  for (int i = 0; i < 4; ++i) {
    std::string name = "f" + std::to_string(i) + ".bin";
    entries.push_back(entry(write_file("race-up/" + name, 200 * 1024, i + 1), "race-up/" + name));
  }
  // Count-bounded, and time-bounded for slow (sanitised) builds: at least
  // three rounds, then more while the budget lasts.
  constexpr int kRounds = 25;
  const auto budget_end = std::chrono::steady_clock::now() + 60s;
  // What the process holds with no context open: every later round must
  // give back what it started.
  ctx.reset();
  auto runtime_idle = [] {
    auto& rt = Runtime::shared();
    return rt.threads() == rt.idle_threads();
  };
  ASSERT_TRUE(eventually(runtime_idle));
  const std::size_t threads_before = threads_besides_the_runtime();
  int rounds = 0;
  for (; rounds < kRounds && (rounds < 3 || std::chrono::steady_clock::now() < budget_end); ++rounds) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    if (!ctx) ctx = open_context();
    start(entries);
    auto dest = dir_ / ("dl-" + std::to_string(rounds));
    const std::uint64_t seq = last_request_seq(farm());
    transfer_commands::download::download_start(ctx, "u1001/race-dl/", dest.string(), {}, std::nullopt);
    // Every other round stops once storage is busy rather than at once.
    if (rounds % 2 == 1) {
      EXPECT_TRUE(eventually([&] { return storage_request_since(farm(), seq); }));
    }
    stop_running_work(*ctx);
    EXPECT_EQ(ctx->tasks.running(), 0u);
    EXPECT_TRUE(ctx->running_uploads.lock()->empty());
    EXPECT_TRUE(ctx->download_cancels.lock()->empty());
    EXPECT_EQ(ctx->dest_locks->lease_count(), 0u);
    ctx.reset();
  }
  EXPECT_GE(rounds, 3);
  // Every task of every round has ended: no worker of the runtime is busy.
  EXPECT_TRUE(eventually(runtime_idle));
  EXPECT_TRUE(eventually([&] { return threads_besides_the_runtime() <= threads_before; }))
      << threads_besides_the_runtime() << " threads besides the runtime's, " << threads_before << " before";
}

}  // namespace
