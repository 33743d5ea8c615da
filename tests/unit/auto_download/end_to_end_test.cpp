// No user action: signed in, automatic downloads on, the realtime client
// running with the hook installed as setup installs it. The farm's job
// events alone bring every frame of job 42 into its folder, once.
#include <gtest/gtest.h>

#include <fstream>

#include "auto_download/settings_commands.hpp"
#include "auto_download/start.hpp"
#include "autodl_fixture.hpp"
#include "realtime/session.hpp"
#include "support/render_seed.hpp"
#include "transfers/store.hpp"
#include "unit/realtime/realtime_fixture.hpp"

namespace pmf::auto_download {
namespace {

namespace fs = std::filesystem;
namespace rt = realtime::test;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The intervals stay between 50 ms and a few seconds so that polling, a cut stream and the
// reconnect after it fit into the tests' waits. 50 ms doubled three times would be 400 ms, so the
// 300 ms cap is within reach of the doublings.
realtime::RealtimeTimings fast_timings() {
  realtime::RealtimeTimings t;
  t.idle = 2s;
  t.polling_window = 400ms;
  t.busy_poll_sleep = 100ms;
  t.idle_poll_sleep = 150ms;
  t.backoff_first = 50ms;
  t.backoff_doublings = 3;
  t.backoff_cap = 300ms;
  t.request_limit = 5s;
  return t;
}

struct SetUpCase {
  const char* name;
  bool ticked;  // ticked mode with the job ticked; else never chosen and sent from here
};
// Lets gtest print the case's name in a failure message instead of the struct's raw bytes.
void PrintTo(const SetUpCase& c, std::ostream* os) { *os << c.name; }

// Members are destroyed in reverse order: the client's reference goes before the context's, and
// the temporary home, which holds the database and the downloads, goes last.
class EndToEnd : public ::testing::TestWithParam<SetUpCase> {
 protected:
  void SetUp() override {
    // The emulator is shared by the tests of the process, so objects, faults and the request log
    // of an earlier test are dropped before anything is counted.
    rt::emu().reset();
    ::setenv("PMF_S3_ENDPOINT", rt::emu().s3_endpoint().c_str(), 1);
    ctx = home.open(rt::emu().api_base());
    account::auth_login(*ctx, "demo", "demo-password", false);
    ctx->settings_store.ui_v2_cached().store(state::kUiV2On);
    root = home.dir() / "downloads";
  }
  void TearDown() override {
    // The client stops first, so that no further event can start a pass while the running
    // downloads drain. It is null when a test ended on a failed assertion before starting it.
    if (client) client->stop_and_wait();
    rt::wait_for([&] { return ctx->download_cancels.lock()->empty(); });
  }
  // Also records the body, so each later call of all_here and the closing checks cover this object
  // too.
  void seed(const std::string& name, const std::string& body) {
    rt::emu().control_ok("POST", "/objects", {{"key", kBase + name}, {"body", body}});
    bodies[name] = body;
  }
  std::size_t object_gets(const std::string& name) {
    std::size_t n = 0;
    // Counts from the emulator's request log since its last reset. The path is searched rather
    // than compared, because the bucket name stands in front of the key.
    for (const auto& r : rt::emu().requests())
      if (r.value("server", "") == "s3" && r.value("method", "") == "GET" &&
          r.value("path", "").find(kBase + name) != std::string::npos)
        ++n;
    return n;
  }
  // A file's presence alone is not enough: the download must also have left the cancel table, so
  // that the next step starts with no run in progress.
  bool all_here(const fs::path& folder) {
    for (const auto& [name, body] : bodies)
      if (!fs::exists(folder / name)) return false;
    return ctx->download_cancels.lock()->empty();
  }

