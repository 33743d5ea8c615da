// The ordered reconcile against the farm emulator over HTTPS, with a real
// database file and the real apply step.
#include "realtime/reconcile.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "api/client.hpp"
#include "realtime_fixture.hpp"
#include "state/pool.hpp"
#include "state/sqlite.hpp"

namespace pmf::realtime {
namespace {

using namespace test;

class Reconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    emu().reset();
    ctx = home.open(emu().api_base());
    account::auth_login(*ctx, "demo", "demo-password", false);
    hub = build_hub(ctx);
    listener = std::make_shared<RecordingListener>("bell", &log, &log_mu, &running);
    with_listener(*hub, listener);
    poll = std::make_shared<PollContext>(ctx->api, hub, ctx->realtime_store);
    page.emplace(realtime_broadcast(ctx->realtime_tx).subscribe());
    // Seq 1 goes to another account: the demo account's events start at 2,
    // above a cursor of 1.
    other_account_events(1);
  }
  std::int64_t cursor() const { return ctx->realtime_store.select_realtime_cursor(); }
  void set_cursor(std::int64_t v) {
    ASSERT_TRUE(ctx->realtime_store.advance_realtime_cursor(v, ctx->realtime_store.lock_realtime_cursor()));
  }
  json updates_requests() const { return emu().requests("/jobs/updates", "GET"); }
  static std::string header(const json& request, const std::string& name) {
    for (const auto& h : request["headers"])
      if (h[0].get<std::string>() == name) return h[1];
    return "";
  }
  std::optional<std::string> stored_etag() { return *poll->etag.lock(); }
  // Events for some other account, to move the farm's global sequence on.
  void other_account_events(int n) {
    json events = json::array();
    for (int i = 0; i < n; ++i) events.push_back({{"account_id", 5}, {"job_id", 1}, {"status", "InRendering"}});
    emu().control_ok("POST", "/jobs/events", {{"events", events}});
  }

  TempHome home;
  std::shared_ptr<context::AppContext> ctx;
  std::shared_ptr<RealtimeHub> hub;
  std::vector<std::string> log;
  std::mutex log_mu;
  std::atomic<int> running{0};
  std::shared_ptr<RecordingListener> listener;
  std::shared_ptr<PollContext> poll;
  std::optional<util::sync::Broadcast<RealtimeEvent>::Receiver> page;
};

TEST_F(Reconcile, SnapshotFirstThenUpdatesFromItsLastSeq) {
  other_account_events(118);
  publish({{"job_id", 31}, {"status", "JobStarted"}});  // seq 120
  EXPECT_EQ(poll_job_updates(*poll), 1u);
  EXPECT_EQ(cursor(), 120);
  EXPECT_EQ(emu().requests("/jobs/active", "GET").size(), 1u);
  auto heard = listener->heard();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_FALSE(heard[0].replayed);  // the snapshot is news

  EXPECT_EQ(poll_job_updates(*poll), 0u);
  json req = updates_requests();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0]["query"], "since_seq=120");
  // A snapshot answer at or below the cursor writes nothing.
  EXPECT_EQ(cursor(), 120);
}

// Jobs the stream brought while the cursor was still 0 (the stream never
// moves it): one ends while no stream is read, so the snapshot no longer
// lists it; its end is read from the log after its last applied event
// rather than skipped by a jump to the snapshot's last_seq.
TEST_F(Reconcile, ASnapshotSettlesTheRunningJobsItNoLongerLists) {
  auto live = [&](std::int64_t job_id, const std::string& status) {
    std::int64_t seq = publish({{"job_id", job_id}, {"status", status}});
    apply_live_job_event(*hub, job(job_id, seq, kDemoId, status), false);
    return seq;
  };
  std::int64_t started = live(31, "JobStarted");
  live(32, "InRendering");  // still running: the snapshot lists it
  live(33, "Completed");    // ended: nothing to settle
  other_account_events(2);
  std::int64_t done = publish({{"job_id", 31}, {"status", "Completed"}, {"percent", 100}});
  ASSERT_EQ(cursor(), 0);
  poll_job_updates(*poll);
  EXPECT_EQ(ctx->realtime_store.select_live_job(31)->status, "Completed");
  EXPECT_EQ(ctx->realtime_store.select_live_job(32)->status, "InRendering");
  EXPECT_EQ(cursor(), done);
  json req = updates_requests();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0]["query"], "since_seq=" + std::to_string(started));
  EXPECT_EQ(header(req[0], "If-None-Match"), "");
  // With every running job listed, the snapshot alone moves the cursor.
  ctx->realtime_store.reset_cursor_for_account_switch();
  std::int64_t last = publish({{"job_id", 32}, {"status", "InRendering"}, {"percent", 60}});
  poll_job_updates(*poll);
  EXPECT_EQ(cursor(), last);
  EXPECT_EQ(updates_requests().size(), 1u);
}

