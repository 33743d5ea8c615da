// The notification driver as one table of scenarios: what was shown, what
// notify_log counted and what was logged, on a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "bell/hook.hpp"
#include "driver_rig.hpp"

namespace pmf::notify {
namespace {

using namespace test;
using bell::JobEventClass;
constexpr auto F = JobEventClass::failed;
constexpr auto C = JobEventClass::completed;
constexpr auto O = JobEventClass::other;

// One row of the table. The three expected lists are compared sorted, so a scenario states what
// happens but not in which order.
struct Scenario {
  const char* name;
  std::map<std::int64_t, std::string> scenes;
  std::function<void(DriverRig&)> script;
  std::vector<std::string> shown;    // "title|body" ("-": no body)
  std::vector<std::string> counted;  // "day|kind|count"
  std::vector<std::string> logged;   // messages under pmf_desktop_lib::notify with jobs=, rows=, kind=
  // Set it where a delivery ends without showing anything, as after a sign-out or a refusal; the
  // default would then wait for too few tasks.
  std::optional<std::uint64_t> deliveries = std::nullopt;  // tasks that end (default: one per shown)
  // Runs once the driver has ended and the deliveries are counted, while the rig is still alive.
  std::function<void(DriverRig&)> after = {};
};

// Without this, gtest would print a failing parameter as raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Must equal the day the rig starts with, since row() uses it as the default.
const char* kDay = "2026-12-14";
std::string row(const std::string& kind, int count, const std::string& day = kDay) {
  return day + "|" + kind + "|" + std::to_string(count);
}
const std::string kCap = "notify: daily batch cap reached — bell only";
const std::string kChanged = "notify: the signed-in account changed — pending notifications dropped";

// A UTC day `days` from today, as SQLite computes it.
std::string utc_day(DriverRig& r, int days) {
  auto c = r.home.raw();
  auto q = c->query("SELECT date('now', ?)", std::to_string(days) + " day");
  return q.next()->text_at(0);
}

void seed_count(DriverRig& r, const std::string& day, const std::string& kind, int count) {
  r.home.exec("INSERT INTO notify_log (day, kind, count) VALUES ('" + day + "', '" + kind + "', " +
              std::to_string(count) + ")");
}

// A completion now, then the window's end.
void batch(DriverRig& r, std::initializer_list<std::int64_t> jobs) {
  for (auto j : jobs) r.send(C, j, r.unix_now());
  r.advance(600, true);
}

const Scenario kScenarios[] = {
    {"a failure notified once, again after a re-arm",
     {{7, "s7"}},
     [](DriverRig& r) {
       // The second failure is a repeat and shows nothing. After the completion and the other
       // event, job 7 counts as new again, so the last failure makes the second notification. The
       // clock stands still, so no batch falls due.
       for (auto cls : {F, F, C, O, F}) r.send(cls, 7, r.unix_now());
     },
     {"s7 (job 7) failed|-", "s7 (job 7) failed|-"},
     {row("failed:42", 2)},
     {}},
    {"a failed job without a scene goes by its number",
     {},
     [](DriverRig& r) { r.send(F, 8, r.unix_now()); },
     {"Job 8 failed|-"},
     {row("failed:42", 1)},
     {}},
    {"599 s joins the batch; after the deadline a new window opens",
     {{1, "a"}, {2, "b"}, {3, "c"}},
     [](DriverRig& r) {
       // The window runs from the first completion and later ones do not extend it: job 1 at 0 s,
       // job 2 at 599 s, both shown at 600 s. Job 3 then opens a window that ends at 1200 s, and
       // the step count shows that nothing fired at 1199 s.
       r.send(C, 1, r.unix_now());
       r.advance(599, false);
       r.send(C, 2, r.unix_now());
       r.send(C, 2, r.unix_now());  // a second completion adds nothing
       r.advance(1, true);
       r.send(C, 3, r.unix_now());
       r.advance(599, false);
       r.advance(1, true);
     },
     {"2 jobs finished|#1 a · #2 b", "1 job finished|#3 c"},
     {row("completed:42", 2)},
     {}},
    {"20 completions give n 20 and three lookups",
     {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}},
     [](DriverRig& r) {
       // The title counts all 20 while the body names three. Job 4 has a name in the table, yet it
       // must not be looked up.
       for (int j = 1; j <= 20; ++j) r.send(C, j, r.unix_now());
       r.advance(600, true);
     },
     {"20 jobs finished|#1 a · #2 b · #3 c …"},
     {row("completed:42", 1)},
     {},
     std::nullopt,
     [](DriverRig& r) {
       auto asked = r.scenes->asked();
       // Sorted because the order of the lookups is not part of the rule.
       std::sort(asked.begin(), asked.end());
       EXPECT_EQ(asked, (std::vector<std::int64_t>{1, 2, 3}));
     }},
    {"three jobs without the ellipsis, four with it, a missing name as the id alone",
     {{1, "a"}, {2, "b"}, {3, "c"}, {5, "e"}, {6, "f"}},
     [](DriverRig& r) {
       batch(r, {1, 2, 3});
       // Job 4 has no name and stands as its number. Job 7 has none either, but it is hidden
       // behind the ellipsis.
       batch(r, {4, 5, 6, 7});
     },
     {"3 jobs finished|#1 a · #2 b · #3 c", "4 jobs finished|#4 · #5 e · #6 f …"},
     {row("completed:42", 2)},
     {}},
    {"staleness: 900 s kept, 901 s dropped; replayed without a time dropped, recent kept",
     {},
     [](DriverRig& r) {
       // An age of exactly 900 s still passes. A time of 0 means none was given: that drops job 3,
       // which is replayed, but not job 5, which is live.
       r.send(F, 1, r.unix_now() - 900);
       r.send(F, 2, r.unix_now() - 901);
       r.send(F, 3, 0, 42, true);
       r.send(F, 4, r.unix_now() - 10, 42, true);
       r.send(F, 5, 0, 42, false);
       r.send(C, 6, r.unix_now() - 901);
       // Job 6 was stale, so it must not have opened a window; had it done so, this move would
       // cause a step the rig does not expect.
       r.advance(600, false);  // no batch was opened
     },
     {"Job 1 failed|-", "Job 4 failed|-", "Job 5 failed|-"},
     {row("failed:42", 3)},
     {}},
    {"switched off: no batch opens, and the prune still ran",
     {},
     [](DriverRig& r) {
       r.home.settings->set_app_setting("notify_enabled", "0");
       // 40 days back is past the 30 days kept. The driver test's query skips this day, so the log
       // line with rows=1 is the proof of the prune.
       seed_count(r, utc_day(r, -40), "failed:42", 5);
       r.send(F, 1, r.unix_now());
       r.send(C, 2, r.unix_now());
       r.advance(600, false);
     },
     {},
     {},
     {"notify: notify_log days past 30 pruned rows=1"}},
    {"switched off while a batch is open: dropped silently",
     {},
     [](DriverRig& r) {
       r.send(C, 1, r.unix_now());
       // The switch is read again at the deadline. The step still takes place, hence true below,
       // but it shows, counts and logs nothing.
       r.home.settings->set_app_setting("notify_enabled", "0");
       r.advance(600, true);
     },
     {},
     {},
     {}},
    {"the completed kind not chosen: no batch, failures still shown",
     {},
     [](DriverRig& r) {
       // The kinds are read while the driver runs, so a change between two messages applies to the
       // next one.
       r.home.settings->set_app_setting("notify_kinds", "failed");
       r.send(C, 1, r.unix_now());
       r.advance(600, false);
       r.send(F, 2, r.unix_now());
       r.home.settings->set_app_setting("notify_kinds", "");
       r.send(F, 3, r.unix_now());
     },
     {"Job 2 failed|-"},
     {row("failed:42", 1)},
     {}},
    {"the version-2 flag off: nothing at all",
     {},
     [](DriverRig& r) {
       // The driver started with the flag on, so this shows that it is read again later.
       r.home.flag("0");
       r.send(F, 1, r.unix_now());
     },
     {},
     {},
     {}},
    {"the cap: three batches, the fourth discarded, failures still shown and counted",
     {},
     [](DriverRig& r) {
       for (int b = 0; b < 3; ++b) {
         batch(r, {10 * b + 1});
         // The cap compares against notify_log. Without this wait the next deadline could read the
         // count before the last delivery had raised it, and let a fourth batch through.
         wait_count(*r.delivered, b + 1);  // its count is written by the delivery
       }
       // The log line carries the number of jobs in the discarded batch, here 2. The failure after
       // it is counted under its own kind and does not meet the cap.
       batch(r, {40, 41});
       r.send(F, 50, r.unix_now());
     },
     {"1 job finished|#1", "1 job finished|#11", "1 job finished|#21", "Job 50 failed|-"},
     {row("completed:42", 3), row("failed:42", 1)},
     {kCap + " jobs=2"}},
    {"another account has its own cap",
     {},
     [](DriverRig& r) {
       // The account is part of the counted kind, so three batches for 42 leave 43 at zero.
       seed_count(r, kDay, "completed:42", 3);
       r.home.bell->set_owner(43);
       r.send(C, 1, r.unix_now(), 43);
       r.advance(600, true);
     },
     {"1 job finished|#1"},
     {row("completed:42", 3), row("completed:43", 1)},
     {}},
    {"the next day shows again",
     {},
     [](DriverRig& r) {
       seed_count(r, kDay, "completed:42", 3);
       batch(r, {1});
       // The three on the 14th stop job 1. The count for the 15th starts at zero, so job 2 is
       // shown.
       r.set_day("2026-12-15");
       batch(r, {2});
     },
     {"1 job finished|#2"},
     {row("completed:42", 3), row("completed:42", 1, "2026-12-15")},
     {kCap + " jobs=1"}},
    {"a window across local midnight counts on the deadline's day",
     {},
     [](DriverRig& r) {
       // The window opens on the 14th, which has no batches, and ends on the 15th, which has
       // three. Taking the opening day would have shown the batch.
       seed_count(r, "2026-12-15", "completed:42", 3);
       r.send(C, 1, r.unix_now());
       r.set_day("2026-12-15");
       r.advance(600, true);
     },
     {},
     {row("completed:42", 3, "2026-12-15")},
     {kCap + " jobs=1"}},
    {"an unreadable count: the warning, then the cap line",
     {},
     [](DriverRig& r) {
       r.send(C, 1, r.unix_now());
       // A count that cannot be read is taken as a full day, so an error leads to silence and not
       // to notifications without limit.
       r.home.exec("DROP TABLE notify_log");
       r.advance(600, true);
     },
     {},
     {},
     {"notify: notify_log unreadable — counting the day as full", kCap + " jobs=1"}},
    {"an account switch with an open batch drops it and empties both lists",
     {},
     [](DriverRig& r) {
       r.send(F, 2, r.unix_now());
       // A delivery checks the signed-in account again before it shows anything, so switching
       // earlier could suppress this one.
       wait_count(*r.delivered, 1);  // shown while 42 is still signed in
       r.send(C, 1, r.unix_now());
       r.home.bell->set_owner(43);
       // The open batch of 42 is dropped at this deadline with one log line and no notification.
       r.advance(600, true);
       // Jobs 2 and 1 were both seen under 42. That they are shown again for 43 proves that the
       // failure list and the completion list were emptied.
       r.send(F, 2, r.unix_now(), 43);
       r.send(C, 1, r.unix_now(), 43);
       r.advance(600, true);
     },
     {"Job 2 failed|-", "Job 2 failed|-", "1 job finished|#1"},
     {row("failed:42", 1), row("failed:43", 1), row("completed:43", 1)},
     {kChanged}},
    {"a message of another account is dropped and the lists stay",
     {},
     [](DriverRig& r) {
       // Had the dropped message entered job 1 in the list, the next one would pass for a repeat
       // and show nothing.
       r.send(F, 1, r.unix_now(), 99);
       r.send(F, 1, r.unix_now(), 42);
     },
     {"Job 1 failed|-"},
     {row("failed:42", 1)},
     {}},
    {"signed out: nothing, and the first account seen is no change",
     {},
     [](DriverRig& r) {
       r.home.bell->set_owner(std::nullopt);
       r.send(F, 1, r.unix_now(), 0);
       // Going from signed out to 42 must not log the account-changed line; the empty log list
       // checks that.
       r.home.bell->set_owner(42);
       r.send(F, 2, r.unix_now());
     },
     {"Job 2 failed|-"},
     {row("failed:42", 1)},
     {}},
    {"the queue closed with an open batch: nothing shown",
     {},
     [](DriverRig& r) {
       r.send(C, 1, r.unix_now());
       // Closing does not flush the open batch, and it is not counted as a step.
       r.close();
     },
     {},
     {},
     {}},
    {"a sign-out while the lookup is held: nothing shown, nothing counted",
     {{5, "e"}},
     [](DriverRig& r) {
       // The hold places the sign-out between the start of the lookup and the showing. Only the
       // check after the lookup can then stop the notification.
       r.hold(5);
       r.send(F, 5, r.unix_now());
       ASSERT_TRUE(r.scenes->wait_asked(5));
       r.home.bell->set_owner(std::nullopt);
       r.scenes->release(5);
       // The task ends although nothing is shown, so the scenario states one delivery.
       wait_count(*r.delivered, 1);
     },
     {},
     {},
     {},
     1},
    {"a refusal: one warning with the kind, still counted",
     {},
     [](DriverRig& r) {
       // The count is raised even when the desktop refuses, so refused batches use up the daily
       // cap as well.
       r.desktop.set_failure(shell::HeadlessDesktop::Facility::notification, "refused");
       r.send(F, 1, r.unix_now());
       batch(r, {2});
     },
     {},
     {row("failed:42", 1), row("completed:42", 1)},
     {"notify: the OS refused the notification kind=Failed",
      "notify: the OS refused the notification kind=CompletedBatch"},
     2},
    {"a step that throws is logged and the next one is handled",
     {},
     [](DriverRig& r) {
       r.send(C, 1, r.unix_now());
       // The day is asked for at the deadline, so the throw hits that step. Its batch is lost: job
       // 1 does not turn up in the later one. The step is still counted, which is why true is
       // right below.
       r.set_day("throw");
       r.advance(600, true);
       r.set_day(kDay);
       r.send(F, 2, r.unix_now());
       batch(r, {3});
     },
     {"Job 2 failed|-", "1 job finished|#3"},
     {row("failed:42", 1), row("completed:42", 1)},
     {"notify: step failed (going on)"}},
    {"a failed count write is logged; the notification was shown",
     {},
     [](DriverRig& r) {
       // The trigger makes the insert fail, so the count cannot be written. The notification stays
       // shown and only the log tells of it.
       r.home.exec("CREATE TRIGGER refuse BEFORE INSERT ON notify_log BEGIN SELECT RAISE(ABORT, 'refused'); END");
       r.send(F, 1, r.unix_now());
     },
     {"Job 1 failed|-"},
     {},
     {"notify: notify_log not updated"}},
    {"a failed prune is logged once and not tried again",
     {},
     [](DriverRig& r) {
       r.home.exec("CREATE TRIGGER refuse BEFORE DELETE ON notify_log BEGIN SELECT RAISE(ABORT, 'refused'); END");
       seed_count(r, utc_day(r, -40), "failed:42", 5);
       r.send(F, 1, r.unix_now());
       // The second message would log the failure again if the prune were tried once more.
       r.send(F, 2, r.unix_now());
     },
     {"Job 1 failed|-", "Job 2 failed|-"},
     {row("failed:42", 2)},
     {"notify: notify_log prune failed"},
     std::nullopt,
     [](DriverRig& r) { EXPECT_EQ(r.home.scalar("SELECT count(*) FROM notify_log"), 2); }},
};

class Driver : public ::testing::TestWithParam<Scenario> {};

TEST_P(Driver, ShowsCountsAndLogsWhatTheScenarioCallsFor) {
  const Scenario& s = GetParam();
  // Created before the rig and read after the rig is gone, so it covers the driver from its start
  // to its end.
  Logs logs;
  std::vector<std::string> counted, logged, shown;
  {
    DriverRig rig;
    rig.scenes->names = s.scenes;
    s.script(rig);
    rig.close();
    // Closing ends the driver, but deliveries may still be running. Reading the notifications or
    // notify_log before this wait would race with them.
    wait_count(*rig.delivered, s.deliveries.value_or(s.shown.size()));
    // The waits in the rig only prove that enough steps were taken; this equality catches extra
    // ones, such as a batch that fired unasked.
    EXPECT_EQ(rig.steps->value(), rig.expected_steps) << "the driver took more steps than the script";
    if (s.after) s.after(rig);
    for (const auto& n : rig.desktop.notifications()) shown.push_back(n.title + "|" + n.body.value_or("-"));
    try {
      auto c = rig.home.raw();
      // Rows 40 days old are seeds for the prune and no result of a delivery, so they are left
      // out.
      auto q = c->query("SELECT day, kind, count FROM notify_log WHERE day != date('now', '-40 day') ORDER BY rowid");
      while (auto r = q.next()) counted.push_back(r->text_at(0) + "|" + r->text_at(1) + "|" + r->text_at(2));
    } catch (const state::DbError&) {
      // the table was dropped by the scenario
    }
  }
  for (const auto& e : logs.events("pmf_desktop_lib::notify")) {
    std::string line = e.message;
    // Fields are added in this fixed order, and absent ones are skipped. That gives lines such as
    // "… bell only jobs=2".
    for (const char* f : {"jobs", "rows", "kind"})
      if (const auto* v = e.field(f)) line += std::string(" ") + f + "=" + *v;
    logged.push_back(line);
  }
  // Deliveries run on their own and may finish in any order.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(shown), sorted(s.shown));
  EXPECT_EQ(sorted(counted), sorted(s.counted));
  EXPECT_EQ(sorted(logged), sorted(s.logged));
}

// gtest allows only letters, digits and underscores in these names, and they must be unique. Two
// scenario names that differ only in punctuation or after 120 characters would clash. The cast
// matters because isalnum is undefined for negative char values, which the bytes of a dash can be.
INSTANTIATE_TEST_SUITE_P(Scenarios, Driver, ::testing::ValuesIn(kScenarios), [](const auto& info) {
  std::string n;
  for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n.substr(0, 120);
});

// The scenarios run on the default timings and write 599, 600, 900 and 901 as plain numbers, so a
// changed default has to be carried over there too.
TEST(NotifyDriver, TheTimingsAreTheOnesOfTheDesign) {
  NotifyTimings t;
  EXPECT_EQ(t.window, std::chrono::seconds(600));
  EXPECT_EQ(t.stale_after_secs, 900);
  EXPECT_EQ(t.daily_cap, 3);
  EXPECT_EQ(t.job_list, 512u);
  EXPECT_EQ(t.seen_cap, 4096u);
  EXPECT_EQ(t.retention_days, 30);
  EXPECT_EQ(kSceneLookupLimit, std::chrono::seconds(5));
  bell::BellLimits b;
  EXPECT_EQ(b.seen_cap, 4096u);
  EXPECT_EQ(b.keep_items, 200);
  EXPECT_EQ(b.enrich_tasks, 2u);
}

TEST(NotifyDriver, TheJobListKeepsTheNewest512) {
  BoundedJobList list(512);
  for (std::int64_t i = 1; i <= 512; ++i) ASSERT_TRUE(list.insert_if_absent(i));
  // A repeat is refused and pushes nothing out, although the list is full.
  EXPECT_FALSE(list.insert_if_absent(1));
  EXPECT_TRUE(list.insert_if_absent(513));  // drops 1
  EXPECT_EQ(list.ids().size(), 512u);
  EXPECT_EQ(list.ids().front(), 2);
  // Job 1 was dropped and so counts as new; adding it drops 2. The list is now 3 to 513 followed
  // by 1, again 512 long.
  EXPECT_TRUE(list.insert_if_absent(1));
  list.forget_job(300);
  EXPECT_EQ(list.ids().size(), 511u);
  // The last entry is left out because it is the re-added 1. The rest must still be in the order
  // of insertion after 300 was taken from the middle.
  EXPECT_TRUE(std::is_sorted(list.ids().begin(), list.ids().end() - 1));
}

}  // namespace
}  // namespace pmf::notify
