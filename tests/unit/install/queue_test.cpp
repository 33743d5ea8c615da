// The request queue with a run held on a latch: what arrives during a run
// is merged and served in its fixed order by the dispatch that runs, the
// introduction goes to the first run of a start-up dispatch only, the tray
// is refreshed once per dispatch that ran, and a run that throws leaves
// the queue usable. Also the three automatic-management commands.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "command/cmd_error.hpp"
#include "dcc/install/commands.hpp"
#include "farm_fixture.hpp"
#include "lifecycle/tray.hpp"
#include "manage_fixture.hpp"
#include "support/command_answer.hpp"
#include "unit/shell/shell_app.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::dcc;
using namespace pmf::dcc::install;
using T = AutoManageTrigger;

namespace {

// A run that records its request and waits until the test lets it go.
class HeldRun {
 public:
  AutoManageReport operator()(const AutoManageApp& app, context::AppContext&, const AutoManageRequest& r, bool intro) {
    std::unique_lock l(mu_);
    seen_.push_back({r, intro, auto_manage_running(app)});
    cv_.notify_all();
    cv_.wait(l, [&] { return released_ > 0 || open_; });
    if (!open_) --released_;
    if (throw_next_) {
      throw_next_ = false;
      throw std::runtime_error("the run broke");
    }
    AutoManageReport rep = new_auto_manage_report(r.trigger, true);
    rep.attention = seen_.size() * 10;
    return rep;
  }
  struct Seen {
    AutoManageRequest request;
    bool intro;
    bool running;  // the flag as the run saw it
  };
  void wait_runs(std::size_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return seen_.size() >= n; });
  }
  void release_one() {
    std::lock_guard l(mu_);
    ++released_;
    cv_.notify_all();
  }
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void throw_next() {
    std::lock_guard l(mu_);
    throw_next_ = true;
  }
  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  int released_ = 0;
  bool open_ = false;
  bool throw_next_ = false;
};

class Queue : public pmf::test::FarmInstallTest {
 protected:
  Queue() {
    app = pmf::test::manage_app(ctx, box.host(), rec, state);
    app.run = [this](const AutoManageApp& a, context::AppContext& c, const AutoManageRequest& r, bool i) {
      return held(a, c, r, i);
    };
  }
  std::future<std::vector<AutoManageReport>> dispatch(T t, std::optional<RemanageRow> row = std::nullopt) {
    return std::async(std::launch::async, [this, t, row] { return auto_manage_dispatch(app, {t, row}); });
  }
  std::vector<AutoManageReport> merged(T t, std::optional<RemanageRow> row = std::nullopt) {
    return auto_manage_dispatch(app, {t, row});  // while a run goes on: answered at once
  }

  std::shared_ptr<pmf::test::ManageRecorder> rec = std::make_shared<pmf::test::ManageRecorder>();
  std::shared_ptr<AutoManageState> state = std::make_shared<AutoManageState>();
  HeldRun held;
  AutoManageApp app;
};

std::vector<T> triggers(const std::vector<AutoManageReport>& rs) {
  std::vector<T> out;
  for (const auto& r : rs) out.push_back(*r.trigger);
  return out;
}

}  // namespace

TEST_F(Queue, FullKindRequestsDuringARunMakeOneAfterScanRun) {
  auto first = dispatch(T::interval);
  held.wait_runs(1);
  EXPECT_TRUE(merged(T::interval).empty());
  EXPECT_TRUE(merged(T::interval).empty());
  EXPECT_TRUE(merged(T::toggle_on).empty());
  EXPECT_TRUE(dcc_auto_manage_running(app));
  EXPECT_EQ(rec->tray_refreshes, 0);  // a merged request refreshes nothing
  held.open();
  EXPECT_EQ(triggers(first.get()), (std::vector<T>{T::interval, T::after_scan}));
  EXPECT_EQ(rec->tray_refreshes, 1);
  EXPECT_FALSE(dcc_auto_manage_running(app));
}

