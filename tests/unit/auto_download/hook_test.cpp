// The hub's hook against the farm emulator: a call that the settings allow
// spawns one pass, any other is declined on the caller's thread; what each
// ended with comes back through the trigger's observer.
#include <gtest/gtest.h>

#include <thread>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "api/records.hpp"
#include "autodl_farm_fixture.hpp"
#include "state/pool.hpp"
#include "transfer_commands/download/download_commands.hpp"
#include "transport/download/prefix_download.hpp"

namespace pmf::auto_download {
namespace {

namespace fs = std::filesystem;
namespace dl = transport::download;
namespace rt = realtime::test;
using test::LogLines;

// The output prefix of job 42; an object f1.exr below it lands in 42_shot_A/f1.exr.
const std::string kBase = "u1001/PloverManticOutput/shot_A/";

class Hook : public test::FarmFixture {
 protected:
  // Job 42 is ticked here, so the tests that use it start from a job the settings allow. The
  // observer appends outcomes in the order in which passes end, which need not be the order of the
  // events.
  void SetUp() override {
    FarmFixture::SetUp();
    rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"name", "shot_A"}});
    ctx->realtime_store.set_autodl_opted_in(42, true);
    trigger->observer = [this](std::int64_t, PassOutcome o) { outcomes.lock()->push_back(o); };
    folder = root / "42_shot_A";
  }
  // Here n is the total since the test began, not since the last call, so callers pass running
  // totals and find the newest outcome at the back. After a timeout the failure is recorded and
  // the shorter list is returned.
  std::vector<PassOutcome> ended(std::size_t n) {
    EXPECT_TRUE(rt::wait_for([&] { return outcomes.lock()->size() >= n; }))
        << "passes ended: " << outcomes.lock()->size();
    return *outcomes.lock();
  }
  // A started outcome does not mean that the files are there; tests combine this with a look at
  // the disk or the download rows.
  bool idle() { return ctx->download_cancels.lock()->empty(); }
  static std::size_t count(const std::vector<PassOutcome>& v, PassOutcome o) {
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), o));
  }

  util::Locked<std::vector<PassOutcome>> outcomes;
  fs::path folder;
};

TEST_F(Hook, FiveProgressEventsListOnceThenTheTerminalOneListsAgain) {
  seed(kBase + "f1.exr", "one");
  seed(kBase + "f2.exr", "two");
  LogLines lines(kAutodlLogTarget);
  // The five passes may end in any order, so the outcomes are counted, not compared by position:
  // one takes the listing slot and four find it taken.
  for (int i = 0; i < 5; ++i) trigger->autodl_on_job_status(rt::kDemoId, 42, false);
  auto first = ended(5);
  EXPECT_EQ(count(first, PassOutcome::slot_taken), 4u);
  EXPECT_EQ(count(first, PassOutcome::started), 1u);
  ASSERT_TRUE(rt::wait_for([&] { return idle() && fs::exists(folder / "f2.exr") && fs::exists(folder / "f1.exr"); }));
  // The terminal event comes within the 20 s and still lists.
  seed(kBase + "f3.exr", "three");
  trigger->autodl_on_job_status(rt::kDemoId, 42, true);
  EXPECT_EQ(ended(6).back(), PassOutcome::started);
  ASSERT_TRUE(rt::wait_for([&] { return idle() && fs::exists(folder / "f3.exr"); }));
  for (const char* name : {"f1.exr", "f2.exr", "f3.exr"}) EXPECT_EQ(object_gets(kBase + name), 1u) << name;
  // The counts in the lines follow the passes: two files for the first listing, then one, because
  // f1 and f2 were already done when f3 was listed.
  auto seen = lines.lines();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "INFO auto-download job 42: 2 new file(s)"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "INFO auto-download job 42: 1 new file(s)"), 1);
  // Nothing new: no line.
  trigger->autodl_on_job_status(rt::kDemoId, 42, true);
  EXPECT_EQ(ended(7).back(), PassOutcome::nothing_new);
  EXPECT_EQ(lines.lines().size(), seen.size());
}

