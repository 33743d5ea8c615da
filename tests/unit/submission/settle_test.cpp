// Settling as its outcome table: each row's answer, registry mark, row fate,
// hand-back and clean-up; then the plan carried out on a real store.
#include "submission/settle.hpp"

#include <gtest/gtest.h>

#include "../state/db_test_util.hpp"
#include "command/code_text.hpp"
#include "state/pool.hpp"
#include "support/manual_clock.hpp"

using namespace pmf::submission;
using pmf::testing::TempDir;

namespace {

// The flag of post says whether the sid was derived, and a derived sid skips the pending check.
// The two resumes differ in their cause alone: in the table below, some failures at startup hand
// the attempt back, while the same failures from the button do not.
const DriveMode kPost = DriveMode::post(false);
const DriveMode kPostDerived = DriveMode::post(true);
const DriveMode kStart = DriveMode::resume(false, ResumeCause::startup);
const DriveMode kButton = DriveMode::resume(false, ResumeCause::user);

// Builds a failure whose text starts with a message key, so that a test can tell the full text
// from the stripped one. The optional key lands in detail and names the attempt's own queued copy.
// It decides what an inconclusive check means: with a key the answer is that the submission could
// not be confirmed, without one it is a plain failure.
AttemptOutcome failed(AnswerKind kind, std::optional<std::string> key = std::nullopt) {
  SubmitAnswer a = make_submit_answer(kind, "render.submit-failed: farm said no");
  a.code = pmf::command::Code::render_submit_failed;
  a.detail = std::move(key);
  return AttemptFailed{a};
}

// The two forms of the same failure. Failed answers show the full text, while marks and row notes
// mostly carry the short one; the cannot_tell and unowned_row rows keep the full text in both
// places.
constexpr const char* kFull = "render.submit-failed: farm said no";
constexpr const char* kShort = "farm said no";

// One outcome with its mode and the replies of the two copy checks, followed by the plan expected
// from them. The mark's code is held apart from answer_code because they can differ: a transient
// post that cannot be confirmed answers render.unconfirmed, but its retrying mark has no code.
struct Row {
  const char* name;
  AttemptOutcome outcome;
  DriveMode mode;
  Tri settled, pending;
  const char* told;  // what the plug-in hears: "ok", "kept" or "failed"
  std::string answer;
  std::optional<std::string> answer_code;  // why it failed or waits
  Mark mark;
  std::optional<std::string> code;
  // Also the expected row note when the row's fate is noted.
  std::string mark_text;
  RowFate row;
  // True when the plan gives the attempt back, so that it does not count against the row.
  bool unbump;
  bool unsent = false;  // the plug-in is told nothing reached the farm
};

// The wire's texts are literals: their data ends in a nul.
const char* told(const SubmitResult& r) { return pmf::bridge::answer_state_text(r.state).data(); }

}  // namespace

