// The resume sweep on a real store with a stand-in driver: the empty table
// and the missing profile, the owner check and its note, the account
// switch, the mode handed to the driver, and what is counted.
#include "submission/sweep.hpp"

#include <gtest/gtest.h>

#include "../state/db_test_util.hpp"
#include "state/pool.hpp"
#include "submission/submission_registry.hpp"
#include "support/manual_clock.hpp"

using namespace pmf::submission;
using pmf::testing::TempDir;

namespace {

// A stand-in driver: profile 7, the key `current`, each drive recorded and
// answered by `outcome`.
struct Sweep : ::testing::Test, ResumeDriver {
  // Members are destroyed in reverse order, so the store declared after the folder is gone before
  // the folder is removed.
  TempDir dir;
  pmf::state::RenderJobStore store = pmf::state::RenderJobStore::open(dir.file("render.sqlite3"));
  SubmissionRegistry registry{nullptr, nullptr};
  SubmitEntries entries;
  int profile_reads = 0;
  bool profile_fails = false;
  std::optional<std::string> current = "sub:7";
  std::vector<std::pair<std::string, DriveMode>> drives;
  std::function<SubmitResult(const std::string&)> outcome = [](const std::string& sid) {
    return SubmitResult::success("render job 1 submitted " + sid);
  };
  // Initialised from the members above and from the fixture itself as the driver, so it has to
  // stay below them. The manual clock starts at 99.
  SweepDeps deps{store, registry, entries, *this, std::make_shared<pmf::test::ManualClock>(99)};

  std::optional<std::string> ledger_owner() override { return "7"; }
  pmf::api::Profile fetch_profile() override {
    // Counted before the throw, so a failed read is seen as well.
    ++profile_reads;
    if (profile_fails) throw std::runtime_error("offline");
    pmf::api::Profile p;
    p.user.id = 7;
    p.space_prefix = "u7/";
    return p;
  }
  std::optional<std::string> current_account_key() override { return current; }
  SubmitResult drive_resume(const std::string&, const std::string& sid, const std::optional<std::string>&,
                            const std::optional<std::string>&, const InflightOwner&, const DriveMode& m) override {
    // Recorded before the outcome is asked for, so a drive that fails still shows in the list.
    drives.emplace_back(sid, m);
    return outcome(sid);
  }

  // An empty uid or prefix is stored as NULL, which gives a row that carries no owner stamp of
  // that kind.
  void row(const std::string& sid, std::optional<std::int64_t> uid, std::optional<std::string> prefix,
           std::int64_t created) {
    store.pool().acquire()->execute(
        "INSERT INTO plugin_submit_inflight (sid, scene_name, owner_user_id, owner_space_prefix, created_at) VALUES "
        "(?,?,?,?,?)",
        sid, "/s/" + sid + ".mb", uid, prefix, created);
  }
  // Adds a render job that names the submission as its package and has an owner. The sweep can
  // learn from it whose an unstamped in-flight row is.
  void copy(const std::string& sid, std::int64_t owner) {
    store.pool().acquire()->execute(
        "INSERT INTO render_submission_jobs (job_id,idempotency_key,dcc,space_prefix,payload_json,package_job_id,"
        "state,owner_user_id) VALUES (?,?,'maya','','{}',?,'pending',?)",
        "j-" + sid, "j-" + sid, sid, owner);
  }
};

}  // namespace

TEST_F(Sweep, EmptyTableAndMissingProfile) {
  // With no rows the sweep ends before it asks for the profile, so being offline costs nothing
  // when there is nothing to resume.
  EXPECT_EQ(resume_inflight(deps, ResumeCause::startup), 0u);
  EXPECT_EQ(profile_reads, 0);
  row("a", 7, "u7/", 1);
  profile_fails = true;
  // Without a profile nobody can say whose the row is: it is neither driven nor given the owner
  // note, and it stays for a later sweep.
  EXPECT_EQ(resume_inflight(deps, ResumeCause::startup), 0u);
  EXPECT_TRUE(drives.empty());
  EXPECT_EQ(store.inflight_get("a")->last_error, std::nullopt);
}

TEST_F(Sweep, OwnerCheckModesAndCount) {
  row("mine", 7, "u7/", 1);
  row("prefix-only", std::nullopt, "u7/", 2);
  row("theirs", 8, "u8/", 3);
  row("other-prefix", std::nullopt, "u9/", 4);
  // The row itself names no owner, but the job copy gives 8, so it is held back. The row
  // "unstamped" below has no such copy and is driven.
  row("unstamped-theirs", std::nullopt, std::nullopt, 5);
  copy("unstamped-theirs", 8);
  row("unstamped", std::nullopt, std::nullopt, 6);
  outcome = [](const std::string& sid) {
    return sid == "unstamped" ? SubmitResult::failure("not recorded") : SubmitResult::success("ok " + sid);
  };
  // Three rows are driven and "unstamped" fails, so the count is 2.
  EXPECT_EQ(resume_inflight(deps, ResumeCause::startup), 2u);
  std::vector<std::string> driven;
  for (const auto& [sid, m] : drives) {
    driven.push_back(sid);
    EXPECT_FALSE(m.is_post());
    EXPECT_EQ(m.cause, ResumeCause::startup);
  }
  EXPECT_EQ(driven, (std::vector<std::string>{"mine", "prefix-only", "unstamped"}));
  // Rows held back stay in the table, with the note as their last error and one attempt counted.
  for (auto sid : {"theirs", "other-prefix", "unstamped-theirs"}) {
    auto r = store.inflight_get(sid);
    ASSERT_TRUE(r) << sid;
    EXPECT_EQ(r->last_error, kOwnerWaitNote) << sid;
    EXPECT_EQ(r->attempts, 1) << sid;
  }
  drives.clear();
  EXPECT_EQ(resume_inflight(deps, ResumeCause::user), 2u);
  ASSERT_FALSE(drives.empty());
  EXPECT_EQ(drives[0].second.cause, ResumeCause::user);
  EXPECT_EQ(entries.size(), 0u);
  EXPECT_FALSE(registry.take_resume_owner("mine").has_value());  // taken back after the drive
}

TEST_F(Sweep, AccountSwitchAndRowsSettledMeanwhile) {
  row("a", 7, "u7/", 1);
  // The row and the profile both say 7, yet the current account key says 8, as when the user
  // switches accounts during a sweep. The row must then wait and not be sent under the wrong
  // account.
  current = "sub:8";
  EXPECT_EQ(resume_inflight(deps, ResumeCause::startup), 0u);
  EXPECT_TRUE(drives.empty());
  EXPECT_EQ(store.inflight_get("a")->last_error, kOwnerWaitNote);
  current = "sub:7";
  // The driver settles and deletes the row: counted once; a row that answers
  // "already answered" is not counted.
  outcome = [this](const std::string& sid) {
    // The row is gone when the sweep gets its answer. The answer is a success, so it is the
    // "already answered" text that keeps the count at 0.
    store.inflight_finish(sid);
    return SubmitResult::success("already answered");
  };
  EXPECT_EQ(resume_inflight(deps, ResumeCause::startup), 0u);
  // One drive over both sweeps: the first, under the other account, added none.
  EXPECT_EQ(drives.size(), 1u);
}
