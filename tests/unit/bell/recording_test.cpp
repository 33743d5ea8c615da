// What one bell message does to bell_items: a failure becomes one item
// unless its key is live, a retire frees the key, the newest 200 rows stay.
#include <gtest/gtest.h>

#include <functional>

#include "bell/hook.hpp"
#include "bell_fixture.hpp"

namespace pmf::bell {
namespace {

using namespace test;

// The table cases run records and retires straight through the worker's functions on the test's
// own thread, with no queue between, and then compare the whole table. The dedup key ties the
// steps together: a live key blocks a second item for the same job, and a retire renames it so
// that the next failure is recorded anew. The later tests cover the store itself: the refusal of
// unknown kinds, the rollback when pruning fails, and the key's survival when the file is opened
// again.
struct Op {
  bool record;  // else retire
  std::int64_t job;
  // Has no effect on a retire, which passes on only the job.
  std::int64_t at = 1000;
  std::optional<std::int64_t> want_id = std::nullopt;  // the new item a record reports
  std::int64_t account = 42;
};

// One table case. If check is set it replaces the comparison with rows, which suits the cases that
// start from 200 rows.
struct Case {
  const char* name;
  std::optional<std::string> flag;  // ui_v2_last
  std::string seed;                 // SQL run after the flag
  std::vector<Op> ops;
  std::vector<std::string> rows;  // when no check is given
  std::function<void(const Home&)> check = {};
};

// Builds a line in the form home.rows() returns. For example, row(1, 42, 1234, "job_failed:42")
// gives 1|42|-|{"job":42}|1234|0|job_failed:42|42.
std::string row(std::int64_t id, std::int64_t job, std::int64_t at, const std::string& key, std::int64_t owner = 42) {
  return std::to_string(id) + "|" + std::to_string(job) + "|-|{\"job\":" + std::to_string(job) + "}|" +
         std::to_string(at) + "|0|" + key + "|" + std::to_string(owner);
}

// Unlike the worker's path, this sets owner and key directly, so a case can begin with another
// account's live key. The time is fixed at 1000.
std::string seed_item(std::int64_t job, const std::string& key, std::int64_t owner) {
  return "INSERT INTO bell_items (kind, job_id, text_key, params_json, at, dedup_key, owner) VALUES ('job_failed', " +
         std::to_string(job) + ", 'app_v2.shell.bell.job_failed', '{\"job\":" + std::to_string(job) + "}', 1000, '" +
         key + "', " + std::to_string(owner) + ");";
}

// 200 rows of two owners, all at 500.
const std::string kFull =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
    "INSERT INTO bell_items (kind, job_id, text_key, params_json, at, dedup_key, owner) "
    "SELECT 'job_failed', 1000 + i, 'app_v2.shell.bell.job_failed', '{}', 500, 'job_failed:' || (1000 + i), "
    "1 + i % 2 FROM n;";

// A live key is job_failed: and the job id, and a retire adds a suffix, as in job_failed:7:1. The
// key does not include the owner, so another account's live item blocks a record too. When the
// flag is off, absent or unreadable, neither a record nor a retire changes anything.
const Case kCases[] = {
    {"flag off", "0", seed_item(1, "job_failed:1", 42), {{true, 2}, {false, 1}}, {row(1, 1, 1000, "job_failed:1")}},
    {"flag absent",
     std::nullopt,
     seed_item(1, "job_failed:1", 42),
     {{true, 2}, {false, 1}},
     {row(1, 1, 1000, "job_failed:1")}},
    {"flag unreadable",
     "1",
     seed_item(1, "job_failed:1", 42) + "DROP TABLE app_settings;",
     {{true, 2}, {false, 1}},
     {row(1, 1, 1000, "job_failed:1")}},
    {"the row written for job 42", "1", "", {{true, 42, 1234, 1}}, {row(1, 42, 1234, "job_failed:42")}},
    {"a duplicate adds nothing", "1", "", {{true, 5, 1000, 1}, {true, 5, 2000}}, {row(1, 5, 1000, "job_failed:5")}},
    {"record, retire, record for job 7",
     "1",
     "",
     {{true, 7, 1000, 1}, {false, 7}, {true, 7, 2000, 2}},
     {row(1, 7, 1000, "job_failed:7:1"), row(2, 7, 2000, "job_failed:7")}},
    {"a retire without an item changes nothing",
     "1",
     seed_item(4, "job_failed:4", 42),
     {{false, 3}, {false, 3}},
     {row(1, 4, 1000, "job_failed:4")}},
    {"another owner's live key: no record, yet retired",
     "1",
     seed_item(5, "job_failed:5", 99),
     {{true, 5, 3000}, {false, 5}, {true, 5, 3000, 2}},
     {row(1, 5, 1000, "job_failed:5:1", 99), row(2, 5, 3000, "job_failed:5")}},
    {"200 rows: the earliest at goes, the lower id among ties",
     "1",
     kFull,
     {{true, 9, 1000, 201}},
     {},
     [](const Home& h) {
       // The insert brings the table to 201 rows, and pruning takes it back to 200.
       EXPECT_EQ(h.scalar("SELECT count(*) FROM bell_items"), 200);
       // All the seeded rows share the time 500, so the lowest id, 1, is the one removed.
       EXPECT_EQ(h.scalar("SELECT min(id) FROM bell_items"), 2);
       EXPECT_EQ(h.scalar("SELECT count(*) FROM bell_items WHERE id = 201"), 1);
       // Both owners count: owner 2 (row 1's) lost a row, owner 1 did not.
       EXPECT_EQ(h.scalar("SELECT count(*) FROM bell_items WHERE owner = 2"), 99);
     }},
    {"an old at is pruned at once, yet reported",
     "1",
     kFull,
     {{true, 9, 10, 201}},
     {},
     [](const Home& h) {
       // The time 10 is earlier than the 500 of all the others, so the new row is itself the one
       // pruned, although the record call has already reported id 201.
       EXPECT_EQ(h.scalar("SELECT count(*) FROM bell_items"), 200);
       EXPECT_EQ(h.scalar("SELECT count(*) FROM bell_items WHERE id = 201"), 0);
     }},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Recording : public ::testing::TestWithParam<Case> {};

TEST_P(Recording, MessagesChangeTheTableAsTheyShould) {
  const Case& c = GetParam();
  Home home;
  home.flag(c.flag);
  // The seed must follow the flag, because one case drops the settings table that the flag is
  // written to.
  if (!c.seed.empty()) home.exec(c.seed);
  Logs logs;
  WorkerContext w{*home.bell, *home.settings, nullptr, {}, {}, nullptr, nullptr, {}, {}};
  for (const auto& op : c.ops) {
    if (op.record) {
      auto item = bell_record_job_event(w, op.job, op.account, op.at);
      // Both sides are optional, so a record that must add nothing is compared as no value against
      // no value.
      EXPECT_EQ(item ? std::optional(item->id) : std::nullopt, op.want_id) << "record of job " << op.job;
      if (item) {
        // A fresh item carries only the job; reason and scene are added later by the enrichment.
        EXPECT_EQ(item->params, util::Json({{"job", op.job}}));
      }
    } else {
      bell_retire_job_event(w, op.job);
    }
  }
  if (c.check)
    c.check(home);
  else
    EXPECT_EQ(home.rows(), c.rows);
  // Holds for every case, since neither a retire nor a prune may alter the kind or the text key of
  // a remaining row.
  EXPECT_EQ(home.scalar("SELECT count(*) FROM bell_items WHERE kind != 'job_failed' OR "
                        "text_key != 'app_v2.shell.bell.job_failed'"),
            0);
  // A duplicate, a disabled flag and even an unreadable one are ordinary outcomes and log nothing
  // under this target.
  EXPECT_TRUE(logs.events("pmf_desktop_lib::bell").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, Recording, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

TEST(BellStore, AnUnknownKindIsRefusedBeforeAnyTransaction) {
  Home home;
  // The trigger aborts any insert with its own text, so getting the kind error instead proves that
  // the check came first.
  home.exec("CREATE TRIGGER t BEFORE INSERT ON bell_items BEGIN SELECT RAISE(ABORT, 'reached'); END");
  // The trailing space in the kind is deliberate: kinds are matched exactly, without trimming.
  state::NewBellItem item{1, "job_failed ", "k", std::nullopt, nullptr, 1, std::nullopt, 42};
  try {
    home.bell->insert_bell_item(item);
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_EQ(util::error_chain_text(e), "bell: unknown kind job_failed ");
  }
  // A null params value stores no text.
  item.kind = "app";
  home.exec("DROP TRIGGER t");
  EXPECT_EQ(home.bell->insert_bell_item(item), 1);
  EXPECT_EQ(home.scalar("SELECT params_json IS NULL FROM bell_items"), 1);
}

TEST(BellStore, AFailedPruneRollsTheInsertBackAndTheWorkerLogsIt) {
  Home home;
  home.flag("1");
  // The table has to be full, because the trigger below fires only when pruning really deletes a
  // row.
  home.exec(kFull);
  home.exec("CREATE TRIGGER refuse BEFORE DELETE ON bell_items BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Logs logs;
  auto steps = std::make_shared<util::sync::Counter>();
  int changes = 0;
  WorkerContext w{*home.bell, *home.settings, nullptr, [&] { ++changes; }, {}, steps, nullptr, {}, {}};
  BellHook hook(std::move(w), pmf::platform::system_clock());
  hook.submit(Record{77, 42, 900});
  // The failed message is counted as a finished step too, so this wait ends.
  wait_count(*steps, 1);
  // The insert and the prune share one transaction: the refused delete takes the new row with it,
  // and no change is signalled.
  EXPECT_EQ(home.scalar("SELECT count(*) FROM bell_items"), 200);
  EXPECT_EQ(home.scalar("SELECT count(*) FROM bell_items WHERE job_id = 77"), 0);
  EXPECT_EQ(changes, 0);
  auto lines = logs.with("bell: job update not recorded");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::warn);
  EXPECT_EQ(lines[0].target, "pmf_desktop_lib::bell::hook");
  EXPECT_EQ(*lines[0].field("job_id"), "77");
  EXPECT_TRUE(lines[0].field("error")->starts_with("prune bell_items: refused")) << *lines[0].field("error");
}

TEST(BellStore, TheDedupHoldsAfterTheFileIsReopened) {
  Home home;
  home.flag("1");
  WorkerContext w{*home.bell, *home.settings, nullptr, {}, {}, nullptr, nullptr, {}, {}};
  ASSERT_TRUE(bell_record_job_event(w, 9, 42, 100));
  // A new start: the stores open the same file afresh.
  state::BellStore again = state::BellStore::open(home.db());
  auto settings = state::AppSettingsStore::open(home.db());
  WorkerContext w2{again, settings, nullptr, {}, {}, nullptr, nullptr, {}, {}};
  // The second store has seen no message yet, so the refusal can come only from the key saved in
  // the file.
  EXPECT_FALSE(bell_record_job_event(w2, 9, 42, 200));
  // The retire goes through the new store and frees a key that the first store wrote.
  bell_retire_job_event(w2, 9);
  EXPECT_TRUE(bell_record_job_event(w2, 9, 42, 300));
}

}  // namespace
}  // namespace pmf::bell
