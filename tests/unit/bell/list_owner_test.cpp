// The page's bell commands and the bell owner: only the owner's items are
// listed and marked, nothing is read without an owner, and every sign-out
// empties the owner (the stored copy only while the flag is on).
#include <gtest/gtest.h>

#include "bell/cmd.hpp"
#include "bell/hook.hpp"
#include "bell/owner.hpp"
#include "bell_fixture.hpp"
#include "context/app_context.hpp"
#include "realtime/hub.hpp"
#include "unit/realtime/realtime_fixture.hpp"

namespace pmf::bell {
namespace {

using namespace test;

// These tests drive bell_list, bell_mark_read and the owner functions against a real SQLite store,
// seeding rows by raw SQL so that owners, times and malformed params can be chosen freely. The
// owner held by the bell store is the shared state: listing and marking filter by it, and with no
// owner neither call reaches the database. The owner tests then empty that record through
// read_bell_owner and through a forced sign-out in the hub, and check what becomes of the stored
// bell_owner setting. In the builder below, owner and params are pasted in as SQL text, so "NULL"
// and "'null'" give different rows.
std::string item(std::int64_t job, std::int64_t at, const char* owner, const char* params = "'{\"job\":1}'") {
  return "INSERT INTO bell_items (kind, job_id, text_key, params_json, at, owner) VALUES ('job_failed', " +
         std::to_string(job) + ", 'app_v2.shell.bell.job_failed', " + params + ", " + std::to_string(at) + ", " +
         owner + ");";
}

TEST(BellList, NothingIsReadWithoutAnOwner) {
  Home home;
  // The table is dropped after the insert, so a statement that ran would raise an error. The empty
  // results below therefore prove that no SQL is executed without an owner.
  home.exec(item(1, 10, "42") + "DROP TABLE bell_items;");
  home.bell->set_owner(std::nullopt);
  EXPECT_EQ(bell_list(*home.bell, std::nullopt), util::OrderedJson::array());
  EXPECT_EQ(bell_list(*home.bell, 5u), util::OrderedJson::array());
  EXPECT_EQ(bell_mark_read(*home.bell, std::nullopt), 0);
  EXPECT_EQ(bell_mark_read(*home.bell, std::vector<std::int64_t>{1, 2}), 0);
  // With an owner the statements run, and fail with their context.
  home.bell->set_owner(42);
  EXPECT_EQ(bell_mark_read(*home.bell, std::vector<std::int64_t>{}), 0);  // [] runs nothing either
  // Each call is wrapped in a lambda so that it runs inside the try block below, paired with the
  // exact message it must give.
  const std::pair<std::function<void()>, std::string> failing[] = {
      {[&] { bell_list(*home.bell, std::nullopt); }, "select bell_items: no such table: bell_items"},
      {[&] { bell_mark_read(*home.bell, std::nullopt); }, "mark all bell_items read: no such table: bell_items"},
      {[&] { bell_mark_read(*home.bell, std::vector<std::int64_t>{7}); },
       "mark bell_items read: no such table: bell_items"},
  };
  for (const auto& [call, message] : failing) {
    try {
      call();
      // ADD_FAILURE records the missing exception and lets the loop go on to the remaining calls.
      ADD_FAILURE() << message;
    } catch (...) {
      command::CmdError e = command::into_command_error(std::current_exception());
      EXPECT_EQ(e.code, pmf::command::Code::internal);
      EXPECT_EQ(e.message, message);
    }
  }
}

TEST(BellList, LimitsOrderAndTheItemsShape) {
  Home home;
  // Inserts 250 rows with at running from 1 to 250, more than the largest page of 200, so a capped
  // list can be told from a complete one.
  std::string seed =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
      "INSERT INTO bell_items (kind, job_id, text_key, at, owner) "
      "SELECT 'job_failed', i, 'k', i, 42 FROM n;";
  home.exec(seed);
  home.bell->set_owner(42);
  // An absent limit gives 50, and a given one is clamped to 1..200: 0 becomes 1 and 201 becomes
  // 200. The last value is the largest 32-bit unsigned number, which a signed 32-bit conversion
  // would turn into -1.
  const std::pair<std::optional<std::uint32_t>, std::size_t> limits[] = {
      {std::nullopt, 50}, {0u, 1}, {1u, 1}, {200u, 200}, {201u, 200}, {5000u, 200}, {4294967295u, 200}};
  for (const auto& [limit, n] : limits) {
    auto list = bell_list(*home.bell, limit);
    EXPECT_EQ(list.size(), n) << (limit ? std::to_string(*limit) : "absent");
    EXPECT_EQ(list.front()["at"], 250);  // newest first
  }
}

TEST(BellList, TiesParamsFormsAndOtherOwners) {
  Home home;
  // Ids follow the insert order, 1 to 7. Items 1 to 3 share one time to test the tie rule, and
  // each holds a different form of params. Items 6 and 7 have the latest time, so they would head
  // the list if the owner were not checked.
  home.exec(item(1, 500, "42", "NULL") + item(2, 500, "42", "'null'") + item(3, 500, "42", "'not json'") +
            item(4, 400, "42", "'[1,2]'") + item(5, 600, "42", "' {\"job\":5} '") + item(6, 900, "7") +
            item(7, 900, "NULL"));
  home.exec("UPDATE bell_items SET scene = 'a <b>', read = 1 WHERE id = 5");
  home.bell->set_owner(42);
  auto list = bell_list(*home.bell, std::nullopt);
  std::vector<std::int64_t> ids;
  for (auto& i : list) ids.push_back(i["id"].get<std::int64_t>());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{5, 3, 2, 1, 4}));  // equal at: the higher id first
  // Comparing the dumped text fixes the key order and the jobId and textKey spellings as well as
  // the values. The spaces stored around the params are gone because the text is parsed into an
  // object.
  EXPECT_EQ(list[0].dump(),
            R"({"id":5,"kind":"job_failed","jobId":5,"scene":"a <b>","textKey":"app_v2.shell.bell.job_failed",)"
            R"("params":{"job":5},"at":600,"read":true})");
  // Indexes 1 to 3 are items 3, 2 and 1: invalid text, a JSON null and an SQL NULL all come out as
  // null, and the list does not fail.
  EXPECT_EQ(list[1]["params"], nullptr);
  EXPECT_EQ(list[2]["params"], nullptr);
  EXPECT_EQ(list[3]["params"], nullptr);
  EXPECT_EQ(list[3]["scene"], nullptr);
  EXPECT_EQ(list[3]["read"], false);
  EXPECT_EQ(list[4]["params"], util::OrderedJson::parse("[1,2]"));