TEST_F(Queue, MergedWorkIsServedRowsFirstThenUpdateAllThenFull) {
  const RemanageRow a{"maya", "2024"}, b{"blender", "4.2"};
  auto first = dispatch(T::remanage, a);
  held.wait_runs(1);
  merged(T::remanage, a);  // the row being run now is queued again
  merged(T::update_all);
  merged(T::remanage, b);
  merged(T::remanage, a);  // already queued: dropped
  merged(T::app_start);
  held.open();
  const auto reports = first.get();
  EXPECT_EQ(triggers(reports), (std::vector<T>{T::remanage, T::remanage, T::remanage, T::update_all, T::after_scan}));
  const auto seen = held.seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].request.row, a);
  EXPECT_EQ(seen[2].request.row, b);
  for (const auto& s : seen) EXPECT_TRUE(s.running);  // the flag stays up through merged follow-ups
  EXPECT_EQ(state->last_attention, 50u);
  EXPECT_EQ(rec->tray_refreshes, 1);
}

TEST_F(Queue, ARemanageWithoutARowWaitsAsUpdateAll) {
  auto first = dispatch(T::interval);
  held.wait_runs(1);
  merged(T::remanage);
  held.open();
  EXPECT_EQ(triggers(first.get()), (std::vector<T>{T::interval, T::update_all}));
  // Admitted while nothing runs it stays as it is.
  const auto alone = auto_manage_dispatch(app, {T::remanage, std::nullopt});
  EXPECT_EQ(triggers(alone), (std::vector<T>{T::remanage}));
}

TEST_F(Queue, OnlyTheFirstRunOfAStartUpDispatchMayOfferTheIntroduction) {
  auto first = dispatch(T::app_start);
  held.wait_runs(1);
  merged(T::app_start);
  held.open();
  first.get();
  auto seen = held.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].intro);
  EXPECT_FALSE(seen[1].intro);  // the merged start-up request ran as after_scan
  EXPECT_EQ(seen[1].request.trigger, T::after_scan);

  auto_manage_dispatch(app, {T::toggle_on, std::nullopt});
  EXPECT_FALSE(held.seen().back().intro);
  ctx->settings_store.set_app_setting("auto_manage_intro_shown", "1");
  auto_manage_dispatch(app, {T::app_start, std::nullopt});
  EXPECT_FALSE(held.seen().back().intro);
  ctx->settings_store.set_app_setting("auto_manage_intro_shown", "0");
  sql("DROP TABLE app_settings");  // the settings cannot be read
  auto_manage_dispatch(app, {T::app_start, std::nullopt});
  EXPECT_FALSE(held.seen().back().intro);
}

TEST_F(Queue, ARunThatThrowsLeavesTheQueueUsable) {
  held.throw_next();
  auto first = dispatch(T::interval);
  held.wait_runs(1);
  merged(T::update_all);
  held.open();
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_FALSE(dcc_auto_manage_running(app));
  EXPECT_EQ(rec->tray_refreshes, 0);
  // The next admitted dispatch serves the work merged before, after its own run.
  EXPECT_EQ(triggers(auto_manage_dispatch(app, {T::after_scan, std::nullopt})),
            (std::vector<T>{T::after_scan, T::update_all}));
}

TEST_F(Queue, NothingRunsWithoutTheState) {
  app.state = [] { return std::shared_ptr<AutoManageState>(); };
  EXPECT_TRUE(auto_manage_dispatch(app, {T::toggle_on, std::nullopt}).empty());
  EXPECT_FALSE(dcc_auto_manage_running(app));
  EXPECT_EQ(rec->tray_refreshes, 0);
  app.state = [s = state] { return s; };
  app.context = [] { return std::shared_ptr<context::AppContext>(); };
  EXPECT_TRUE(auto_manage_dispatch(app, {T::toggle_on, std::nullopt}).empty());
  EXPECT_TRUE(held.seen().empty());
}

TEST_F(Queue, TheRunningFlagIsDownDuringTheTrayRefresh) {
  std::optional<bool> during;
  app.refresh_tray = [&] { during = dcc_auto_manage_running(app); };
  held.open();
  auto_manage_dispatch(app, {T::interval, std::nullopt});
  EXPECT_EQ(during, false);
}

TEST_F(Queue, ScopesOfTheRunCommand) {
  for (const char* scope : {"Full", " full", "", "UPDATE_ALL", "all"}) {
    try {
      (void)dcc_auto_manage_run(app, scope);
      ADD_FAILURE() << scope;
    } catch (const command::CmdError& e) {
      EXPECT_EQ(e.code, pmf::command::Code::dcc_unknown);
      EXPECT_EQ(e.message, "unknown auto-manage scope '" + std::string(scope) + "' (expected update_all | full)");
    }
  }
  EXPECT_TRUE(held.seen().empty());
  // Two calls at once: the second answers [] and the first carries both runs.
  auto first = std::async(std::launch::async, [&] { return dcc_auto_manage_run(app, "full"); });
  held.wait_runs(1);
  EXPECT_EQ(dcc_auto_manage_run(app, "update_all").dump(), "[]");
  held.open();
  const OrderedJson both = first.get();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["trigger"], "toggle_on");
  EXPECT_EQ(both[1]["trigger"], "update_all");
}

