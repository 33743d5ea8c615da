// The history's single writer on a real SQLite file: rows of each start
// mode, the worst outcome, coalesced progress writes and change events, the
// account switch and the start modes of the recorder.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "transfers/handle.hpp"
#include "transfers/store.hpp"
#include "transfers_test_util.hpp"

namespace pmf {
namespace {

using namespace transfers;
using namespace std::chrono_literals;
using test::RecorderRig;
using test::scalar;
using test::text_of;
using test::wait_for;
using transport::UploadOutcome;

StartRow row_of(TransferKind kind, std::string engine, StartMode mode = StartMode::fresh) {
  StartRow r;
  r.kind = kind;
  r.engine_id = std::move(engine);
  r.mode = mode;
  r.dest = "/tmp/dest";
  return r;
}

TransferReport progress(std::uint64_t done, std::uint64_t total, std::uint32_t fdone = 0, std::uint32_t ftotal = 1) {
  TransferReport r;
  r.bytes_completed = done;
  r.total_bytes = total;
  r.files_completed = fdone;
  r.total_files = ftotal;
  r.bytes_per_sec = 10;
  r.current_file = "a.bin";
  return r;
}

TransferReport finished(UploadOutcome outcome, std::uint64_t done, std::uint64_t total,
                        std::optional<std::string> reason = {}) {
  TransferReport r = progress(done, total, 1, 1);
  r.finished = true;
  r.outcome = outcome;
  r.failed_reason = std::move(reason);
  return r;
}

std::int64_t only_row(RecorderRig& rig, const std::string& engine) {
  std::int64_t id = -1;
  wait_for(
      [&] { return (id = scalar(rig.pool(), "SELECT id FROM transfers WHERE engine_id = '" + engine + "'")) > 0; });
  return id;
}

TEST(TransferRecorder, FreshRunInsertsThenFinishWritesTerminalRowAndDropsLive) {
  RecorderRig rig;
  auto h = begin_transfer(*rig.rec, row_of(TransferKind::upload, "job-1"), "7", std::nullopt);
  set_transfer_totals(h, 100, 1);
  set_transfer_totals(h, 999, 9);  // the second call sends nothing
  auto id = only_row(rig, "job-1");
  ASSERT_GT(id, 0);
  EXPECT_EQ(text_of(rig.pool(), "SELECT state || ':' || bytes_total || ':' || owner_id FROM transfers"),
            "running:100:7");
  report_transfer_progress(h, progress(40, 100));
  ASSERT_TRUE(wait_for([&] {
    auto l = rig.rec->live();
    return l.count(id) && l[id].bytes_done == 40;
  }));
  auto omitted = finished(UploadOutcome::partial, 60, 100, "some failed");
  omitted.omitted_keys = {{"space/a.tmp", "temporary file"}, {"space/b", std::nullopt}};
  report_transfer_progress(h, omitted);
  ASSERT_TRUE(wait_for([&] { return scalar(rig.pool(), "SELECT finished_at IS NOT NULL FROM transfers") == 1; }));
  EXPECT_EQ(text_of(rig.pool(), "SELECT state || ':' || bytes_done || ':' || reason_code FROM transfers"),
            "partial:60:some failed");
  EXPECT_EQ(text_of(rig.pool(), "SELECT entries_json FROM transfers"),
            R"({"omitted":[{"key":"space/a.tmp","reason":"temporary file"},{"key":"space/b","reason":null}]})");
  EXPECT_TRUE(rig.rec->live().empty());
}

TEST(TransferRecorder, OutcomeTableAndInFlightFinishIsFailed) {
  struct Case {
    UploadOutcome outcome;
    const char* state;
  } cases[] = {{UploadOutcome::in_flight, "failed"},
               {UploadOutcome::complete, "complete"},
               {UploadOutcome::sync_deferred, "sync-deferred"},
               {UploadOutcome::partial, "partial"},
               {UploadOutcome::failed, "failed"}};
  RecorderRig rig;
  for (const auto& c : cases) {
    std::string eng = "o-" + std::string(transport::outcome_text(c.outcome));
    auto h = begin_transfer(*rig.rec, row_of(TransferKind::upload, eng), "7", std::nullopt);
    report_transfer_progress(h, finished(c.outcome, 1, 1));  // finished as the very first report
    ASSERT_TRUE(wait_for([&] {
      return scalar(rig.pool(), "SELECT finished_at IS NOT NULL FROM transfers WHERE engine_id = '" + eng + "'") == 1;
    })) << eng;
    EXPECT_EQ(text_of(rig.pool(), "SELECT state FROM transfers WHERE engine_id = '" + eng + "'"), c.state);
  }
}

TEST(TransferRecorder, ContinueAttachesToOpenRowAndEndsWithTheWorseOutcome) {
  RecorderRig rig;
  auto a = begin_transfer(*rig.rec, row_of(TransferKind::autodl, "autodl-1", StartMode::continue_), "7", std::nullopt);
  set_transfer_totals(a, 100, 1);
  auto id = only_row(rig, "autodl-1");
  auto b = begin_transfer(*rig.rec, row_of(TransferKind::autodl, "autodl-1", StartMode::continue_), "7", std::nullopt);
  set_transfer_totals(b, 50, 1);
  report_transfer_progress(a, finished(UploadOutcome::partial, 100, 100, "one failed"));
  report_transfer_progress(b, progress(20, 50));
  // The first run's done count is carried as base: 100 + 20 of 100 + 50.
  ASSERT_TRUE(wait_for([&] {
    auto l = rig.rec->live();
    return l.count(id) && l[id].bytes_done == 120;
  }));
  EXPECT_EQ(rig.rec->live()[id].bytes_total, 150u);
  EXPECT_EQ(scalar(rig.pool(), "SELECT COUNT(*) FROM transfers WHERE engine_id = 'autodl-1'"), 1);
  report_transfer_progress(b, finished(UploadOutcome::complete, 50, 50));
  ASSERT_TRUE(wait_for([&] { return scalar(rig.pool(), "SELECT finished_at IS NOT NULL FROM transfers") == 1; }));
  EXPECT_EQ(text_of(rig.pool(), "SELECT state || ':' || reason_code FROM transfers"), "partial:one failed");

  // A later Continue reopens the finished row and carries its done counts.
  auto c = begin_transfer(*rig.rec, row_of(TransferKind::autodl, "autodl-1", StartMode::continue_), "7", std::nullopt);
  set_transfer_totals(c, 500, 1);
  ASSERT_TRUE(wait_for([&] { return scalar(rig.pool(), "SELECT finished_at IS NULL FROM transfers") == 1; }));
  EXPECT_EQ(text_of(rig.pool(), "SELECT state || ':' || bytes_done || ':' || bytes_total FROM transfers"),
            "running:" + std::to_string(scalar(rig.pool(), "SELECT bytes_done FROM transfers")) + ":" +
                std::to_string(scalar(rig.pool(), "SELECT bytes_done FROM transfers") + 500));
}

// The engine records a code; a download's folder that cannot take its files
// is announced with it at once, an upload's reason never is.
TEST(TransferRecorder, DownloadDestinationTroubleIsAnnouncedOnlyForDownloads) {
  RecorderRig rig;
  auto f = begin_transfer(*rig.rec, row_of(TransferKind::folder, "dl-1"), "7", std::nullopt);
  report_transfer_progress(f, finished(UploadOutcome::failed, 0, 10, "downloads.dest-read-only"));
  auto u = begin_transfer(*rig.rec, row_of(TransferKind::upload, "up-1"), "7", std::nullopt);
  report_transfer_progress(u, finished(UploadOutcome::failed, 0, 10, "downloads.disk-full"));
  auto g = begin_transfer(*rig.rec, row_of(TransferKind::folder, "dl-2"), "7", std::nullopt);
  report_transfer_progress(g, finished(UploadOutcome::failed, 0, 10, "net.unreachable"));
  ASSERT_TRUE(wait_for(
      [&] { return scalar(rig.pool(), "SELECT COUNT(*) FROM transfers WHERE finished_at IS NOT NULL") == 3; }));
  EXPECT_EQ(text_of(rig.pool(), "SELECT reason_code FROM transfers WHERE engine_id = 'dl-1'"),
            "downloads.dest-read-only");
  EXPECT_EQ(text_of(rig.pool(), "SELECT reason_code FROM transfers WHERE engine_id = 'up-1'"), "downloads.disk-full");
  EXPECT_EQ(rig.log.count<DestUnavailable>(), 1u);
  std::lock_guard lock(rig.log.mu);
  for (auto& [_, e] : rig.log.events)
    if (auto* d = std::get_if<DestUnavailable>(&e)) {
      EXPECT_EQ(d->code, pmf::command::Code::downloads_dest_read_only);
      EXPECT_EQ(d->dest, "/tmp/dest");
      EXPECT_EQ(d->kind, "folder");
    }
}

TEST(TransferRecorder, ResumeRowOfAnotherAccountIsNotRecordedAndLeavesTheRowAlone) {
  RecorderRig rig;
  rig.pool().with([](state::Connection& c) {
    c.execute(
        "INSERT INTO transfers (id, kind, engine_id, state, started_at, finished_at, owner_id) VALUES "
        "(50, 'upload', 'x', 'interrupted', 1, 2, '8'), (51, 'upload', 'y', 'interrupted', 1, 2, '7')");
  });
  for (std::int64_t id : {50, 51}) {
    TransferRow row;
    row.id = id;
    row.kind = "upload";
    row.engine_id = id == 50 ? "x" : "y";
    auto h = begin_resumed_transfer(*rig.rec, row, "7", TransferTotals{5, 10, 1, 2});
    ASSERT_TRUE(h);
  }
  ASSERT_TRUE(
      wait_for([&] { return scalar(rig.pool(), "SELECT finished_at IS NULL FROM transfers WHERE id = 51") == 1; }));
  rig.settle();
  EXPECT_EQ(text_of(rig.pool(), "SELECT state || ':' || finished_at FROM transfers WHERE id = 50"), "interrupted:2");
  EXPECT_EQ(text_of(rig.pool(), "SELECT state || ':' || bytes_total FROM transfers WHERE id = 51"), "running:10");
  // The carried-over counts show at once through the live progress.
  ASSERT_TRUE(wait_for([&] {
    auto l = rig.rec->live();
    return l.count(51) && l[51].bytes_done == 5;
  }));
  TransferRow odd;
  odd.kind = "Upload";
  EXPECT_FALSE(begin_resumed_transfer(*rig.rec, odd, "7", {}));
}

TEST(TransferRecorder, ProgressIsWrittenAtMostEveryTwoSecondsAndAnnouncedAtMostEveryQuarterSecond) {
  RecorderRig rig;
  auto h = begin_transfer(*rig.rec, row_of(TransferKind::upload, "busy"), "7", std::nullopt);
  set_transfer_totals(h, 1'000'000, 1);
  auto id = only_row(rig, "busy");
  auto t0 = std::chrono::steady_clock::now();
  // Poll the stored count while progress arrives every 100 ms for 5 s.
  std::vector<std::pair<double, std::int64_t>> writes;
  std::int64_t last = 0;
  std::uint64_t done = 0;
  while (std::chrono::steady_clock::now() - t0 < 5s) {
    done += 1000;
    report_transfer_progress(h, progress(done, 1'000'000));
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(10ms);
      auto v = scalar(rig.pool(), "SELECT bytes_done FROM transfers WHERE id = " + std::to_string(id));
      if (v != last) {
        writes.emplace_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), v);
        last = v;
      }
    }
  }
  ASSERT_EQ(writes.size(), 2u) << "progress writes in 5 s";
  EXPECT_NEAR(writes[0].first, 2.0, 0.35);
  EXPECT_NEAR(writes[1].first, 4.0, 0.35);
  std::lock_guard lock(rig.log.mu);
  std::optional<std::chrono::steady_clock::time_point> prev;
  std::size_t n = 0, short_gaps = 0;
  for (auto& [at, e] : rig.log.events) {
    if (!std::holds_alternative<ChangedIds>(e)) continue;
    // The times are the listener's: a loaded machine may hand one
    // announcement over late and shorten the gap after it, but never to
    // the 100 ms of the reports a missing throttle would pass on.
    if (prev) {
      EXPECT_GE(at - *prev, 150ms);
      if (at - *prev < 245ms) ++short_gaps;
    }
    auto& ids = std::get<ChangedIds>(e).ids;
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()) && std::adjacent_find(ids.begin(), ids.end()) == ids.end());
    prev = at;
    ++n;
  }
  EXPECT_LE(short_gaps, 2u);
  EXPECT_GE(n, 15u);  // the page still hears of it about 4 times a second
  EXPECT_LE(n, 22u);
}