TEST_F(Reconcile, ThreeEventsInOrderAsHistory) {
  set_cursor(4);
  other_account_events(3);
  publish({{"job_id", 1}, {"status", "JobStarted"}});
  publish({{"job_id", 2}, {"status", "InRendering"}, {"percent", 40}, {"frame", 4}, {"total_frames", 10}});
  std::int64_t last = publish({{"job_id", 1}, {"status", "Completed"}, {"percent", 100}});
  EXPECT_EQ(poll_job_updates(*poll), 3u);
  EXPECT_EQ(cursor(), last);
  auto heard = listener->heard();
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].event.status, "JobStarted");
  EXPECT_EQ(heard[1].event.job_id, 2);
  EXPECT_EQ(heard[2].event.status, "Completed");
  for (const auto& h : heard) EXPECT_TRUE(h.replayed);
  EXPECT_EQ(ctx->realtime_store.select_live_job(1)->status, "Completed");
  EXPECT_EQ(drain(*page).size(), 3u);
}

TEST_F(Reconcile, NotModifiedSendsTheSameEtagAgain) {
  set_cursor(1);
  publish({{"job_id", 1}, {"status", "JobStarted"}});
  EXPECT_EQ(poll_job_updates(*poll), 1u);
  auto etag = stored_etag();
  ASSERT_TRUE(etag);
  EXPECT_EQ(poll_job_updates(*poll), 0u);  // same since_seq and log: 304
  EXPECT_EQ(poll_job_updates(*poll), 0u);
  json req = updates_requests();
  ASSERT_EQ(req.size(), 3u);
  EXPECT_EQ(header(req[0], "If-None-Match"), "");
  EXPECT_EQ(header(req[1], "If-None-Match"), *etag);
  EXPECT_EQ(header(req[2], "If-None-Match"), *etag);
  EXPECT_EQ(stored_etag(), etag);
}

TEST_F(Reconcile, ThrottledAnswerAppliesNothing) {
  set_cursor(1);
  emu().add_fault(
      {{"path", "/jobs/updates"},
       {"status", 429},
       {"json", {{"data", {{"events", {{{"job_id", 9}, {"seq", 50}, {"status", "Completed"}}}}, {"last_seq", 50}}}}},
       {"headers", {{"ETag", "\"throttled\""}}},
       {"count", 1}});
  EXPECT_EQ(poll_job_updates(*poll), 0u);
  EXPECT_EQ(cursor(), 1);
  EXPECT_FALSE(ctx->realtime_store.select_live_job(9));
  EXPECT_EQ(stored_etag(), std::nullopt);
}

TEST_F(Reconcile, UnprintableEtagKeepsTheOldOne) {
  set_cursor(1);
  publish({{"job_id", 1}, {"status", "JobStarted"}});
  poll_job_updates(*poll);
  auto first = stored_etag();
  ASSERT_TRUE(first);
  emu().control_ok("POST", "/jobs/options", {{"etag", "bad-byte"}});
  publish({{"job_id", 1}, {"status", "InRendering"}});
  EXPECT_EQ(poll_job_updates(*poll), 1u);
  EXPECT_EQ(stored_etag(), first);
  poll_job_updates(*poll);
  EXPECT_EQ(header(updates_requests().back(), "If-None-Match"), *first);
}

TEST_F(Reconcile, AnswerWithoutLastSeqKeepsTheCursor) {
  set_cursor(1);
  emu().control_ok("POST", "/jobs/options", {{"last_seq", false}, {"envelope", false}, {"list_member", "jobs"}});
  publish({{"job_id", 1}, {"status", "JobStarted"}});
  EXPECT_EQ(poll_job_updates(*poll), 1u);
  EXPECT_EQ(cursor(), 1);
}

TEST_F(Reconcile, NumbersAsTextAndErrorAnswers) {
  set_cursor(1);
  emu().control_ok("POST", "/jobs/options", {{"numbers_as_text", true}});
  std::int64_t seq = publish({{"job_id", 12}, {"status", "InRendering"}, {"percent", 42.5}});
  EXPECT_EQ(poll_job_updates(*poll), 1u);
  auto row = ctx->realtime_store.select_live_job(12);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->seq, seq);
  EXPECT_EQ(row->percent, 42.5);

  struct Row {
    json fault;
    std::string error;
  } rows[] = {
      {{{"status", 500}, {"json", {{"message", "farm.down"}}}}, "farm.down"},
      {{{"status", 200}, {"body", "<html>"}}, "jobs/updates: non-JSON"},
      {{{"status", 502}, {"body", "bad gateway"}}, "jobs/updates: non-JSON"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error);
    json fault = r.fault;
    fault["path"] = "/jobs/updates";
    fault["count"] = 1;
    emu().add_fault(fault);
    try {
      poll_job_updates(*poll);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(util::error_chain_text(e).find(r.error), std::string::npos) << util::error_chain_text(e);
    }
    EXPECT_EQ(cursor(), seq);
  }
}