  // Marks: only the owner's unread rows count, each once.
  struct Mark {
    // No value means every unread item of the owner, while an empty list means no item at all.
    std::optional<std::vector<std::int64_t>> ids;
    std::int64_t changed;
  };
  // The rows run in order on one table, so each count depends on the marks before it. Item 1 is
  // marked by the third row, which is why the same ids then change 0, and why marking all finds
  // only three left.
  const Mark marks[] = {
      {std::vector<std::int64_t>{6, 7}, 0},  // another owner's and nobody's
      {std::vector<std::int64_t>{5}, 0},     // read already
      {std::vector<std::int64_t>{1, 1}, 1},  // a duplicate counts once
      {std::vector<std::int64_t>{1, 1}, 0},
      {std::vector<std::int64_t>{}, 0},
      {std::nullopt, 3},  // 2, 3 and 4
      {std::nullopt, 0},
  };
  for (const auto& m : marks) EXPECT_EQ(bell_mark_read(*home.bell, m.ids), m.changed);
  EXPECT_EQ(home.scalar("SELECT count(*) FROM bell_items WHERE read = 0"), 2);  // 6 and 7 untouched
}

TEST(BellOwner, ReadBellOwnerEmptiesTheRecordAndAValidStoredCopyWhileTheFlagIsOn) {
  struct Row {
    std::optional<std::string> flag;
    std::optional<std::string> stored;
    std::optional<std::string> after;
  };
  // A stored value is cleared only if it reads as a positive 64-bit id, with surrounding white
  // space and a plus sign allowed. The value ending in 808 is one above the signed 64-bit maximum,
  // so it stays as it is. The flag "yes" counts as on; "0" and an absent flag do not.
  const Row rows[] = {
      {"1", " 42 ", ""},
      {"1", "+42", ""},
      {"1", "\u00a042\t", ""},
      {"1", "0", "0"},
      {"1", "-3", "-3"},
      {"1", "word", "word"},
      {"1", "", ""},
      {"1", std::nullopt, std::nullopt},
      {"1", "9223372036854775808", "9223372036854775808"},
      {"0", "42", "42"},
      {std::nullopt, "42", "42"},
      {"yes", "42", ""},
  };
  for (const auto& r : rows) {
    Home home;
    home.flag(r.flag);
    if (r.stored) home.settings->set_app_setting("bell_owner", *r.stored);
    // The record in memory is filled for every row, so the check below shows that it is emptied
    // even when the flag is off.
    home.bell->set_owner(42);
    state::read_bell_owner(*home.bell, *home.settings);
    EXPECT_EQ(signed_in_account_id(*home.bell), std::nullopt);
    EXPECT_EQ(home.settings->get_app_setting("bell_owner"), r.after)
        << (r.flag ? *r.flag : "-") << " / " << (r.stored ? *r.stored : "-");
  }
  Home home;
  // The owner is stored as decimal text, and no owner as an empty string rather than by removing
  // the setting.
  state::store_bell_owner(*home.settings, 42);
  EXPECT_EQ(home.settings->get_app_setting("bell_owner"), "42");
  state::store_bell_owner(*home.settings, std::nullopt);
  EXPECT_EQ(home.settings->get_app_setting("bell_owner"), "");
  // A failed write is logged, not passed on.
  Logs logs;
  // Without the table the write must fail, and the call still has to return normally.
  home.exec("DROP TABLE app_settings");
  state::store_bell_owner(*home.settings, 7);
  auto lines = logs.with("bell: could not store the owner");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "pmf_desktop_lib::bell");
  EXPECT_TRUE(lines[0].field("error")->starts_with("upsert app_settings: ")) << *lines[0].field("error");
}