TEST(TransferRecorder, AccountSwitchCutsOffRunsAndPurgeNeedsAnOwner) {
  RecorderRig rig;
  auto h = begin_transfer(*rig.rec, row_of(TransferKind::upload, "old"), "7", std::nullopt);
  set_transfer_totals(h, 10, 1);
  auto id = only_row(rig, "old");
  set_session_owner(*rig.rec, "7", false);  // same account: nothing changes
  report_transfer_progress(h, progress(3, 10));
  ASSERT_TRUE(wait_for([&] {
    auto l = rig.rec->live();
    return l.count(id) && l[id].bytes_done == 3;
  }));
  // Signed out, then a purge without an owner must delete nothing.
  set_session_owner(*rig.rec, std::nullopt, true);
  rig.pool().with([](state::Connection& c) {
    c.execute(
        "INSERT INTO transfers (kind, engine_id, state, started_at, finished_at, owner_id) VALUES "
        "('upload', 'other', 'complete', 1, 2, '8'), ('upload', 'none', 'complete', 1, 2, NULL)");
  });
  set_session_owner(*rig.rec, std::nullopt, true);
  // A run begun while nobody is signed in is never recorded.
  auto nobody = begin_transfer(*rig.rec, row_of(TransferKind::upload, "nobody"), std::nullopt, std::nullopt);
  set_transfer_totals(nobody, 1, 1);
  // Another account signs in and forgets the others' rows.
  set_session_owner(*rig.rec, "9", true);
  ASSERT_TRUE(wait_for([&] { return scalar(rig.pool(), "SELECT COUNT(*) FROM transfers") == 0; }));
  EXPECT_TRUE(rig.rec->live().empty());
  // The old run's later reports change nothing.
  report_transfer_progress(h, finished(UploadOutcome::complete, 10, 10));
  auto n = begin_transfer(*rig.rec, row_of(TransferKind::upload, "new"), "9", std::nullopt);
  set_transfer_totals(n, 1, 1);
  only_row(rig, "new");
  EXPECT_EQ(scalar(rig.pool(), "SELECT COUNT(*) FROM transfers"), 1);
  EXPECT_EQ(scalar(rig.pool(), "SELECT COUNT(*) FROM transfers WHERE engine_id = 'nobody'"), 0);
}

