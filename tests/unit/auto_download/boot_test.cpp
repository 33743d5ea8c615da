// The start-up task against the farm emulator: the nudge around a fake
// resume of submissions, and the re-verify of recent download runs in a
// context opened afresh (a new process) with its waits recorded.
#include "auto_download/boot.hpp"

#include <gtest/gtest.h>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "api/records.hpp"
#include "autodl_farm_fixture.hpp"
#include "support/render_seed.hpp"
#include "transfer_commands/download/download_commands.hpp"
#include "transport/download/prefix_download.hpp"
#include "util/unix_time.hpp"

namespace pmf::auto_download {
namespace {

namespace fs = std::filesystem;
namespace dl = transport::download;
namespace rt = realtime::test;
using test::LogLines;

// Adds a second context, `later`, to the fixture's `ctx`: a test downloads or submits through
// `ctx`, then runs the re-verify through `later` as a new process would. The helpers keep `later`
// and the recorded waits in members, so the test can read them afterwards.
class Boot : public test::FarmFixture {
 protected:
  // Jobs whose output folder was looked up, in order.
  std::vector<std::int64_t> looked_up() {
    std::vector<std::int64_t> out;
    for (const auto& r : rt::emu().requests()) {
      std::string path = r.value("path", "");
      auto at = path.find("/jobs/");
      // The size check keeps the subtraction from wrapping on paths shorter than the 8 characters
      // of "/outputs".
      if (at == std::string::npos || path.size() < 8 || path.substr(path.size() - 8) != "/outputs") continue;
      // Skips the 6 characters of "/jobs/"; stoll stops at the next slash, so "/jobs/42/outputs"
      // gives 42.
      out.push_back(std::stoll(path.substr(at + 6)));
    }
    return out;
  }
  // Job 42 becomes row "rq-42". submitted() builds the same name, so a job must be queued before
  // it is marked.
  void queue(std::int64_t job) {
    pmf::test::seed_render_row(ctx->render_store,
                               pmf::test::pending_render_row("rq-" + std::to_string(job), rt::kDemoId, "u1001/"));
  }
  void submitted(std::int64_t job) { ctx->render_store.mark_submitted("rq-" + std::to_string(job), job); }

  // A fresh context over the same files, as the next start opens them;
  // its trigger's clock records the re-verify's waits and passes them at once.
  std::shared_ptr<AutoDownloadTrigger> next_start(bool sign_in) {
    // Kept in a member, not a local, so that tests can reach the context and TearDown can wait for
    // its downloads.
    later = home.open(rt::emu().api_base());
    if (sign_in) account::auth_login(*later, "demo", "demo-password", false);
    auto t = new_auto_download_trigger(later);
    t->tuning = recording_tuning();
    return t;
  }
  std::shared_ptr<Tuning> recording_tuning() {
    // Starts at the real time, not at the fixture clock's 1'000'000.
    auto later_clock = std::make_shared<pmf::test::ManualClock>(util::unix_now_secs());
    later_clock->advance_on_sleep();
    // The wait is recorded before the test's hook runs. The hook is looked up at each sleep, so a
    // test may set `on_sleep` after next_start has returned. The lambda holds `this`, so the clock
    // must not sleep once the fixture is gone.
    later_clock->on_sleep([this](std::chrono::nanoseconds s) {
      slept.push_back(std::chrono::duration_cast<std::chrono::seconds>(s).count());
      if (on_sleep) on_sleep();
    });
    auto tuning = std::make_shared<Tuning>(Tuning::production());
    tuning->clock = later_clock;
    return tuning;
  }
  // Downloads the prefix now as a page run with this engine id.
  void page_download(const std::string& engine_id, const std::string& prefix, const fs::path& dest) {
    // Needs `ctx` signed in, since the key is dereferenced unchecked; the client is then pinned to
    // that account for the whole download.
    auto key = api::current_account_key(*ctx->api);
    api::ApiClient pinned = api::pin_client_to_account(*ctx->api, *key);
    auto sts = api::fetch_sts_session(pinned);
    dl::download_prefix(engine_id, prefix, dest, dl::DownloadTuning{}, pinned, sts,
                        transfer_commands::download::download_services(ctx, pinned), {});
    // Returns only once the run has left the map, so a context opened next finds it finished.
    ASSERT_TRUE(rt::wait_for([&] { return ctx->download_cancels.lock()->empty(); }));
  }
  void TearDown() override {
    FarmFixture::TearDown();
    // `later` is null in tests that never open a second context.
    if (later) rt::wait_for([&] { return later->download_cancels.lock()->empty(); });
  }