TEST_F(Hook, SettingsThatSayNoAreDecidedBeforeAnyPassIsSpawned) {
  // Every job from this machine (the mode never chosen), none of them sent.
  ctx->settings_store.ui_v2_cached().store(state::kUiV2On);
  ctx->settings_store.mode_chosen_cached().store(0);
  // Each case turns on one deciding setting. The third shows that an opt-out wins over a tick on
  // the same job.
  struct Case {
    const char* name;
    bool enabled, ticked, opted_out, go;
  } cases[] = {
      {"switched off", false, true, false, false},
      {"neither ticked nor sent from here", true, false, false, false},
      {"ticked, then opted out", true, true, true, false},
      {"ticked", true, true, false, true},
  };
  std::int64_t job = 600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh job id for each case, 601 to 604, keeps the ticks and listing stamps of one case out
    // of the next.
    ++job;
    ctx->realtime_store.set_auto_download_config(c.enabled, root.string());
    if (c.ticked) ctx->realtime_store.set_autodl_opted_in(job, true);
    if (c.opted_out) ctx->realtime_store.set_autodl_opted_out(job, true);
    auto before = outcomes.lock()->size();
    // Both ways in are tried, the hub's event and the direct spawn. Each reports one outcome,
    // hence before + 2 below. Both calls are terminal, so the second is not held back by the first
    // one's listing slot.
    trigger->autodl_on_job_status(rt::kDemoId, job, true);
    trigger->spawn_autodl_pass(job, true);
    auto all = ended(before + 2);
    std::vector<PassOutcome> seen(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    if (c.go) {
      // Allowed: two passes run elsewhere and find nothing under the job.
      EXPECT_NE(seen.back(), PassOutcome::declined);
      // The test's clock moves only when told to, so the stamp can be compared exactly.
      EXPECT_EQ(ctx->realtime_store.select_last_listed_at(job), now());
    } else {
      // Both declined, with nothing written.
      EXPECT_EQ(count(seen, PassOutcome::declined), 2u);
      // A missing row and a stamp of zero both mean that the job was never listed.
      EXPECT_EQ(ctx->realtime_store.select_last_listed_at(job).value_or(0), 0);
    }
  }
}

// The reconcile calls for every event: a job's answer is read once, not at
// each of its events, and read again once a choice it depends on changed.
TEST_F(Hook, AJobIsAnsweredOnceUntilItsChoicesChange) {
  // In each case setup leaves the job declined and change flips the one choice that decides it:
  // the tick, the record that this machine sent it, or the main switch.
  struct Case {
    const char* name;
    std::uint8_t ui_v2;
    std::function<void(std::int64_t)> setup, change;
  } cases[] = {
      {"ticked afterwards", state::kUiV2Off, [](std::int64_t) {},
       [&](std::int64_t job) { ctx->realtime_store.set_autodl_opted_in(job, true); }},
      {"sent from here afterwards", state::kUiV2On, [](std::int64_t) {},
       [&](std::int64_t job) {
         const std::string id = "rq-" + std::to_string(job);
         state::RenderJobRow row;
         row.job_id = id;
         row.idempotency_key = "idem-" + id;
         ctx->render_store.insert_render_job(row);
         ctx->render_store.mark_submitted(id, job);
       }},
      {"ticked, switched on afterwards", state::kUiV2Off,
       [&](std::int64_t job) {
         ctx->realtime_store.set_autodl_opted_in(job, true);
         ctx->realtime_store.set_auto_download_config(false, root.string());
       },
       [&](std::int64_t) { ctx->realtime_store.set_auto_download_config(true, root.string()); }},
  };
  ctx->settings_store.mode_chosen_cached().store(false);
  // Counts the connections lent by both pools, which stands for the number of store reads.
  auto reads = [&] { return ctx->realtime_store.pool().lent() + ctx->render_store.pool().lent(); };
  std::int64_t job = 700;
  constexpr std::size_t kEvents = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++job;
    ctx->settings_store.ui_v2_cached().store(c.ui_v2);
    c.setup(job);
    auto before = outcomes.lock()->size();
    auto reads_before = reads();
    for (std::size_t i = 0; i < kEvents; ++i) trigger->autodl_on_job_status(rt::kDemoId, job, false);
    auto all = ended(before + kEvents);
    EXPECT_EQ(count({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}, PassOutcome::declined), kEvents);
    // Reading the answer anew for each event would lend at least 20 connections; the limit of 4
    // leaves room for the first answer alone.
    EXPECT_LE(reads() - reads_before, 4u) << "store reads for " << kEvents << " events of one job";
    c.change(job);
    // Terminal, so that the recent-listing limit cannot hide whether the changed choice was
    // noticed.
    trigger->autodl_on_job_status(rt::kDemoId, job, true);
    // A pass runs (and finds no output of the job).
    EXPECT_NE(ended(before + kEvents + 1).back(), PassOutcome::declined);
    EXPECT_EQ(ctx->realtime_store.select_last_listed_at(job), now());
  }
}

// With a stamp at T and the clock set back to T - 3600, the last listing lies an hour ahead. A
// progress event still finds the slot taken. A terminal one lists anyway and writes T - 3600 as
// the new stamp, so later progress events are measured from the corrected time.
TEST_F(Hook, ClockSetBackDelaysOnlyTheNonTerminalPasses) {
  ctx->realtime_store.stamp_last_listed_at(42, now());
  clock->set_unix(now() - 3600);
  trigger->autodl_on_job_status(rt::kDemoId, 42, false);
  EXPECT_EQ(ended(1).back(), PassOutcome::slot_taken);
  trigger->autodl_on_job_status(rt::kDemoId, 42, true);
  EXPECT_EQ(ended(2).back(), PassOutcome::nothing_new);
  EXPECT_EQ(ctx->realtime_store.select_last_listed_at(42), now());
}