// A sign-out racing a sign-in: whichever owner the memory ends on, the
// history writer ends on the same one (the changes reach it in the order
// they were made).
TEST(TransferRecorder, RacingOwnerChangesLeaveTheWriterOnTheLastOwner) {
  RecorderRig rig;
  for (int round = 0; round < 300; ++round) {
    std::atomic<int> ready{0};
    auto racer = [&](std::optional<std::string> owner) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      set_session_owner(*rig.rec, owner, false);
    };
    std::thread in(racer, std::optional<std::string>("7"));
    std::thread out(racer, std::nullopt);
    in.join();
    out.join();
    const bool signed_in = rig.rec->session_owner() == std::optional<std::string>("7");
    const std::string eng = "race-" + std::to_string(round);
    auto h = begin_transfer(*rig.rec, row_of(TransferKind::upload, eng), "7", std::nullopt);
    set_transfer_totals(h, 1, 1);
    // A later change and a run under it: once that run is recorded, the
    // writer has handled everything before it.
    set_session_owner(*rig.rec, "8", false);
    auto mark = begin_transfer(*rig.rec, row_of(TransferKind::upload, "mark-" + eng), "8", std::nullopt);
    set_transfer_totals(mark, 1, 1);
    ASSERT_GT(only_row(rig, "mark-" + eng), 0);
    ASSERT_EQ(scalar(rig.pool(), "SELECT COUNT(*) FROM transfers WHERE engine_id = '" + eng + "'"), signed_in ? 1 : 0)
        << "round " << round << ": the writer's owner is not the last one set";
  }
}

