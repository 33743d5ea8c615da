// The account switch's steps on a real database file: the order of the
// stages whoever registered first, and failures that stay inside their step.
#include "context/account_switch.hpp"

#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "unit/state/db_test_util.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::context;
using pmf::testing::LogCapture;
using pmf::testing::TempDir;

namespace {

// Gives the first event whose message matches exactly. The pointer leads into the caller's vector,
// so the tests keep the events in a local variable while they use it.
const log::testing::CapturedEvent* find_event(const std::vector<log::testing::CapturedEvent>& events,
                                              const std::string& message) {
  for (const auto& e : events)
    if (e.message == message) return &e;
  return nullptr;
}

}  // namespace

TEST(AccountSwitch, StagesRunInOrderAndAThrowingStepIsLoggedWhileTheNextStillRuns) {
  TempDir dir;
  auto ctx = init_app_context("b", dir.file("resume.sqlite3"), nullptr, pmf::platform::system_clock());
  std::vector<std::string> ran;
  // Each step copies its name but holds ran by reference, so ran has to outlive the run.
  auto note = [&ran](std::string name) {
    return [&ran, name](AppContext&, const SwitchedAccount&) { ran.push_back(name); };
  };
  // Added late and out of order, as areas above the context do at setup.
  ctx->account_switch.add(SwitchStage::live_jobs, "last", note("live jobs"));
  // Shares its stage with the next step and is registered before it, so the throw comes while that
  // step is still waiting.
  ctx->account_switch.add(SwitchStage::ui_flag, "boom", [&ran](AppContext&, const SwitchedAccount&) {
    ran.push_back("boom");
    throw Error("disk gone");
  });
  ctx->account_switch.add(SwitchStage::ui_flag, "after boom", [&ran](AppContext& c, const SwitchedAccount&) {
    // The context's own step of this stage ran before the ones added later.
    ran.push_back("ui flag " + c.settings_store.get_app_setting("ui_v2_last").value_or("unset"));
  });
  // Registered last, yet expected before the live jobs step: the stage decides first, and the
  // order of registration counts within a stage.
  ctx->account_switch.add(SwitchStage::session_slot, "slot", [&ran](AppContext& c, const SwitchedAccount&) {
    // Copies the slot out, so the lock is held for this statement alone and not while the text is
    // built.
    auto slot = *c.session_user.lock();
    ran.push_back("slot " + (slot && slot->user_id ? std::to_string(*slot->user_id) : std::string("empty")));
  });

  LogCapture log;
  ctx->account_switch.run(*ctx, SwitchedAccount{42, "42", "u42/", true});

  // The names show both rules at once: "boom" precedes its stage neighbour, and "live jobs", added
  // first, comes last.
  EXPECT_EQ(ran, (std::vector<std::string>{"boom", "ui flag 1", "slot 42", "live jobs"}));
  const auto events = log.events();
  const auto* failed = find_event(events, "account switch: the step \"boom\" failed");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->level, log::Level::warn);
  ASSERT_NE(failed->field("error"), nullptr);
  EXPECT_EQ(*failed->field("error"), "disk gone");
  // These two values come from the context's own steps, which have to do their work although an
  // added step threw.
  EXPECT_EQ(ctx->transfers_recorder.session_owner(), "42");
  EXPECT_EQ(ctx->settings_store.get_app_setting("realtime_owner"), "42");
}

TEST(AccountSwitch, AFailedStatementIsLoggedWithItsOwnTextAndTheRestOfTheSwitchGoesOn) {
  TempDir dir;
  auto db = dir.file("resume.sqlite3");
  auto ctx = init_app_context("b", db, nullptr, pmf::platform::system_clock());
  // Dropped through a second connection after the context has set up its tables, so the start
  // succeeds and the failure waits for the switch.
  pmf::testing::raw(db)->execute("DROP TABLE bell_items");

  LogCapture log;
  ctx->account_switch.run(*ctx, SwitchedAccount{7, "7", "u7/", true});

  const auto events = log.events();
  const auto* failed = find_event(events, "bell: could not forget other owners");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->target, "pmf_desktop_lib::bell");
  ASSERT_NE(failed->field("error"), nullptr);
  // rfind with position 0 is a prefix test: the text naming the statement is fixed, and the
  // database's own wording after it is left open.
  EXPECT_EQ(failed->field("error")->rfind("delete other owners' bell_items: ", 0), 0u) << *failed->field("error");
  // The bell's step still stores its owner, and the later steps still run.
  EXPECT_EQ(ctx->bell_store.owner(), 7);
  EXPECT_EQ(ctx->settings_store.get_app_setting("bell_owner"), "7");
  EXPECT_EQ(ctx->session_user.lock()->value().space_prefix, "u7/");
  EXPECT_EQ(ctx->settings_store.get_app_setting("realtime_owner"), "7");
  // The failed statement is handled inside the bell step and never reaches the runner, so the
  // runner's message about a failed step must be absent.
  EXPECT_EQ(find_event(events, "account switch: the step \"bell\" failed"), nullptr);
}