TEST_F(Hook, EventsOfAnotherAccountOrNoJobStartNothing) {
  // An event for another account still gets a pass, which ends as signed_out; a job id below 1
  // yields no outcome at all. None of the three may send a request.
  struct Case {
    std::int64_t user, job;
  } cases[] = {{2002, 42}, {rt::kDemoId, 0}, {rt::kDemoId, -5}};
  std::size_t spawned = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    auto before = rt::emu().requests().size();
    trigger->autodl_on_job_status(c.user, c.job, true);
    if (c.job >= 1) {
      EXPECT_EQ(ended(++spawned).back(), PassOutcome::signed_out);
    }
    EXPECT_EQ(rt::emu().requests().size(), before);
  }
  trigger->spawn_autodl_pass(0, true);
  trigger->spawn_autodl_pass(-7, true);
  // The one pass below is for a job: it ends after the ones above would have.
  trigger->spawn_autodl_pass(42, true);
  // The exact size matters: an outcome from job 0 or -7 would make the list longer than the one
  // pass of the first case plus this one.
  EXPECT_EQ(ended(spawned + 1).size(), spawned + 1);
  EXPECT_EQ(ctx->realtime_store.select_last_listed_at(-7), std::nullopt);
}

TEST_F(Hook, AccountChangedBeforeThePassRanEndsItQuietly) {
  rt::emu().add_account({{"id", 2002}, {"username", "other"}, {"password", "other-password"}});
  // The event was the demo account's; by the time its pass runs another
  // account is signed in.
  account::auth_login(*ctx, "other", "other-password", false);
  // Taken after the second login, so that the login's own requests are not counted against the
  // pass.
  auto before = rt::emu().requests().size();
  trigger->autodl_on_job_status(rt::kDemoId, 42, true);
  EXPECT_EQ(ended(1).back(), PassOutcome::signed_out);
  EXPECT_EQ(rt::emu().requests().size(), before);
  EXPECT_EQ(ctx->realtime_store.select_last_listed_at(42).value_or(0), 0);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Hook, BusyFolderGivesOneRerunOnceItIsFree) {
  seed(kBase + "f1.exr", "one");
  seed(kBase + "f2.exr", "two");
  // Pinned in advance so that the automatic pass chooses the very folder the page's run is about
  // to occupy.
  ctx->realtime_store.pin_autodl_folder_name(42, "42_shot_A");
  // A page run holds the job folder while one of its files hangs.
  rt::emu().control_ok("POST", "/faults",
                       {{"server", "s3"},
                        {"method", "GET"},
                        {"path_prefix", "/pmf-emu-bucket/" + kBase + "f2.exr"},
                        {"hang", true},
                        {"count", 1}});
  {
    // This run has its own engine id, job-9, but shares the prefix and the folder with job 42. The
    // call returns while its run goes on in the background, which is why the test can go on to
    // wait for the hanging GET.
    auto key = api::current_account_key(*ctx->api);
    api::ApiClient pinned = api::pin_client_to_account(*ctx->api, *key);
    auto sts = api::fetch_sts_session(pinned);
    dl::download_prefix("job-9", kBase, folder, dl::DownloadTuning{}, pinned, sts,
                        transfer_commands::download::download_services(ctx, pinned), {});
  }
  // Only once f2 is being requested is the folder surely held; an earlier event could find it
  // still free.
  ASSERT_TRUE(rt::wait_for([&] { return object_gets(kBase + "f2.exr") == 1; }));
  trigger->autodl_on_job_status(rt::kDemoId, 42, true);
  trigger->autodl_on_job_status(rt::kDemoId, 42, true);
  // Both events are turned away, yet they may leave only one re-run behind, which the third
  // outcome and the final count of 3 confirm.
  EXPECT_EQ(ended(2), (std::vector<PassOutcome>{PassOutcome::folder_busy, PassOutcome::folder_busy}));
  rt::emu().control_ok("POST", "/release-hangs");
  auto after = ended(3);
  EXPECT_EQ(after.back(), PassOutcome::started);
  // The re-run keeps its own two rows under autodl-42, apart from those of job-9, and both must
  // reach done.
  ASSERT_TRUE(rt::wait_for([&] {
    auto rows = ctx->download_store.select_download_files("autodl-42");
    return idle() && rows.size() == 2 && std::all_of(rows.begin(), rows.end(), [](const auto& r) {
             return r.state == state::DownloadFileState::done;
           });
  }));
  EXPECT_EQ(outcomes.lock()->size(), 3u);
  EXPECT_EQ(test::read_file(folder / "f2.exr"), "two");
}

}  // namespace
}  // namespace pmf::auto_download