// A failed apply in the middle of a list: what came before stays, the cursor
// and the stored ETag do not move, and the next poll gets the whole answer
// again (not a 304) and applies the rest.
TEST_F(Reconcile, ApplyFailureMidListIsRepairedByTheNextPoll) {
  set_cursor(1);
  publish({{"job_id", 1}, {"status", "JobStarted"}});
  poll_job_updates(*poll);
  auto before = stored_etag();
  std::int64_t cursor_before = cursor();
  ASSERT_TRUE(before);

  publish({{"job_id", 1}, {"status", "InRendering"}});
  publish({{"job_id", 2}, {"status", "JobStarted"}});
  std::int64_t last = publish({{"job_id", 3}, {"status", "Completed"}});
  auto trigger = [&](bool on) {
    ctx->realtime_store.pool().with([&](state::Connection& c) {
      c.execute(on ? "CREATE TRIGGER refuse_two BEFORE INSERT ON live_jobs WHEN NEW.backend_job_id = 2 "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"
                   : "DROP TRIGGER refuse_two");
    });
  };
  trigger(true);
  EXPECT_ANY_THROW(poll_job_updates(*poll));
  EXPECT_EQ(ctx->realtime_store.select_live_job(1)->status, "InRendering");
  EXPECT_FALSE(ctx->realtime_store.select_live_job(2));
  EXPECT_FALSE(ctx->realtime_store.select_live_job(3));
  EXPECT_EQ(cursor(), cursor_before);
  EXPECT_EQ(stored_etag(), before);

  trigger(false);
  EXPECT_EQ(poll_job_updates(*poll), 2u);  // job 1's event is skipped as already applied
  EXPECT_EQ(ctx->realtime_store.select_live_job(3)->status, "Completed");
  EXPECT_EQ(cursor(), last);
}

// Another account signs in while a long list is applied: the elements after
// the stored ones it waits for are dropped and the cursor is not written.
TEST_F(Reconcile, AccountSwitchStopsALongList) {
  set_cursor(1);
  json events = json::array();
  for (std::size_t i = 1; i <= 3 * kPolledJobsPerCommit; ++i)
    events.push_back({{"account_id", kDemoId}, {"job_id", i}, {"status", "JobStarted"}});
  emu().control_ok("POST", "/jobs/events", {{"events", events}});
  std::thread switcher;
  listener->on_heard = [&](const LiveJobEvent& e) {
    if (e.job_id != 5) return;
    switcher = std::thread([store = ctx->realtime_store] { store.reset_cursor_for_account_switch(); });
    // The switch now waits for the lock this element holds.
    ASSERT_TRUE(wait_for([&] { return ctx->realtime_store.account_switch_waiting(); }));
  };
  EXPECT_EQ(poll_job_updates(*poll), kPolledJobsPerCommit);
  switcher.join();
  EXPECT_FALSE(ctx->realtime_store.select_live_job(kPolledJobsPerCommit + 1));
  EXPECT_EQ(cursor(), 0);
  EXPECT_EQ(emu().requests("/jobs/active", "GET").size(), 0u);
}

// A "nan" percent must not jam the cursor behind its element.
TEST_F(Reconcile, NanPercentDoesNotStallTheCursor) {
  set_cursor(1);
  publish({{"job_id", 4}, {"status", "InRendering"}, {"percent", "nan"}});
  std::int64_t last = publish({{"job_id", 5}, {"status", "InRendering"}, {"percent", 10}});
  EXPECT_EQ(poll_job_updates(*poll), 2u);
  EXPECT_EQ(cursor(), last);
  EXPECT_EQ(ctx->realtime_store.select_live_job(4)->percent, 0.0);
  auto out = drain(*page);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(json::parse(serialize_realtime_event(out[0]))["percent"], nullptr);
  EXPECT_TRUE(std::isnan(std::get<RealtimeEvent::Job>(out[0].value).event.percent));
}

TEST_F(Reconcile, SignedOutPollIsRefusedLocally) {
  account::sign_out_locally(*ctx, account::SignOutMode::wipe_last);
  emu().control_ok("DELETE", "/requests");
  try {
    poll_job_updates(*poll);
    ADD_FAILURE() << "polled";
  } catch (const command::CmdError& e) {
    EXPECT_EQ(e.code, pmf::command::Code::auth_no_token);
  }
  EXPECT_EQ(emu().requests("/jobs/active").size(), 0u);
}

}  // namespace
}  // namespace pmf::realtime
