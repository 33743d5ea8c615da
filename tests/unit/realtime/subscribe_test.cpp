// The page's subscription: replay, forwarding, lag recovery and the end of a
// forwarder, with the page's channel as a recording send.
#include "realtime/subscribe.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "realtime_fixture.hpp"
#include "state/pool.hpp"
#include "state/sqlite.hpp"

namespace pmf::realtime {
namespace {

using namespace test;

// What the page received, in order; can hold the forwarder inside a send or
// answer that the page is gone.
class Page {
 public:
  PageSend send() {
    return [this, alive = alive_](const std::string& m) {
      std::unique_lock lk(mu_);
      ++waiting_;
      cv_.wait(lk, [&] { return !held_; });
      --waiting_;
      if (gone_) return false;
      messages_.push_back(json::parse(m));
      return true;
    };
  }
  std::vector<json> messages() const {
    std::lock_guard lk(mu_);
    return messages_;
  }
  std::size_t size() const { return messages().size(); }
  bool sender_waiting() const {
    std::lock_guard lk(mu_);
    return held_ && waiting_ > 0;
  }
  void hold(bool on) {
    {
      std::lock_guard lk(mu_);
      held_ = on;
    }
    cv_.notify_all();
  }
  void go_away() {
    std::lock_guard lk(mu_);
    gone_ = true;
  }
  // Expires once every copy of the send (the forwarder's among them) is gone.
  std::weak_ptr<int> watch() const { return alive_; }
  void drop_own() { alive_.reset(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool gone_ = false;
  int waiting_ = 0;
  std::vector<json> messages_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

class Subscribe : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = home.open("https://127.0.0.1:9/api/v2");
    hub = build_hub(ctx);
  }
  void TearDown() override { realtime_broadcast(ctx->realtime_tx).close(); }  // ends the forwarders still running
  // The context's sources, as the command's body hands them on.
  LiveSource live() const {
    return {realtime_broadcast(ctx->realtime_tx), std::shared_ptr<ProfileSlot>(ctx, &ctx->session_user),
            ctx->realtime_store};
  }
  void slot(std::optional<std::int64_t> id) { *ctx->session_user.lock() = context::SessionUser{id, "u/"}; }
  void row(std::int64_t job, std::int64_t user, std::int64_t seq, std::int64_t updated_at) {
    ctx->realtime_store.upsert_live_job({job, user, "InRendering", 10, 1, 10, std::nullopt, seq, updated_at});
  }
  static std::vector<std::int64_t> ids(const std::vector<json>& m) {
    std::vector<std::int64_t> out;
    for (const auto& j : m) out.push_back(j.value("backendJobId", std::int64_t(-1)));
    return out;
  }

  TempHome home;
  std::shared_ptr<context::AppContext> ctx;
  std::shared_ptr<RealtimeHub> hub;
};

TEST_F(Subscribe, ReplaysTheUsersRowsNewestFirst) {
  slot(7);
  row(1, 7, 11, 5);
  row(2, 7, 12, 9);
  row(3, 7, 13, 9);
  row(4, 8, 14, 20);  // another user's
  Page page;
  EXPECT_EQ(realtime_subscribe(live(), page.send()), nullptr);
  auto m = page.messages();
  EXPECT_EQ(ids(m), (std::vector<std::int64_t>{3, 2, 1}));
  for (const auto& j : m) EXPECT_EQ(j["replayed"], true);
  EXPECT_EQ(m[0]["seq"], 13);
  EXPECT_EQ(m[2]["seq"], 11);

  // Live: the slot's user's jobs and every other kind; other users' jobs not.
  apply_live_job_event(*hub, job(9, 1, 8), false);
  apply_live_job_event(*hub, job(5, 1, 7), false);
  apply_live_job_event(*hub, farm::SyncSpace{}, false);
  ASSERT_TRUE(wait_for([&] { return page.size() == 5; }));
  m = page.messages();
  EXPECT_EQ(m[3]["backendJobId"], 5);
  EXPECT_EQ(m[3]["replayed"], false);
  EXPECT_EQ(m[4]["kind"], "syncSpace");
}

TEST_F(Subscribe, EmptySlotForwardsOnlyWhatIsNotAJob) {
  row(1, 7, 1, 1);
  Page page;
  EXPECT_EQ(realtime_subscribe(live(), page.send()), nullptr);
  EXPECT_EQ(page.size(), 0u);
  apply_live_job_event(*hub, job(2, 1, 7), false);
  apply_live_job_event(*hub, job(3, 1, 0), false);
  apply_live_job_event(*hub, farm::ForceLogout{}, false);
  ASSERT_TRUE(wait_for([&] { return page.size() == 1; }));
  EXPECT_EQ(page.messages()[0]["kind"], "forceLogout");
}

TEST_F(Subscribe, UnreadableRowsFailTheCommand) {
  slot(7);
  ctx->realtime_store.pool().with([](state::Connection& c) { c.execute("DROP TABLE live_jobs"); });
  Page page;
  try {
    realtime_subscribe(live(), page.send());
    ADD_FAILURE() << "subscribed";
  } catch (...) {
    command::CmdError e = command::into_command_error(std::current_exception());  // as the page sees it
    EXPECT_EQ(e.code, pmf::command::Code::internal);
    EXPECT_EQ(e.message.rfind("select live_jobs for user: ", 0), 0u) << e.message;
  }
  auto w = page.watch();
  page.drop_own();
  EXPECT_TRUE(w.expired());  // no forwarder holds the channel
}

// A forwarder held up past 256 events gets the stored picture again, then
// what the broadcast still holds.
TEST_F(Subscribe, LaggingForwarderReplaysAndGoesOn) {
  slot(7);
  Page page;
  realtime_subscribe(live(), page.send());
  page.hold(true);
  apply_live_job_event(*hub, job(1, 1), false);
  ASSERT_TRUE(wait_for([&] { return page.sender_waiting(); }));  // inside the send of seq 1
  for (int i = 2; i <= 301; ++i) apply_live_job_event(*hub, job(1, i), false);
  page.hold(false);
  // The first live event, the replay of job 1 at its last seq, then the 256
  // events the ring still held.
  ASSERT_TRUE(wait_for([&] { return page.size() == 1 + 1 + 256; }));
  auto m = page.messages();
  EXPECT_EQ(m[0]["seq"], 1);
  EXPECT_EQ(m[1]["seq"], 301);
  EXPECT_EQ(m[1]["replayed"], true);
  EXPECT_EQ(m[2]["seq"], 301 - 255);
  EXPECT_EQ(m.back()["seq"], 301);
  apply_live_job_event(*hub, job(1, 302), false);
  ASSERT_TRUE(wait_for([&] { return page.size() == 259; }));
}

TEST_F(Subscribe, FailedSendEndsTheForwarder) {
  slot(7);
  Page page;
  realtime_subscribe(live(), page.send());
  auto w = page.watch();
  page.drop_own();
  page.go_away();
  EXPECT_FALSE(w.expired());
  apply_live_job_event(*hub, job(1, 1), false);
  ASSERT_TRUE(wait_for([&] { return w.expired(); }));
  // A second subscription has its own replay and forwarder.
  Page again;
  realtime_subscribe(live(), again.send());
  EXPECT_EQ(again.size(), 1u);
}

// An event applied after the rows were read and before the forwarder runs
// still reaches the page: live, after the replay.
TEST_F(Subscribe, EventAppliedDuringTheCommandArrives) {
  slot(7);
  row(1, 7, 1, 1);
  Page page;
  bool applied = false;
  PageSend inner = page.send();
  PageSend send = [&, inner](const std::string& m) {
    bool ok = inner(m);
    if (!applied) {
      applied = true;  // during the replay's first send
      apply_live_job_event(*hub, job(1, 2, 7, "Completed"), false);
    }
    return ok;
  };
  realtime_subscribe(live(), send);
  ASSERT_TRUE(wait_for([&] { return page.size() == 2; }));
  auto m = page.messages();
  EXPECT_EQ(m[0]["seq"], 1);
  EXPECT_EQ(m[1]["seq"], 2);
  EXPECT_EQ(m[1]["status"], "Completed");
}

TEST_F(Subscribe, StoredJobsServeTheTrayCount) {
  slot(7);
  row(1, 7, 1, 1);
  auto replay = select_live_jobs(ctx->realtime_store, ctx->session_user);
  ASSERT_EQ(replay.size(), 1u);
  slot(std::nullopt);
  EXPECT_TRUE(select_live_jobs(ctx->realtime_store, ctx->session_user).empty());
}

}  // namespace
}  // namespace pmf::realtime