TEST(BellOwner, AForcedSignOutThroughTheHubLeavesNothingListed) {
  pmf::realtime::test::TempHome temp;
  auto ctx = temp.open("https://127.0.0.1:9/api/v2");
  // The flag must be on here, as the stored copy would otherwise survive the sign-out.
  ctx->settings_store.set_app_setting("ui_v2_last", "1");
  ctx->settings_store.set_app_setting("bell_owner", "42");
  ctx->bell_store.set_owner(42);
  {
    // Opens a separate connection to the file the bell store uses, so that a row can be inserted
    // by plain SQL.
    auto c = [&] {
      state::ConnectOptions o;
      o.path = ctx->bell_store.pool().options().connect.path;
      return state::Connection::open(o);
    }();
    c->exec_batch(item(1, 10, "42"));
  }
  // Shows that the item is visible beforehand; the empty list after the sign-out would prove
  // nothing without it.
  ASSERT_EQ(bell_list(*ctx, std::nullopt).size(), 1u);
  auto hub = realtime::build_hub(ctx);
  realtime::with_listener(*hub, start_bell(ctx, [] {}));
  // The sign-out is handed to the hub as an event, so the owner is emptied by the registered bell
  // listener and hub, not by a direct call from the test.
  realtime::apply_live_job_event(*hub, realtime::FarmEvent{realtime::farm::ForceLogout{}}, false);
  EXPECT_EQ(bell_list(*ctx, std::nullopt), util::OrderedJson::array());
  EXPECT_EQ(bell_mark_read(*ctx, std::nullopt), 0);
  EXPECT_EQ(ctx->settings_store.get_app_setting("bell_owner"), "");
}

}  // namespace
}  // namespace pmf::bell