TEST(TransferRecorder, HistoryOffRecordsNothingAndClosesOldRowsWhenTurnedOn) {
  RecorderRig rig(/*on=*/false);
  rig.pool().with([](state::Connection& c) {
    c.execute(
        "INSERT INTO transfers (kind, engine_id, state, started_at, paused, owner_id) VALUES ('upload', 'prev', "
        "'running', 1, 1, '7')");
  });
  auto h = begin_transfer(*rig.rec, row_of(TransferKind::upload, "off"), "7", std::nullopt);
  set_transfer_totals(h, 1, 1);
  EXPECT_FALSE(rig.rec->is_recording());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(scalar(rig.pool(), "SELECT COUNT(*) FROM transfers WHERE engine_id = 'off'"), 0);
  EXPECT_EQ(text_of(rig.pool(), "SELECT state FROM transfers WHERE engine_id = 'prev'"), "running");
  rig.settings.ui_v2_cached().store(state::kUiV2On);
  EXPECT_TRUE(rig.rec->is_recording());
  auto h2 = begin_transfer(*rig.rec, row_of(TransferKind::upload, "on"), "7", std::nullopt);
  set_transfer_totals(h2, 1, 1);
  only_row(rig, "on");
  // Closed as interrupted, its pause kept for the resume that takes it up.
  EXPECT_EQ(text_of(rig.pool(), "SELECT state || ':' || paused FROM transfers WHERE engine_id = 'prev'"),
            "interrupted:1");
}