TEST_F(Queue, TheIntroductionIsAcknowledged) {
  auto_manage_intro_ack(*ctx);
  auto_manage_intro_ack(*ctx);
  EXPECT_EQ(ctx->settings_store.get_app_setting("auto_manage_intro_shown"), "1");
  sql("DROP TABLE app_settings");
  const command::CmdError e = pmf::test::page_error_of([&] { auto_manage_intro_ack(*ctx); });
  EXPECT_EQ(e.code, pmf::command::Code::internal);
  EXPECT_EQ(e.message.rfind("upsert app_settings: ", 0), 0u) << e.message;
}

TEST(QueueTray, TheTrayShowsTheLastRunsAttentionOnceADispatchEnds) {
  pmf::test::DataHome home;
  pmf::test::ShellApp a;
  a.start();
  auto ctx = a.app.state().get<context::AppContext>("AppContext");
  auto st = a.app.state().get<AutoManageState>("AutoManageState");
  auto own = a.app.state().get<AutoManageApp>("AutoManageApp");
  ASSERT_TRUE(ctx && st && own);
  // The application's own start-up run goes first; this dispatch must not merge into it.
  for (int i = 0; i < 6000 && !auto_manage_idle(*own); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(auto_manage_idle(*own));
  AutoManageApp mapp;
  mapp.context = [ctx] { return ctx; };
  mapp.state = [st] { return st; };
  mapp.refresh_tray = [&a] { lifecycle::refresh_tray_menu(a.app); };
  mapp.run = [](const AutoManageApp&, context::AppContext&, const AutoManageRequest& r, bool) {
    auto rep = new_auto_manage_report(r.trigger, true);
    rep.attention = 3;
    return rep;
  };
  auto_manage_dispatch(mapp, {T::interval, std::nullopt});
  EXPECT_EQ(st->last_attention, 3u);
  EXPECT_EQ(a.desktop.window("main")->badge, 3);
  EXPECT_EQ(a.desktop.menu_item("lifecycle.plugins")->text, "Plug-ins (3 need attention)");
}

// A run whose plug-in list or download failed is followed by one more run:
// after the back-off on the host's clock, or at once when the farm answers
// again; a run that did all it could asks for none.
TEST_F(Queue, ARunThatMayDoMoreLaterIsFollowedAfterTheBackOffOrTheFarmsReturn) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<T> runs;
  int failing = 2;  // the first two runs meet a plug-in list that is down
  app.follow_up.base = std::chrono::milliseconds(1000);
  app.follow_up.jitter = [] { return std::uint64_t{1000}; };  // 1000 ms of each bound
  app.run = [&](const AutoManageApp&, context::AppContext&, const AutoManageRequest& r, bool) {
    std::lock_guard l(mu);
    runs.push_back(r.trigger);
    cv.notify_all();
    AutoManageReport rep = new_auto_manage_report(r.trigger, true);
    rep.try_again = failing-- > 0;
    return rep;
  };
  const auto runs_seen = [&](std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return runs.size() >= n; });
  };
  (void)auto_manage_dispatch(app, {T::app_start, std::nullopt});
  ASSERT_TRUE(box.clock->wait_for_sleepers(1));
  box.clock->advance(std::chrono::milliseconds(999));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(runs.size(), 1u);  // not before the back-off
  }
  box.clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(runs_seen(2));
  // The second run failed too: the farm's return cuts the next wait short.
  ASSERT_TRUE(box.clock->wait_for_sleepers(1));
  wake_follow_up_run(*state);
  ASSERT_TRUE(runs_seen(3));
  for (int i = 0; i < 1000 && !auto_manage_idle(app); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard l(state->mu);
    EXPECT_EQ(state->follow_ups, 0u);  // the third run did all it could
    EXPECT_FALSE(state->follow_up_wait);
  }
  std::lock_guard l(mu);
  EXPECT_EQ(runs, (std::vector<T>{T::app_start, T::interval, T::interval}));
}
