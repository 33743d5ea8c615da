// The notification log's three statements on a real file.
#include <gtest/gtest.h>

#include "state/notify_log_store.hpp"
#include "unit/bell/bell_fixture.hpp"

namespace pmf::notify {
namespace {

// Day and key together name a row. Five bumps below hit four distinct pairs, so the table ends
// with four rows, one of them counting 2.
TEST(NotifyLog, BumpsCountPerDayAndKey) {
  bell::test::Home home;
  const state::NotifyLogStore& log = *home.log;
  // A pair that was never bumped reads as nullopt, not as 0.
  EXPECT_EQ(log.count_notify_log("2026-12-14", "completed:1234"), std::nullopt);
  log.bump_notify_log("2026-12-14", "completed:1234");
  EXPECT_EQ(log.count_notify_log("2026-12-14", "completed:1234"), 1);
  log.bump_notify_log("2026-12-14", "completed:1234");
  EXPECT_EQ(log.count_notify_log("2026-12-14", "completed:1234"), 2);
  log.bump_notify_log("2026-12-14", "completed:5678");
  log.bump_notify_log("2026-12-14", "failed:1234");
  log.bump_notify_log("2026-12-15", "completed:1234");
  EXPECT_EQ(log.count_notify_log("2026-12-14", "completed:5678"), 1);
  EXPECT_EQ(log.count_notify_log("2026-12-14", "failed:1234"), 1);
  EXPECT_EQ(log.count_notify_log("2026-12-15", "completed:1234"), 1);
  EXPECT_EQ(home.scalar("SELECT count(*) FROM notify_log"), 4);
}

TEST(NotifyLog, PruneKeepsThirtyUtcDaysAndFailuresCarryTheirContext) {
  bell::test::Home home;
  const state::NotifyLogStore& log = *home.log;
  // Days come from SQLite's date('now', ...), which is UTC, so the test does not depend on the
  // machine's time zone. day(-31) passes the modifier "-31 day".
  auto day = [&](int offset) {
    auto c = home.raw();
    auto q = c->query("SELECT date('now', ?)", std::to_string(offset) + " day");
    return q.next()->text_at(0);
  };
  EXPECT_EQ(log.prune_notify_log("-30 day"), 0);
  log.bump_notify_log(day(-31), "failed:1");
  log.bump_notify_log(day(-30), "failed:1");
  log.bump_notify_log(day(0), "failed:1");
  // The cutoff day itself is kept: of the rows at -31, -30 and 0 days only the first goes, and the
  // return value is the number of rows removed.
  EXPECT_EQ(log.prune_notify_log("-30 day"), 1);
  EXPECT_EQ(log.count_notify_log(day(-31), "failed:1"), std::nullopt);
  EXPECT_EQ(log.count_notify_log(day(-30), "failed:1"), 1);

  // With the table gone each statement fails, and the error chain must read as the statement's own
  // context followed by SQLite's text.
  home.exec("DROP TABLE notify_log");
  const std::pair<std::function<void()>, std::string> failing[] = {
      {[&] { log.count_notify_log("d", "k"); }, "select notify_log: no such table: notify_log"},
      {[&] { log.bump_notify_log("d", "k"); }, "upsert notify_log: no such table: notify_log"},
      {[&] { log.prune_notify_log("-30 day"); }, "prune notify_log: no such table: notify_log"},
  };
  for (const auto& [call, text] : failing) {
    try {
      call();
      // ADD_FAILURE records without throwing, so the catch below does not see it and the remaining
      // calls still run.
      ADD_FAILURE() << text;
    } catch (const std::exception& e) {
      EXPECT_EQ(util::error_chain_text(e), text);
    }
  }
}

}  // namespace
}  // namespace pmf::notify