  std::shared_ptr<context::AppContext> later;
  std::vector<std::int64_t> slept;
  std::function<void()> on_sleep;
};

// Pins the values the other tests rely on: the 30 s base, 600 s cap and 8 attempts give the waits
// expected below, and the look-back is one day. The clock check allows 5 s because two separate
// readings of the time are compared.
TEST(TuningValues, ProductionHoldsTheRealClocksWaitsAndCaps) {
  const Tuning& t = Tuning::production();
  EXPECT_EQ(t.relist_threshold_secs, 20);
  EXPECT_EQ(t.lookup_limit, std::chrono::seconds(20));
  EXPECT_EQ(t.listing_limit, std::chrono::seconds(20));
  EXPECT_EQ(t.reverify_base_delay, std::chrono::seconds(30));
  EXPECT_EQ(t.reverify_max_delay, std::chrono::seconds(600));
  EXPECT_EQ(t.reverify_attempts, 8);
  EXPECT_EQ(t.reverify_look_back_secs, 86'400);
  EXPECT_EQ(t.files_per_folder_cap, 100'000u);
  EXPECT_EQ(t.listed_objects_cap, 200'000u);
  EXPECT_NEAR(static_cast<double>(t.clock->unix_now()), static_cast<double>(std::time(nullptr)), 5.0);
}

// The manual clock stands still, so the start is 1'000'000. Job 17, stamped 999'999, is listed
// again; job 23, stamped exactly 1'000'000, counts as listed since the start. Job 42 has no stamp
// and is listed.
TEST_F(Boot, NudgeListsEachJobTheResumeSentUnlessListedSinceTheStart) {
  ctx->settings_store.ui_v2_cached().store(state::kUiV2On);  // the mode is never chosen: all from this machine
  for (std::int64_t job : {8, 42, 17, 23}) queue(job);
  submitted(8);  // before the start: no nudge
  ctx->realtime_store.stamp_last_listed_at(17, now() - 1);
  ctx->realtime_store.stamp_last_listed_at(23, now());  // listed since the start
  int resumes = 0;
  autodl_boot_nudge(*trigger, [&] {
    ++resumes;
    for (std::int64_t job : {42, 17, 23}) submitted(job);
  });
  EXPECT_EQ(resumes, 1);
  // Lookups come in ascending job order, although 42 was submitted before 17.
  EXPECT_EQ(looked_up(), (std::vector<std::int64_t>{17, 42}));
  EXPECT_EQ(ctx->realtime_store.select_last_listed_at(42), now());
  EXPECT_EQ(ctx->realtime_store.select_last_listed_at(8), std::nullopt);
}

// Job 42 is opted in, so the interface setting alone is what holds the nudge back; the resume must
// still run once.
TEST_F(Boot, NudgeWithoutTheNewInterfaceOnlyResumes) {
  ctx->settings_store.ui_v2_cached().store(0);
  ctx->realtime_store.set_autodl_opted_in(42, true);
  queue(42);
  int resumes = 0;
  autodl_boot_nudge(*trigger, [&] {
    ++resumes;
    submitted(42);
  });
  EXPECT_EQ(resumes, 1);
  EXPECT_TRUE(looked_up().empty());
  // Accepts a missing stamp as well as a stored 0, as both mean never listed.
  EXPECT_EQ(ctx->realtime_store.select_last_listed_at(42).value_or(0), 0);
}

TEST_F(Boot, ReverifySignedOutThroughoutGivesUpAfterEightAttempts) {
  rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"name", "shot_A"}});
  seed("u1001/PloverManticOutput/shot_A/f1.exr", "one");
  page_download("job-5", "u1001/PloverManticOutput/shot_A/", root / "42_shot_A");
  auto t = next_start(false);
  LogLines lines(kAutodlLogTarget);
  autodl_boot_reverify(*t);
  // Each wait doubles from 30 s up to 480 s; the next would be 960 s and is capped at 600 s. Eight
  // attempts have seven waits between them, and the last failure logs the warning instead of
  // waiting.
  EXPECT_EQ(slept, (std::vector<std::int64_t>{30, 60, 120, 240, 480, 600, 600}));
  std::vector<std::string> expected;
  for (const char* w : {"30s", "60s", "120s", "240s", "480s", "600s", "600s"})
    expected.push_back(std::string("INFO auto-download boot re-verify: retrying wait=") + w);
  expected.push_back("WARN auto-download boot re-verify gave up for this run");
  EXPECT_EQ(lines.lines(), expected);
}

// The run belongs to the demo account, under "u1001/", while the next start signs in as another.
// Such a run is passed over, not treated as a failed attempt, so no wait follows.
TEST_F(Boot, ReverifySkipsRunsOutsideTheSignedInSpace) {
  seed("u1001/PloverManticOutput/shot_A/f1.exr", "one");
  page_download("job-5", "u1001/PloverManticOutput/shot_A/", root / "42_shot_A");
  rt::emu().add_account({{"id", 2002}, {"username", "other"}, {"password", "other-password"}});
  // Opened by hand because next_start can sign in only as demo.
  later = home.open(rt::emu().api_base());
  account::auth_login(*later, "other", "other-password", false);
  auto t = new_auto_download_trigger(later);
  t->tuning = recording_tuning();
  LogLines lines(dl::kLogTarget);
  // Drops the requests made so far, so the object reads of page_download are not blamed on the
  // re-verify.
  rt::emu().control_ok("DELETE", "/requests");
  autodl_boot_reverify(*t);
  EXPECT_TRUE(slept.empty());
  EXPECT_TRUE(lines.lines().empty());
  for (const auto& r : rt::emu().requests()) EXPECT_NE(r.value("server", ""), "s3") << r.dump();
}

TEST_F(Boot, BusyPageRunIsReverifiedOnALaterAttempt) {
  seed("u1001/PloverManticOutput/shot_A/f1.exr", "one");
  page_download("job-5", "u1001/PloverManticOutput/shot_A/", root / "42_shot_A");
  auto t = next_start(true);
  // The page resumed that run at start: busy on the first attempt only.
  later->download_cancels.lock()->emplace("job-5", std::stop_source());
  // Frees the run during the first wait, so the second attempt finds it idle. Without this the
  // entry would also hold up TearDown, which waits for the map to empty.
  on_sleep = [this] { later->download_cancels.lock()->erase("job-5"); };
  LogLines lines(dl::kLogTarget);
  autodl_boot_reverify(*t);
  EXPECT_EQ(slept, std::vector<std::int64_t>{30});
  auto seen = lines.lines();
  // Counts only this message, since other lines may share the log target; exactly one shows that
  // the busy attempt did not start a re-verify.
  EXPECT_EQ(
      std::count_if(seen.begin(), seen.end(),
                    [](const std::string& l) { return l.find("re-verifying the done files") != std::string::npos; }),
      1);
}

}  // namespace
}  // namespace pmf::auto_download