// What a sink uses may go as soon as another sink has replaced it: the
// replacement waits while the writer is inside the old one.
TEST(TransferRecorder, AReplacedSinkIsNotRunningOnceTheReplacementReturns) {
  RecorderRig rig;
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false, replaced = false, inside_at_return = false;
  rig.rec->set_event_sink([&](const RecorderEvent&) {
    std::unique_lock lk(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    inside = false;
  });
  auto h = begin_transfer(*rig.rec, row_of(TransferKind::upload, "held"), "7", std::nullopt);
  set_transfer_totals(h, 1, 1);
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return inside; });
  }
  std::thread replacer([&] {
    rig.rec->set_event_sink([](const RecorderEvent&) {});
    std::lock_guard lk(mu);
    inside_at_return = inside;
    replaced = true;
    cv.notify_all();
  });
  {
    // A replacement that does not wait returns at once; one that waits is
    // let go here.
    std::unique_lock lk(mu);
    cv.wait_for(lk, 200ms, [&] { return replaced; });
    release = true;
  }
  cv.notify_all();
  replacer.join();
  EXPECT_FALSE(inside_at_return) << "the replaced sink was still running";
}

TEST(TransferRecorder, DisabledRecorderDropsEverything) {
  auto rec = TransfersRecorder::disabled();
  EXPECT_FALSE(rec.is_recording());
  EXPECT_FALSE(rec.store());
  auto h = begin_transfer(rec, row_of(TransferKind::upload, "x"), "7", std::nullopt);
  set_transfer_totals(h, 1, 1);
  report_transfer_progress(h, finished(UploadOutcome::complete, 1, 1));
  set_session_owner(rec, "7", true);
  EXPECT_EQ(rec.session_owner(), "7");
  EXPECT_TRUE(rec.live().empty());
}

