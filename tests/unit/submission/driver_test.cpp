// The driver's two roads against a real store, with a recording registry
// and a scripted preparation.
#include "submission/driver.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../state/db_test_util.hpp"
#include "command/code_text.hpp"
#include "state/pool.hpp"
#include "support/manual_clock.hpp"

using namespace pmf::submission;
using pmf::testing::TempDir;

namespace {

// Writes each call down as one string, so a test can compare content and order in a single vector.
// Some arguments are dropped: the package name and count, the code of a retry, and the last two of
// register_submission.
struct Registry : DriverRegistry {
  std::vector<std::string> calls;
  void register_submission(const std::string& sid, const std::string& file, const std::string& label, bool resumed,
                           const HistoryOwner& owner, bool, std::optional<std::int64_t>) override {
    // The owner is an optional inside an optional, and both an absent owner and an owner without
    // an id print as "-". A first post by account 7 reads "register s1 shot.MB mb fresh 7".
    calls.push_back("register " + sid + " " + file + " " + label + (resumed ? " resumed " : " fresh ") +
                    (owner ? owner->value_or("-") : "-"));
  }
  HistoryOwner take_resume_owner(const std::string&) override { return std::nullopt; }
  std::optional<std::string> session_owner_key() override { return "session"; }
  void mark_submission_submitted(const std::string& sid, std::int64_t id) override {
    calls.push_back("submitted " + sid + " " + std::to_string(id));
  }
  void mark_submission_packaged(const std::string& sid, const std::string&, const PackageCount&) override {
    calls.push_back("packaged " + sid);
  }
  void mark_submission_failed(const std::string& sid, std::optional<pmf::command::Code> code, const std::string& e,
                              const std::optional<pmf::util::Json>&) override {
    calls.push_back("failed " + sid + " " + pmf::command::code_string(code).value_or("-") + " " + e);
  }
  void mark_submission_retrying(const std::string& sid, const std::string& n, std::optional<pmf::command::Code>,
                                const std::optional<pmf::util::Json>&) override {
    calls.push_back("retrying " + sid + " " + n);
  }
};

// Answers `next`; claims the row unless told not to.
struct ScriptedPreparation : Preparation {
  // Counts the calls, so 0 proves that the driver answered without preparing anything.
  int prepared = 0;
  // The claim is reported through the arguments, not through the outcome. With false the flag
  // stays as the driver set it, which lets a test fail an attempt before its claim.
  bool claims = true;
  AttemptOutcome next = AttemptDone{77, "render job 77 submitted"};
  AttemptOutcome prepare(const PrepareArgs& a) override {
    ++prepared;
    if (claims) a.claimed = true;
    return next;
  }
};

// Member order matters: C++ initialises in declaration order, and `settle` takes the store and
// registry, while `deps` takes `settle`, the preparation and the value of `now`. Moving one of
// these above what it uses would read an unbuilt member.
struct Driver : ::testing::Test {
  TempDir dir;
  pmf::state::RenderJobStore store = pmf::state::RenderJobStore::open(dir.file("render.sqlite3"));
  Registry reg;
  SettleContext settle{store, reg, "", nullptr, std::make_shared<pmf::test::ManualClock>(1)};
  // Base for row ages in seconds: a row of age 604800 is created at 395200.
  std::int64_t now = 1'000'000;
  ScriptedPreparation preparation;
  DriveDeps deps{settle, reg, preparation, std::make_shared<pmf::test::ManualClock>(now)};
  // The extension is upper case on purpose; the expected register call shows the file name
  // unchanged but the label as "mb".
  std::string scene = dir.file("shot.MB");

  // The scene must be on disk, because a resume of an owned row without it is refused, as the last
  // test shows.
  void SetUp() override { std::ofstream(scene) << "x"; }
  // `marked`: the queue's highest rowid is the row's mark, as a post writes it.
  void row(const std::string& sid, std::optional<std::int64_t> owner, std::int64_t attempts, std::int64_t created,
           bool marked = false) {
    // Direct SQL lets a test choose attempts and age freely. The CASE has no ELSE, so an unmarked
    // row gets a NULL mark, which differs from the 0 that a marked row gets while the queue is
    // empty.
    store.pool().acquire()->execute(
        "INSERT INTO plugin_submit_inflight (sid, scene_name, attempts, owner_user_id, created_at, queue_mark) "
        "VALUES (?,?,?,?,?,CASE WHEN ? THEN (SELECT COALESCE(MAX(rowid), 0) FROM render_submission_jobs) END)",
        sid, scene, attempts, owner, created, marked ? 1 : 0);
  }
  void copy(const std::string& id, const std::string& sid, const std::string& state,
            std::optional<std::int64_t> backend, std::optional<std::string> err = std::nullopt) {
    // The sid goes into package_job_id, which ties the copy to its row. The id serves as job id
    // and idempotency key, so it must differ for each copy.
    store.pool().acquire()->execute(
        "INSERT INTO render_submission_jobs (job_id,idempotency_key,dcc,space_prefix,payload_json,package_job_id,"
        "state,backend_job_id,last_error,owner_user_id) VALUES (?,?,'maya','','{}',?,?,?,?,7)",
        id, id, sid, state, backend, err);
  }
  // Drives as account 7, the owner that the copies carry and most rows are given, so ownership
  // does not get in the way of what a case is about.
  SubmitResult resume(const std::string& sid, bool manual, bool derived = false) {
    return drive_submission(scene, sid, std::nullopt, std::string("sub:7"), deps, std::nullopt,
                            DriveMode::resume(derived, manual ? ResumeCause::user : ResumeCause::startup));
  }
};

}  // namespace