  static inline const std::string kBase = "u1001/PloverManticOutput/shot_A/";
  rt::TempHome home;
  std::shared_ptr<context::AppContext> ctx;
  std::shared_ptr<realtime::RealtimeClient> client;
  fs::path root;
  std::map<std::string, std::string> bodies;
};

// Two events lead to two listings of the same prefix. The second finds the first two frames again
// and must fetch just the three that were added in between.
TEST_P(EndToEnd, JobEventsAloneBringEveryFrameOnce) {
  const SetUpCase& c = GetParam();
  auto_download_config_set(*ctx, true, root.string());
  if (c.ticked) {
    auto_download_mode_set(*ctx, "ticked");
    auto_download_job_set(*ctx, 42, true);
  } else {
    // This case relies on the default for a mode that was never chosen: a job counts when this
    // machine sent it. The render row, marked submitted as job 42, is what says so.
    ASSERT_FALSE(ctx->settings_store.mode_chosen_cached().load());
    pmf::test::seed_render_row(ctx->render_store, pmf::test::pending_render_row("rq-42", rt::kDemoId, "u1001/"));
    ctx->render_store.mark_submitted("rq-42", 42);
  }
  rt::emu().control_ok("PUT", "/fixtures/render_jobs", rt::json::array({{{"id", 42}, {"scene_name", "shot_A.ma"}}}));
  rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"name", "shot_A"}});
  seed("f0001.exr", "frame one");
  seed("f0002.exr", "frame two");

  std::mutex mu;
  std::vector<PassOutcome> outcomes;
  auto hub = realtime::build_hub(ctx);
  auto hook = start_auto_download(*hub, ctx, [] {});
  // Set before the client starts, so no event's outcome can be missed. Passes end on other threads
  // than the test's, hence the mutex around the list.
  hook->observer = [&](std::int64_t, PassOutcome o) {
    std::lock_guard lk(mu);
    outcomes.push_back(o);
  };
  realtime::ClientOptions options;
  options.timings = fast_timings();
  client = realtime::start_client(ctx, hub, realtime::SessionCalls{[] {}}, options);

  const fs::path folder = root / "42_shot_A";
  rt::publish({{"job_id", 42}, {"status", "InRendering"}, {"percent", 40}, {"frame", 2}});
  // Waiting here keeps the two rounds apart: the first two frames are finished before more are
  // seeded, so a second GET of either could come only from the later pass.
  ASSERT_TRUE(rt::wait_for([&] { return all_here(folder); }));
  seed("f0003.exr", "frame three");
  seed("f0004.exr", "frame four");
  // The key's part below the job's prefix is kept on disk: this one must land in
  // 42_shot_A/sub/f0005.exr.
  seed("sub/f0005.exr", "frame five");
  rt::publish({{"job_id", 42}, {"status", "Completed"}, {"percent", 100}, {"frame", 5}});
  ASSERT_TRUE(rt::wait_for([&] { return all_here(folder); }));
  // The files can be complete before the pass that started their download has reported, so the
  // second outcome is waited for separately.
  ASSERT_TRUE(rt::wait_for([&] {
    std::lock_guard lk(mu);
    return outcomes.size() >= 2;
  }));

  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(folder / name), body);
    EXPECT_EQ(object_gets(name), 1u);
  }
  // A leftover partial file anywhere below the root would mean that a download was not finished by
  // its rename or was started twice.
  for (const auto& e : fs::recursive_directory_iterator(root)) EXPECT_NE(e.path().extension(), ".part") << e.path();
  EXPECT_EQ(ctx->realtime_store.select_autodl_folder_name(42), "42_shot_A");
  // Both passes work under the one engine id, so it holds five rows, one for each object, and none
  // is doubled by the second listing.
  auto rows = ctx->download_store.select_download_files("autodl-42");
  EXPECT_EQ(rows.size(), bodies.size());
  for (const auto& r : rows) EXPECT_EQ(state::download_file_state_text(r.state), "done") << r.key;
  ASSERT_TRUE(rt::wait_for([&] {
    auto row = ctx->transfers_recorder.store()->find_transfer(transfers::TransferKind::autodl, "autodl-42",
                                                              ctx->transfers_recorder.session_owner(), false);
    return row && row->state == state::TransferState::complete;
  }));
}

// A plain TEST_F on the parameterized fixture: it has no parameter, so SetUp and the helpers it
// shares must not call GetParam.
class MissedEnd : public EndToEnd {};

// A new account's first job: its start comes on the stream while the cursor
// is still 0; the stream is cut and the job completes before the client is
// back. The reconnect still learns the end, and the output downloads.
TEST_F(MissedEnd, AJobThatEndsWhileTheStreamIsCutCompletesAndDownloads) {
  auto_download_config_set(*ctx, true, root.string());
  auto_download_mode_set(*ctx, "ticked");
  auto_download_job_set(*ctx, 42, true);
  rt::emu().control_ok("PUT", "/fixtures/render_jobs", rt::json::array({{{"id", 42}, {"scene_name", "shot_A.ma"}}}));
  rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"name", "shot_A"}});
  auto hub = realtime::build_hub(ctx);
  auto hook = start_auto_download(*hub, ctx, [] {});
  realtime::ClientOptions options;
  options.timings = fast_timings();
  client = realtime::start_client(ctx, hub, realtime::SessionCalls{[] {}}, options);
  auto open_streams = [] { return rt::emu().control_ok("GET", "/realtime/streams")["streams"].size(); };
  auto stored = [&](const std::string& status) {
    auto row = ctx->realtime_store.select_live_job(42);
    return row && row->status == status;
  };
  // The start event has to arrive over the stream, so it is published only once the stream is
  // open.
  ASSERT_TRUE(rt::wait_for([&] { return open_streams() == 1; }));
  rt::publish({{"job_id", 42}, {"status", "JobStarted"}});
  ASSERT_TRUE(rt::wait_for([&] { return stored("JobStarted"); }));
  // The precondition of the case: the job is stored, yet the cursor has not moved from 0.
  ASSERT_EQ(ctx->realtime_store.select_realtime_cursor(), 0);

  // The reconnect's read (the job runs) waits until the job has ended.
  const std::size_t reads = rt::emu().requests("/jobs/updates").size();
  // Armed before the stream is closed; otherwise the reconnect could read the updates before the
  // hold exists. The count of 1 lets later reads through.
  rt::emu().add_fault({{"path", "/jobs/updates"}, {"hold", true}, {"count", 1}});
  rt::emu().control_ok("POST", "/realtime/close");
  // Only when the held request has arrived are the frames seeded and the end published, so the job
  // surely ends between the cut and the answer to that read.
  ASSERT_TRUE(rt::wait_for([&] { return rt::emu().requests("/jobs/updates").size() > reads; }));
  seed("f0001.exr", "frame one");
  seed("f0002.exr", "frame two");
  rt::publish({{"job_id", 42}, {"status", "Completed"}, {"percent", 100}});
  rt::emu().control_ok("POST", "/release-hangs");

  const fs::path folder = root / "42_shot_A";
  // Not fatal, so a failure here still lets the test show whether the output was downloaded.
  EXPECT_TRUE(rt::wait_for([&] { return stored("Completed"); }, 10s));
  ASSERT_TRUE(rt::wait_for([&] { return all_here(folder); }, 10s));
  for (const auto& [name, body] : bodies) EXPECT_EQ(read_file(folder / name), body) << name;
}

INSTANTIATE_TEST_SUITE_P(SetUps, EndToEnd,
                         ::testing::Values(SetUpCase{"TickedMode", true}, SetUpCase{"SentFromThisMachine", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pmf::auto_download