TEST(TransferRecorder, PausedTargetAndGuideTouchOnlyTheirRows) {
  RecorderRig rig;
  auto up = begin_transfer(*rig.rec, row_of(TransferKind::upload, "eng"), "7", std::nullopt);
  set_transfer_totals(up, 1, 1);
  auto plug = begin_transfer(*rig.rec, row_of(TransferKind::plugin, "plug"), "7", std::nullopt);
  set_transfer_totals(plug, 1, 1);
  auto id = only_row(rig, "eng");
  auto pid = only_row(rig, "plug");
  rig.pool().with([](state::Connection& c) {
    c.execute(
        "INSERT INTO transfers (id, kind, engine_id, state, started_at, finished_at, owner_id) VALUES "
        "(900, 'upload', 'eng2', 'complete', 1, 2, '8')");
  });
  rig.rec->send(msg::Paused{"eng", true});
  rig.rec->send(msg::Paused{"plug", true});
  rig.rec->send(msg::Target{"eng2", "folder"});  // newest row of eng2 is another owner's
  rig.rec->send(msg::GuideSeen{900});
  rig.rec->send(msg::GuideSeen{id});
  rig.rec->send(msg::GuideSeen{pid});
  ASSERT_TRUE(wait_for(
      [&] { return scalar(rig.pool(), "SELECT guide_seen FROM transfers WHERE id = " + std::to_string(id)) == 1; }));
  EXPECT_EQ(scalar(rig.pool(), "SELECT paused FROM transfers WHERE id = " + std::to_string(id)), 1);
  // A plug-in submission's row is paused as its upload is, by its id.
  EXPECT_EQ(scalar(rig.pool(), "SELECT paused FROM transfers WHERE id = " + std::to_string(pid)), 1);
  EXPECT_EQ(scalar(rig.pool(), "SELECT guide_seen FROM transfers WHERE id = " + std::to_string(pid)), 0);
  EXPECT_EQ(scalar(rig.pool(), "SELECT guide_seen FROM transfers WHERE id = 900"), 0);
  EXPECT_EQ(text_of(rig.pool(), "SELECT target FROM transfers WHERE id = 900"), "<null>");
}

TEST(TransferRecorder, PluginRowRegisteredAgainFromTheStartEndsTheOldOneInterrupted) {
  RecorderRig rig;
  auto a = begin_transfer(*rig.rec, row_of(TransferKind::plugin, "sub-1"), "7", std::nullopt);
  set_transfer_totals(a, 10, 1);
  auto first = only_row(rig, "sub-1");
  auto b = begin_transfer(*rig.rec, row_of(TransferKind::plugin, "sub-1"), "7", std::nullopt);
  set_transfer_totals(b, 10, 1);
  ASSERT_TRUE(
      wait_for([&] { return scalar(rig.pool(), "SELECT COUNT(*) FROM transfers WHERE engine_id = 'sub-1'") == 2; }));
  EXPECT_EQ(text_of(rig.pool(), "SELECT state FROM transfers WHERE id = " + std::to_string(first)), "interrupted");
}

// A kept submission listed again at a start reopens the row its last session
// left: a row left paused says paused from its first write on (its attempt
// starts held), never running for a moment; a continued run clears it.
TEST(TransferRecorder, AReopenedRowKeepsItsPauseOnlyForAKeptSubmission) {
  struct Case {
    TransferKind kind;
    StartMode mode;
    std::int64_t paused;
  };
  for (const Case c :
       {Case{TransferKind::plugin, StartMode::resume_open, 1}, Case{TransferKind::autodl, StartMode::continue_, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    RecorderRig rig;
    rig.pool().with([&](state::Connection& conn) {
      conn.execute(
          "INSERT INTO transfers (kind, engine_id, state, paused, reason_code, started_at, updated_at, owner_id) "
          "VALUES (?, 'kept', 'running', 1, 'left', 1, 1, '7')",
          state::transfer_kind_str(c.kind));
    });
    auto run = begin_transfer(*rig.rec, row_of(c.kind, "kept", c.mode), "7", std::nullopt);
    set_transfer_totals(run, 1, 1);
    ASSERT_TRUE(wait_for([&] { return text_of(rig.pool(), "SELECT reason_code FROM transfers") == "<null>"; }));
    EXPECT_EQ(scalar(rig.pool(), "SELECT paused FROM transfers"), c.paused);
  }
}

}  // namespace
}  // namespace pmf