// What the plug-in is told of a result: "ok", "kept" or "failed", the text
// and the code its words come from.
struct Told {
  std::string told, text;
  // Defaults to no code, so a plain success or a kept-for-later failure can be written with two
  // values.
  std::optional<std::string> code = std::nullopt;
  bool operator==(const Told&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and prints both sides of a failed comparison
// as words instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Told& t) {
  return os << t.told << " \"" << t.text << "\" " << t.code.value_or("(no code)");
}
Told told(const SubmitResult& r) {
  return {std::string(pmf::bridge::answer_state_text(r.state)), r.text, pmf::command::code_string(r.code)};
}

TEST_F(Driver, PostWritesTheRowRegistersAndSettles) {
  auto r =
      drive_submission(scene, "s1", std::nullopt, std::string("sub:7"), deps, std::nullopt, DriveMode::post(false));
  EXPECT_EQ(told(r), (Told{"ok", "render job 77 submitted"}));
  EXPECT_EQ(r.job_id, 77);
  // Registration comes before the result, and the vector comparison also proves that nothing else
  // was reported.
  EXPECT_EQ(reg.calls, (std::vector<std::string>{"register s1 shot.MB mb fresh 7", "submitted s1 77"}));
  // A settled submission leaves no in-flight row, so a later start finds nothing to resume.
  EXPECT_FALSE(store.inflight_get("s1"));
}

TEST_F(Driver, PostOfAnotherAccountsUnsettledRowIsRefusedUntouched) {
  // Owned by account 7, while the post below comes from account 8.
  row("s2", 7, 2, 5);
  auto r = drive_submission(scene, "s2", std::string("maya"), std::string("sub:8"), deps, std::nullopt,
                            DriveMode::post(false));
  EXPECT_EQ(told(r), (Told{"failed", kCouldNotConfirm, "render.unconfirmed"}));
  EXPECT_TRUE(reg.calls.empty());
  EXPECT_EQ(preparation.prepared, 0);
  // Still 2: a refused post does not count as an attempt.
  EXPECT_EQ(store.inflight_get("s2")->attempts, 2);
  // Signed out: the post runs, and a failure before the claim is answered by
  // the enqueue check (row kept).
  preparation.next = AttemptFailed{make_submit_answer(AnswerKind::transient_unsent, "profile: offline")};
  // Without the claim the failure is not taken as this post's own result, so the older row decides
  // the answer.
  preparation.claims = false;
  r = drive_submission(scene, "s2", std::nullopt, std::nullopt, deps, std::nullopt, DriveMode::post(false));
  EXPECT_EQ(told(r), (Told{"failed", kCouldNotConfirm, "render.unconfirmed"}));
  // The raw reason is stored on the row, while the plug-in is told only that the outcome could not
  // be confirmed.
  EXPECT_EQ(store.inflight_get("s2")->last_error, "profile: offline");
}

TEST_F(Driver, ResumeCaseTable) {
  using Copies = std::vector<std::tuple<std::string, std::optional<std::int64_t>, std::optional<std::string>>>;
  // `attempts` is the count stored before the drive, `age` is in seconds, and `prepared` says
  // whether the submission had to be packaged again rather than answered from the store.
  struct Case {
    const char* name;
    bool manual, derived;
    std::int64_t attempts, age;
    // State, render job id and last error of each queue copy, in the order they are inserted.
    Copies copies;
    bool has_row = true;
    Told result;
    bool prepared;
    // The row written as a post writes it (its queue mark), before the copies
    // or after them.
    bool marked = false, copies_first = false;
  };
  const std::string unreachable = "the render farm could not be reached — the app will try again at the next start";
  const std::string cannot_confirm =
      "the app cannot confirm whether this submission already became a render job (it carried no sidecar id) — check "
      "RENDER JOBS or the website before submitting it again";
  // The limits sit on their edges: 7 days are 604800 seconds, still driven, and one second more is
  // refused. Three stored attempts stop a start-up resume, yet a user's resume passes both limits.
  // For derived ids the mark decides: in an empty queue a marked row gets 0 and the copy after it
  // rowid 1, so the copy is its own; with the copy first, both are 1 and the copy is older.
  const std::vector<Case> cases = {
      {"copy with a job id is mirrored",
       false,
       false,
       1,
       0,
       {{"submitted", 123, std::nullopt}},
       true,
       {"ok", "render job 123 submitted (resumed)"},
       false},
      {"pending copy with owner-wait note",
       true,
       false,
       1,
       0,
       {{"failed_permanent", std::nullopt, std::nullopt}, {"pending", std::nullopt, std::string(kOwnerWaitNote)}},
       true,
       {"failed", unreachable},
       false},
      {"failed copy out of money",
       true,
       false,
       1,
       0,
       {{"failed_permanent", std::nullopt, std::string("out of money")}},
       true,
       {"failed", "out of money", "render.out-of-money"},
       false},
      {"farm's refusal keeps its reason",
       true,
       false,
       1,
       0,
       {{"failed_permanent", std::nullopt, std::string("HTTP 422: scene invalid")}},
       true,
       {"failed", "HTTP 422: scene invalid", "render.submit-failed"},
       false},
      {"derived sid with a copy of a row from before the mark",
       true,
       true,
       1,
       0,
       {{"submitted", 5, std::nullopt}},
       true,
       {"failed", cannot_confirm, "render.unconfirmed"},
       false},
      // The copy its own post queued is its own, a derived id or not.
      {"derived sid with the copy its post queued",
       true,
       true,
       1,
       0,
       {{"submitted", 5, std::nullopt}},
       true,
       {"ok", "render job 5 submitted (resumed)"},
       false,
       true},
      // A copy older than the post is another submission of the same path:
      // nothing of this one reached the queue, so it is sent.
      {"derived sid with only an older copy",
       true,
       true,
       1,
       0,
       {{"submitted", 5, std::nullopt}},
       true,
       {"ok", "render job 77 submitted"},
       true,
       true,
       true},
      {"exactly 7 days is still driven", false, false, 1, 604800, {}, true, {"ok", "render job 77 submitted"}, true},
      {"past 7 days",
       false,
       false,
       1,
       604801,
       {},
       true,
       {"failed",
        "this submission is more than 7 days old and was never sent to the render farm — submit it again from the "
        "plugin",
        "render.too-old"},
       false},
      {"fourth attempt at start-up",
       false,
       false,
       3,
       0,
       {},
       true,
       {"failed", "this submission was interrupted 3 times and will not be retried — submit it again from the plugin",
        "render.interrupted"},
       false},
      {"Resume button does not refuse", true, false, 3, 999999, {}, true, {"ok", "render job 77 submitted"}, true},
      {"row gone", false, false, 1, 0, {}, false, {"ok", "already answered"}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so each needs its own sid; the copies of "r1" become "r1c0" and
    // "r1c1".
    const std::string sid = "r" + std::to_string(n++);
    const auto copies = [&] {
      int k = 0;
      for (auto& [state, backend, err] : c.copies) copy(sid + "c" + std::to_string(k++), sid, state, backend, err);
    };
    // The mark is computed when the row is inserted, so this order alone makes a copy older or
    // newer than its post.
    if (c.copies_first) copies();
    if (c.has_row) row(sid, 7, c.attempts, now - c.age, c.marked);
    if (!c.copies_first) copies();
    // The preparation is shared by the whole loop, and a count left from an earlier case would
    // pass for a call in this one.
    preparation.prepared = 0;
    EXPECT_EQ(told(resume(sid, c.manual, c.derived)), c.result);
    EXPECT_EQ(preparation.prepared > 0, c.prepared);
  }
}

TEST_F(Driver, ResumeRefusesAGoneSceneAndAnUnstampedRow) {
  // Resumed while the scene still exists, so the refusal can only come from the missing owner.
  row("u", std::nullopt, 1, now);
  EXPECT_EQ(resume("u", true).text,
            "the app did not record which account made this submission, so it will not send it — submit it again from "
            "the plugin");
  EXPECT_TRUE(store.inflight_get("u"));  // an unowned row stays
  row("g", 7, 1, now);
  std::filesystem::remove(scene);
  EXPECT_EQ(resume("g", true).text,
            "the app closed before this submission finished and its packaged scene copy is gone — submit it again "
            "from the plugin");
  // Unlike the unowned row, this one is dropped, since without its scene there is nothing left to
  // send.
  EXPECT_FALSE(store.inflight_get("g"));
  // Covers both resumes: each refusal comes before any preparation.
  EXPECT_EQ(preparation.prepared, 0);
}