// A failed post becomes "kept" when a check finds a copy that still carries the job; a resume with
// the same failure answers "failed" whatever the checks say. Which check counts depends on the
// kind: a transient post is saved by a settled copy, a permanent one by a pending copy.
TEST(SettleTable, EveryRowOfTheOutcomeTable) {
  const auto N = Tri::no, Y = Tri::yes, C = Tri::cannot_tell;
  const std::optional<std::string> code = "render.submit-failed", busy = "api.busy", none,
                                   unconfirmed = "render.unconfirmed";
  // Two rows show what the key changes. A transient post whose settled check cannot tell, with key
  // "k", answers kCouldNotConfirm and leaves its row noted. Without the key it answers the plain
  // failure, deletes the row and sets never_sent, since no copy of it was queued. The attempt is
  // handed back in three rows, all at app-start: unowned row, other account and transient unsent.
  const std::vector<Row> rows = {
      {"done with job id", AttemptDone{123, "render job 123 submitted"}, kPost, N, N, "ok", "render job 123 submitted",
       none, Mark::submitted, none, "", RowFate::deleted, false},
      {"done packaged", AttemptDone{std::nullopt, "packaged 3 file(s)"}, kStart, N, N, "ok", "packaged 3 file(s)", none,
       Mark::packaged, none, "packaged 3 file(s)", RowFate::deleted, false},
      {"settled elsewhere", failed(AnswerKind::settled_elsewhere), kPost, Y, Y, "ok", kFull, none, Mark::none, none, "",
       RowFate::untouched, false},
      {"cannot tell", failed(AnswerKind::cannot_tell), kButton, N, N, "failed", kCouldNotConfirm, unconfirmed,
       Mark::retrying, none, kFull, RowFate::noted, false},
      {"unowned row post", failed(AnswerKind::unowned_row), kPost, N, N, "failed", kFull, code, Mark::failed, code,
       kFull, RowFate::noted, false},
      {"unowned row app-start", failed(AnswerKind::unowned_row), kStart, N, N, "failed", kFull, code, Mark::failed,
       code, kFull, RowFate::noted, true},
      {"other account button", failed(AnswerKind::other_account), kButton, Y, Y, "failed", kFull, code, Mark::retrying,
       none, kShort, RowFate::noted, false},
      {"other account app-start", failed(AnswerKind::other_account), kStart, N, N, "failed", kFull, code,
       Mark::retrying, none, kShort, RowFate::noted, true},
      {"other account post settled", failed(AnswerKind::other_account), kPost, Y, N, "kept", kRetryNotice, busy,
       Mark::retrying, busy, kShort, RowFate::untouched, false},
      {"other account post pending", failed(AnswerKind::other_account), kPost, N, Y, "kept", kRetryNotice, busy,
       Mark::retrying, busy, kShort, RowFate::untouched, false},
      {"other account post key set, cannot tell", failed(AnswerKind::other_account, "k"), kPost, C, N, "failed",
       kCouldNotConfirm, unconfirmed, Mark::retrying, none, kShort, RowFate::noted, false},
      {"other account post otherwise", failed(AnswerKind::other_account), kPost, C, N, "failed", kFull,
       "render.owner-changed", Mark::failed, "render.owner-changed", kShort, RowFate::deleted, false, true},
      {"transient post settled", failed(AnswerKind::transient), kPost, Y, N, "kept", kRetryNotice, busy, Mark::retrying,
       busy, kShort, RowFate::noted, false},
      {"transient unsent post pending", failed(AnswerKind::transient_unsent), kPost, N, Y, "kept", kRetryNotice, busy,
       Mark::retrying, busy, kShort, RowFate::noted, false},
      {"transient resume", failed(AnswerKind::transient), kStart, N, N, "failed", kFull, code, Mark::retrying, busy,
       kShort, RowFate::noted, false},
      {"transient unsent button", failed(AnswerKind::transient_unsent), kButton, N, N, "failed", kFull, code,
       Mark::retrying, busy, kShort, RowFate::noted, false},
      {"transient unsent app-start", failed(AnswerKind::transient_unsent), kStart, C, C, "failed", kFull, code,
       Mark::retrying, busy, kShort, RowFate::noted, true},
      {"permanent post sidecar pending", failed(AnswerKind::permanent), kPost, Y, Y, "kept", kRetryNotice, busy,
       Mark::retrying, busy, kShort, RowFate::noted, false},
      {"permanent resume", failed(AnswerKind::permanent), kButton, Y, Y, "failed", kFull, code, Mark::failed, code,
       kShort, RowFate::deleted, false},
      {"transient post key set, cannot tell", failed(AnswerKind::transient, "k"), kPost, C, N, "failed",
       kCouldNotConfirm, unconfirmed, Mark::retrying, none, kShort, RowFate::noted, false},
      {"permanent post key set, pending cannot tell", failed(AnswerKind::permanent, "k"), kPost, N, C, "failed",
       kCouldNotConfirm, unconfirmed, Mark::retrying, none, kShort, RowFate::noted, false},
      {"transient post key unset, cannot tell", failed(AnswerKind::transient), kPost, C, C, "failed", kFull, code,
       Mark::failed, code, kShort, RowFate::deleted, false, true},
      {"permanent post nothing", failed(AnswerKind::permanent, "k"), kPost, N, N, "failed", kFull, code, Mark::failed,
       code, kShort, RowFate::deleted, false},
      // A derived sid asks no pending check, so a pending copy does not save it.
      {"permanent post derived", failed(AnswerKind::permanent, "k"), kPostDerived, Y, Y, "failed", kFull, code,
       Mark::failed, code, kShort, RowFate::deleted, false},
      {"an unknown kind is permanent", failed(static_cast<AnswerKind>(9)), kStart, Y, Y, "failed", kFull, code,
       Mark::failed, code, kShort, RowFate::deleted, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Counted for each row, because a plan may ask a check once at most: a second call could give
    // a different reply halfway through the decision.
    int settled_calls = 0, pending_calls = 0;
    // The third check, whether a copy was sent, is left empty. The plan has to cope with that, and
    // the kept rows then expect kRetryNotice, the notice for a job that may have been sent.
    CopyChecks checks{[&] {
                        ++settled_calls;
                        return r.settled;
                      },
                      [&] {
                        ++pending_calls;
                        return r.pending;
                      },
                      {}};
    SettlePlan p = plan_settlement(r.outcome, r.mode, checks);
    EXPECT_STREQ(told(p.answer), r.told);
    EXPECT_EQ(p.answer.text, r.answer);
    EXPECT_EQ(p.answer.never_sent, r.unsent);
    // code_string maps an optional code to an optional text, so a row with no code compares as
    // nullopt and not as an empty string.
    EXPECT_EQ(pmf::command::code_string(p.answer.code), r.answer_code);
    // The job id has to reach the answer when there is one, and has to be absent in the other
    // rows, the packaged one included.
    EXPECT_EQ(p.answer.job_id, r.mark == Mark::submitted ? std::optional<std::int64_t>(123) : std::nullopt);
    EXPECT_EQ(p.mark, r.mark);
    EXPECT_EQ(pmf::command::code_string(p.code), r.code);
    // A submitted mark is recorded by its job id and takes no note, so its text is left open here.
    if (r.mark != Mark::submitted) {
      EXPECT_EQ(p.mark_text, r.mark_text);
    }
    EXPECT_EQ(p.row, r.row);
    // The note is compared only where it is written; on a deleted or untouched row it has no use.
    if (r.row == RowFate::noted) {
      EXPECT_EQ(p.row_note, r.mark_text);
    }
    EXPECT_EQ(p.unbump, r.unbump);
    // Scratch files go only once the farm has given a job id. A packaged job, though done, keeps
    // them, and so does each failure, even one settled elsewhere.
    EXPECT_EQ(p.clean_scratch, r.mark == Mark::submitted);
    // These are upper bounds, as many rows ask neither check. The exact counts are pinned in
    // ChecksRunOnlyWhereTheRoadAsks.
    EXPECT_LE(settled_calls, 1);
    EXPECT_LE(pending_calls, 1);
  }
}

// What a kept job waits for: the stage's own trouble, or for a create the
// farm did not take, what its armed copy last met.
TEST(SettleTable, AKeptJobSaysWhatItWaitsFor) {
  struct Case {
    const char* name;
    std::optional<pmf::command::Code> stage, copy, said;
  };
  // The stage code stands by itself for net_slow and render_upload_locked, even when the copy
  // reports another code. For render_submit_failed the copy decides: net_unreachable passes
  // through, while auth_throttled and an empty reply both become api_busy.
  const std::vector<Case> cases = {
      {"a farm that did not take the create, its copy throttled", pmf::command::Code::render_submit_failed,
       pmf::command::Code::auth_throttled, pmf::command::Code::api_busy},
      {"its copy unanswered", pmf::command::Code::render_submit_failed, pmf::command::Code::net_unreachable,
       pmf::command::Code::net_unreachable},
      {"a copy that tells nothing", pmf::command::Code::render_submit_failed, std::nullopt,
       pmf::command::Code::api_busy},
      {"a slow farm", pmf::command::Code::net_slow, pmf::command::Code::api_server_error, pmf::command::Code::net_slow},
      {"a lease of another upload", pmf::command::Code::render_upload_locked, std::nullopt,
       pmf::command::Code::render_upload_locked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubmitAnswer a = make_submit_answer(AnswerKind::transient, "t");
    a.code = c.stage;
    // The settled check replies yes, which is what keeps a transient post. The fourth check
    // supplies the code the copy last met.
    CopyChecks checks{[] { return Tri::yes; }, [] { return Tri::no; }, [] { return Tri::yes; }, [&] { return c.copy; }};
    SettlePlan p = plan_settlement(AttemptFailed{a}, kPost, checks);
    EXPECT_EQ(p.answer.state, pmf::bridge::AnswerState::kept);
    // The answer and the mark must give the same reason, so that the plug-in and the registry do
    // not disagree about what the job waits for.
    EXPECT_EQ(p.answer.code, c.said);
    EXPECT_EQ(p.code, c.said);
  }
}

// The params belong to the code and fill the placeholders in its text, so a failed mark has to
// carry them along unchanged.
TEST(SettleTable, AFailedMarkKeepsThePlaceholderValuesOfItsCode) {
  auto outcome = failed(AnswerKind::permanent);
  const pmf::util::Json params = {{"detail", "missing-files"}, {"count", 1}, {"files", "a.png"}};
  // failed() returns the AttemptFailed alternative, so this get cannot throw.
  std::get<AttemptFailed>(outcome).answer.params = params;
  // A permanent failure on a resume is marked failed whatever these reply.
  CopyChecks checks{[] { return Tri::no; }, [] { return Tri::no; }, [] { return Tri::no; }};
  SettlePlan p = plan_settlement(outcome, kButton, checks);
  ASSERT_EQ(p.mark, Mark::failed);
  EXPECT_EQ(p.params, params);
}

// The pending check replies yes in each case, which keeps the job for all the kinds listed. That
// leaves the sent check as the one thing that picks the notice: a clear no gives
// kKeptUnsentNotice, while yes and cannot_tell both give kRetryNotice, because a job that might
// have reached the farm must not be reported as unsent.
TEST(SettleTable, AKeptJobsNoticeSaysWhetherItWasSent) {
  struct Case {
    const char* name;
    AttemptOutcome outcome;
    Tri sent;
    const char* notice;
  };
  const std::vector<Case> cases = {
      {"sent, unconfirmed", failed(AnswerKind::transient), Tri::yes, kRetryNotice},
      {"not sent yet", failed(AnswerKind::transient_unsent), Tri::no, kKeptUnsentNotice},
      {"cannot tell says the weaker claim", failed(AnswerKind::permanent), Tri::cannot_tell, kRetryNotice},
      {"another account, not sent", failed(AnswerKind::other_account), Tri::no, kKeptUnsentNotice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CopyChecks checks{[] { return Tri::no; }, [] { return Tri::yes; }, [&] { return c.sent; }};
    SettlePlan p = plan_settlement(c.outcome, kPost, checks);
    EXPECT_EQ(p.answer.state, pmf::bridge::AnswerState::kept);
    EXPECT_EQ(p.answer.text, c.notice);
    EXPECT_EQ(p.mark, Mark::retrying);
  }
  // If the two notices were equal, the table above would pass without telling the cases apart.
  EXPECT_NE(std::string(kRetryNotice), kKeptUnsentNotice);
}

TEST(SettleTable, ChecksRunOnlyWhereTheRoadAsks) {
  // The counters run on across all three plans, so each expectation is a running total. The
  // permanent post leaves them at settled 0 and pending 1, the derived transient post moves them
  // to 1 and 1, and the derived post for another account must leave pending at 1.
  int settled = 0, pending = 0;
  CopyChecks checks{[&] {
                      ++settled;
                      return Tri::no;
                    },
                    [&] {
                      ++pending;
                      return Tri::no;
                    },
                    {}};
  plan_settlement(failed(AnswerKind::permanent), kPost, checks);  // permanent: no settled check
  EXPECT_EQ(settled, 0);
  EXPECT_EQ(pending, 1);
  plan_settlement(failed(AnswerKind::transient), kPostDerived, checks);  // derived: no pending check
  EXPECT_EQ(settled, 1);
  EXPECT_EQ(pending, 1);
  plan_settlement(failed(AnswerKind::other_account), kPostDerived, checks);
  EXPECT_EQ(pending, 1);
}

// Only the first key is removed, so "render.submit-failed: a: b" keeps "a: b". The prefix stays
// when it is a plain word such as "profile", when it contains a space or a capital, when it is
// empty, or when nothing would be left after it.
TEST(StripMessageKey, KeysAndNonKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"render.owner-changed: another account", "another account"},
      {"render.submit-failed: a: b", "a: b"},
      {"x-y: z", "z"},
      {"profile: offline", "profile: offline"},
      {"queue lookup: broken", "queue lookup: broken"},
      {"Render.x: y", "Render.x: y"},
      {"render.x: ", "render.x: "},
      {": text", ": text"},
      {"no key here", "no key here"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(strip_message_key(in), out) << in;
}

namespace {

// Writes each mark as one line of text in call order. A test compares the complete list, so a
// missing, repeated or misplaced mark fails as surely as a wrong one.
struct Recorder : SubmissionMarks {
  std::vector<std::string> calls;
  void mark_submission_submitted(const std::string& sid, std::int64_t id) override {
    calls.push_back("submitted " + sid + " " + std::to_string(id));
  }
  void mark_submission_packaged(const std::string& sid, const std::string& note, const PackageCount& p) override {
    calls.push_back("packaged " + sid + " " + note + " " + std::to_string(p.files) + " " + std::to_string(p.bytes));
  }
  // A missing code shows as "-" to keep the positions fixed, and params are appended only when
  // present, so a mark without them has no trailing text.
  void mark_submission_failed(const std::string& sid, std::optional<pmf::command::Code> code, const std::string& error,
                              const std::optional<pmf::util::Json>& params) override {
    calls.push_back("failed " + sid + " " + pmf::command::code_string(code).value_or("-") + " " + error +
                    (params ? " " + params->dump() : ""));
  }
  // The code comes last here, after the note, and is left out when empty. The params are dropped,
  // so a test that needs them has to look at the plan itself.
  void mark_submission_retrying(const std::string& sid, const std::string& note, std::optional<pmf::command::Code> code,
                                const std::optional<pmf::util::Json>&) override {
    calls.push_back("retrying " + sid + " " + note + (code ? " " + std::string(pmf::command::code_text(*code)) : ""));
  }
};

// Runs the settlement against a real SQLite store in a temporary directory. The order of the
// members matters: the directory is built before the store that opens a file in it and destroyed
// after it, and the context comes after the store, marks and list it works with.
struct SettleStore : ::testing::Test {
  TempDir dir;
  pmf::state::RenderJobStore store = pmf::state::RenderJobStore::open(dir.file("render.sqlite3"));
  Recorder marks;
  std::vector<std::string> cleaned;
  // The clean-up callback deletes nothing. It records the scratch root and the scene path joined
  // by "|", which lets a test see both whether it ran and with what. The clock is manual, so the
  // time does not depend on the machine.
  SettleContext ctx{store, marks, "/autopack",
                    [this](const std::string& a, const std::string& s) { cleaned.push_back(a + "|" + s); },
                    std::make_shared<pmf::test::ManualClock>(777)};

  // Adds the in-flight row that a settlement then notes, deletes or leaves. The count is set
  // directly, so a test can start at any number of attempts.
  void row(const std::string& sid, std::int64_t attempts) {
    store.pool().acquire()->execute(
        "INSERT INTO plugin_submit_inflight (sid, scene_name, attempts, owner_user_id) VALUES (?, '/s.mb', ?, 7)", sid,
        attempts);
  }
  // Adds a queued copy. The id serves as both job id and idempotency key, which lets a test make a
  // copy the attempt's own by passing the same text to failed(). The sid goes into package_job_id,
  // which ties the copy to its submission.
  void copy(const std::string& id, const std::string& sid, const std::string& state, std::int64_t attempts = 0) {
    store.pool().acquire()->execute(
        "INSERT INTO render_submission_jobs (job_id,idempotency_key,dcc,space_prefix,payload_json,package_job_id,"
        "state,owner_user_id,attempts) VALUES (?,?,'maya','','{}',?,?,7,?)",
        id, id, sid, state, attempts);
  }
};

}  // namespace

// The same permanent failure is settled three times, under three sids, with a different queued
// copy each time. What changes the result is whose copy it is and whether it has been tried.
TEST_F(SettleStore, PendingCopyOfASidecarPostKeepsTheRowWithTheShortNote) {
  row("s", 1);
  copy("older", "s", "pending");
  // The attempt's key is "mine" and the copy's is "older", so the copy counts as another one that
  // still carries the job, and the row survives.
  auto r = settle_submit_attempt(failed(AnswerKind::permanent, "mine"), ctx, "s", "/s.mb", kPost);
  // The older copy was never tried: the plug-in hears that nothing was sent.
  EXPECT_EQ(r.state, pmf::bridge::AnswerState::kept);
  EXPECT_EQ(r.text, kKeptUnsentNotice);
  EXPECT_EQ(store.inflight_get("s")->last_error, kShort);
  // Compared before the next settlement, which would add its own mark to the list.
  EXPECT_EQ(marks.calls, (std::vector<std::string>{"retrying s farm said no api.busy"}));
  // Once tried, it may have reached the farm unconfirmed.
  row("u", 1);
  // With attempts at 2 instead of 0 the sent check no longer replies no, so the notice changes
  // while the job is kept as before.
  copy("tried", "u", "pending", 2);
  r = settle_submit_attempt(failed(AnswerKind::permanent, "mine"), ctx, "u", "/s.mb", kPost);
  EXPECT_EQ(r.state, pmf::bridge::AnswerState::kept);
  EXPECT_EQ(r.text, kRetryNotice);
  // The attempt's own pending copy does not count.
  row("t", 1);
  // The copy now has the attempt's own key and is left out of the pending check. With no other
  // copy to carry the job, the permanent failure stands and the row is deleted.
  copy("mine", "t", "pending");
  r = settle_submit_attempt(failed(AnswerKind::permanent, "mine"), ctx, "t", "/s.mb", kPost);
  EXPECT_EQ(r, SubmitResult::failure(kFull, pmf::command::Code::render_submit_failed));
  EXPECT_FALSE(store.inflight_get("t"));
}

// Both outcomes delete their row, but only "a" has a job id, so the clean-up list holds a single
// entry. The package count of 2 files and 888 bytes must arrive in the packaged mark.
TEST_F(SettleStore, DoneDeletesAndCleansOnlyWithAJob) {
  row("a", 1);
  row("b", 1);
  EXPECT_EQ(settle_submit_attempt(AttemptDone{5, "render job 5 submitted"}, ctx, "a", "/s.mb", kPost).text,
            "render job 5 submitted");
  settle_submit_attempt(AttemptDone{std::nullopt, "packaged", PackageCount{2, 888}}, ctx, "b", "/s.mb", kPost);
  EXPECT_FALSE(store.inflight_get("a"));
  EXPECT_FALSE(store.inflight_get("b"));
  EXPECT_EQ(cleaned, (std::vector<std::string>{"/autopack|/s.mb"}));
  EXPECT_EQ(marks.calls, (std::vector<std::string>{"submitted a 5", "packaged b packaged 2 888"}));
}

// Row x starts at 3 and its first settlement, unsent at startup, takes it to 2. The button and the
// plain transient failure then hand nothing back, so it ends at 2. Row y gets the same startup
// failure at 1 and must stay there.
TEST_F(SettleStore, StartUpOfflineAttemptIsHandedBackButNotBelowOne) {
  row("x", 3);
  row("y", 1);
  settle_submit_attempt(failed(AnswerKind::transient_unsent), ctx, "x", "/s.mb", kStart);
  settle_submit_attempt(failed(AnswerKind::transient_unsent), ctx, "y", "/s.mb", kStart);
  settle_submit_attempt(failed(AnswerKind::transient_unsent), ctx, "x", "/s.mb", kButton);
  settle_submit_attempt(failed(AnswerKind::transient), ctx, "x", "/s.mb", kStart);
  EXPECT_EQ(store.inflight_get("x")->attempts, 2);
  EXPECT_EQ(store.inflight_get("y")->attempts, 1);
}

TEST_F(SettleStore, UnreadableQueueWithAKeyAnswersCouldNotConfirm) {
  row("q", 1);
  // Dropping the queue table makes the copy checks fail with a real database error, which has to
  // come out as "cannot tell" and not as "no copy". The in-flight table is intact, so the note can
  // still be written.
  store.pool().acquire()->execute("DROP TABLE render_submission_jobs");
  pmf::testing::LogCapture logs;
  // The key "k" says that a copy may have been queued. Reporting a plain failure and deleting the
  // row could then lose track of a job that still runs, so the row must outlive this call.
  auto r = settle_submit_attempt(failed(AnswerKind::transient, "k"), ctx, "q", "/s.mb", kPost);
  EXPECT_EQ(r, SubmitResult::failure(kCouldNotConfirm, pmf::command::Code::render_unconfirmed));
  EXPECT_EQ(store.inflight_get("q")->last_error, kShort);
  EXPECT_TRUE(logs.has("plugin submit: the queue cannot be read back after the enqueue — answering check, row kept"));
}
