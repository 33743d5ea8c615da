// The submission registry: seq, history, marks, the page form and its owner
// filter, and the transfer-history mirror through a real recorder.
#include <gtest/gtest.h>

#include "../transfers/transfers_test_util.hpp"
#include "submission/submission_registry.hpp"

using namespace pmf::submission;
using pmf::util::OrderedJson;

namespace {

// Checks the submission registry by the events it emits, its snapshot and page list, and the rows
// it sends to the transfer history. A Rig holds one registry, collects its events in emitted and
// answers the signed-in user from a field, so a test can sign out halfway by resetting user. Both
// callbacks capture this, so a Rig must not be copied or moved. Tests apply marks in the order of
// a submission's life and look at the last event or a snapshot. Those with a recorder must settle
// or wait before reading the database, since its rows are written later.
struct Rig {
  std::vector<OrderedJson> emitted;
  std::optional<std::int64_t> user = 42;
  SubmissionRegistry reg{[this](const OrderedJson& j) { emitted.push_back(j); }, [this] { return user; }};
};

// The flags come before rate and eta here, so most calls can leave those two out, but
// SubmissionProgress takes them last. The file counts are fixed at 1 of 2.
SubmissionProgress progress(std::uint64_t done, std::uint64_t total, bool finished = false, bool complete = false,
                            double rate = 5, double eta = -1) {
  return {done, total, 1, 2, rate, eta, finished, complete};
}

}  // namespace

TEST(SubmissionRegistry, SeqAdvancesOnUnknownIdsAndHistoryGrowsPerState) {
  Rig r;
  r.reg.register_submission("s1", "shot.ma", "ma", false, std::nullopt, false, std::nullopt);
  EXPECT_EQ(r.emitted.back()["seq"], 1);
  // An unknown id emits nothing but still uses up a number, which shows in the seq checked below.
  r.reg.mark_submission_failed("nobody", std::nullopt, "x", std::nullopt);
  EXPECT_EQ(r.emitted.size(), 1u);
  for (int i = 0; i < 10; ++i) r.reg.update_submission_progress("s1", progress(i, 10));
  // One registration, one mark on an unknown id and ten updates: 1 + 1 + 10 = 12.
  EXPECT_EQ(r.emitted.back()["seq"], 12);
  EXPECT_EQ(r.emitted.back()["bytesPerSec"], 5.0);
  // Finished and complete together move the row from uploading to creating.
  r.reg.update_submission_progress("s1", progress(10, 10, true, true));
  r.reg.mark_submission_retrying("s1", "n");
  r.reg.mark_submission_retrying("s1", "n");
  r.reg.mark_submission_submitted("s1", 9);
  auto snap = r.reg.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  using S = SubmissionState;
  // Ten progress updates leave a single uploading entry, while each retrying mark adds its own,
  // even twice in a row.
  EXPECT_EQ(snap[0].history,
            (std::vector<S>{S::received, S::uploading, S::creating, S::retrying, S::retrying, S::submitted}));
  // The last rate given was 5; a submission that has ended must not go on showing a speed.
  EXPECT_EQ(snap[0].bytes_per_sec, 0);
  EXPECT_EQ(snap[0].job_id, 9);
  // Follows a submitted mark with job 9, so the null job id below proves that the old number is
  // cleared.
  r.reg.mark_submission_packaged("s1", "packaged 3 file(s)", PackageCount{3, 888000});
  EXPECT_TRUE(r.emitted.back()["jobId"].is_null());
  // What was packaged is counted whole: nothing of it is still to come.
  for (const char* k : {"filesCompleted", "totalFiles"}) EXPECT_EQ(r.emitted.back()[k], 3) << k;
  for (const char* k : {"bytesCompleted", "totalBytes"}) EXPECT_EQ(r.emitted.back()[k], 888000) << k;
  // A second registration keeps the place, forgets the rest.
  r.reg.register_submission("s2", "b.mb", "mb", false, std::nullopt, false, std::nullopt);
  // The second submission stands between the two registrations, so a row moved to the end would no
  // longer be first in the snapshot.
  r.reg.register_submission("s1", "shot.ma", "ma", true, std::nullopt, false, std::nullopt);
  snap = r.reg.snapshot();
  EXPECT_EQ(snap[0].submission_id, "s1");
  EXPECT_EQ(snap[0].history, std::vector<SubmissionState>{SubmissionState::received});
  EXPECT_FALSE(snap[0].note);
  EXPECT_TRUE(snap[0].resumed);
}

// "Resumed" is news of a pause the artist lifted or of an earlier run's
// submission taken up; a pass that sends this run's kept one again is not.
TEST(SubmissionRegistry, ResumedOnlyAfterTheArtistsResumeOrATakeUp) {
  // Both post and again register the submission; only again passes the resumed flag as true.
  enum Step { post, again, pause, resume };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool resumed;
  } cases[] = {
      {"a post", {post}, false},
      {"a post sent again by the retry of kept ones", {post, again}, false},
      {"a post paused", {post, pause}, false},
      {"a post paused and resumed", {post, pause, resume}, true},
      {"resumed, then sent again", {post, pause, resume, again}, true},
      {"an earlier run's, taken up", {again}, true},
      {"an earlier run's, taken up and sent again", {again, again}, true},
  };
  for (const auto& c : cases) {
    Rig r;
    for (Step s : c.steps) {
      // The flag alone does not decide: a post followed by again stays not resumed, while again
      // for an unknown id is resumed. In the other branch, pause passes true and resume false.
      if (s == post || s == again)
        r.reg.register_submission("s1", "shot.ma", "ma", s == again, std::nullopt, false, std::nullopt);
      else
        r.reg.set_submission_paused("s1", s == pause);
    }
    EXPECT_EQ(r.emitted.back()["resumed"], c.resumed) << c.name;
    // The page list must agree with the last event. The row has no owner, so it is listed without
    // an account key.
    EXPECT_EQ(plugin_submissions(r.reg, std::nullopt)[0]["resumed"], c.resumed) << c.name;
  }
}

// A registry that runs for months stays its size: past the bound the
// oldest ended submissions go, one still in flight never does, and the
// rest keep their arrival order.
TEST(SubmissionRegistry, EndedSubmissionsPastTheBoundGoOldestFirst) {
  Rig r;
  auto add = [&](const std::string& sid) {
    r.reg.register_submission(sid, sid + ".ma", "ma", false, std::nullopt, false, std::nullopt);
  };
  // The two in flight arrive first, so a bound that went by age alone would drop them before
  // anything else.
  add("running");
  add("retrying");
  r.reg.mark_submission_retrying("retrying", "n");
  // Ten more than are kept, so exactly s0 to s9 must go.
  const std::size_t ended = kKeptEndedSubmissions + 10;
  for (std::size_t i = 0; i < ended; ++i) {
    const std::string sid = "s" + std::to_string(i);
    add(sid);
    // The remainder picks one of three endings in turn, so submitted, failed and packaged rows all
    // count towards the bound.
    if (i % 3 == 0) r.reg.mark_submission_submitted(sid, 7);
    if (i % 3 == 1) r.reg.mark_submission_failed(sid, std::nullopt, "x");
    if (i % 3 == 2) r.reg.mark_submission_packaged(sid, "n", PackageCount{1, 1});
  }
  add("last");
  auto snap = r.reg.snapshot();
  // The kept ended ones plus the three in flight: "running", "retrying" and "last".
  ASSERT_EQ(snap.size(), kKeptEndedSubmissions + 3);
  EXPECT_EQ(snap[0].submission_id, "running");
  EXPECT_EQ(snap[1].submission_id, "retrying");
  // The ten oldest ended ones went.
  EXPECT_EQ(snap[2].submission_id, "s10");
  EXPECT_EQ(snap[snap.size() - 2].submission_id, "s" + std::to_string(ended - 1));
  EXPECT_EQ(snap.back().submission_id, "last");
}

TEST(SubmissionRegistry, PercentRules) {
  struct Case {
    SubmissionProgress p;
    // Nothing of nothing is 0 until the upload is finished, then 100; 30 of 10 is capped at 100; 5
    // of 10 stays 50 even when finished, because the counts decide once there is a total.
    double percent;
    // Finished alone keeps the row uploading; it takes complete as well to reach creating.
    const char* state;
  } cases[] = {
      {progress(0, 0), 0, "uploading"},
      {progress(0, 0, true), 100, "uploading"},
      {progress(30, 10), 100, "uploading"},
      {progress(5, 10, true, false), 50, "uploading"},
      {progress(10, 10, true, true), 100, "creating"},
  };
  for (const auto& c : cases) {
    Rig r;
    r.reg.register_submission("s", "a.ma", "ma", false, std::nullopt, false, std::nullopt);
    r.reg.update_submission_progress("s", c.p);
    EXPECT_EQ(r.emitted.back()["percent"], c.percent);
    EXPECT_EQ(r.emitted.back()["state"], c.state);
    // Each case passes the helper's rate of 5, which a finished upload must show as 0.
    EXPECT_EQ(r.emitted.back()["bytesPerSec"], c.p.finished ? 0.0 : 5.0);
  }
}

TEST(SubmissionRegistry, JsonKeyOrderAndErrorCode) {
  Rig r;
  r.reg.register_submission("s", "a.ma", "ma", false, std::nullopt, false, std::nullopt);
  r.reg.mark_submission_failed("s", std::nullopt, "boom", std::nullopt);
  std::vector<std::string> keys;
  for (auto it = r.emitted.back().begin(); it != r.emitted.back().end(); ++it) keys.push_back(it.key());
  // No errorCode here, since the failure had no code: the key is left out, not sent as null,
  // unlike jobId and note.
  EXPECT_EQ(keys, (std::vector<std::string>{"submissionId", "sceneName", "dcc", "state", "percent", "filesCompleted",
                                            "totalFiles", "bytesCompleted", "totalBytes", "bytesPerSec", "jobId",
                                            "error", "note", "seq", "history", "resumed"}));
  r.reg.mark_submission_failed("s", pmf::command::Code::render_not_packaged, "boom", std::nullopt);
  std::string text = r.emitted.back().dump();
  // Searched in the dumped text because the position matters: the code must stand right between
  // error and note.
  EXPECT_NE(text.find(R"("error":"boom","errorCode":"render.not-packaged","note":null)"), std::string::npos) << text;
  // The code's values follow it, and go with the failure.
  r.reg.mark_submission_failed("s", pmf::command::Code::render_not_packaged, "boom",
                               pmf::util::Json{{"count", 1}, {"files", {"/a b.png"}}});
  text = r.emitted.back().dump();
  EXPECT_NE(text.find(R"("errorCode":"render.not-packaged","errorParams":{"count":1,"files":["/a b.png"]},"note")"),
            std::string::npos)
      << text;
  // A new state drops the values of the failure before it.
  r.reg.mark_submission_retrying("s", "kept");
  EXPECT_FALSE(r.emitted.back().contains("errorParams"));
}

TEST(SubmissionRegistry, AFailureCarriesTheParamsOfItsCodeUntilTheNextState) {
  Rig r;
  r.reg.register_submission("s", "a.ma", "ma", false, std::nullopt, false, std::nullopt);
  // The files are one string here and a list in the key order test; the registry passes on either
  // form as it got it.
  const pmf::util::Json params = {{"detail", "missing-files"}, {"count", 2}, {"files", "a.png, b.png"}};
  r.reg.mark_submission_failed("s", pmf::command::Code::render_not_packaged, "2 missing local file(s)", params);
  EXPECT_EQ(r.emitted.back()["errorParams"], params);
  r.reg.mark_submission_retrying("s", "later");
  EXPECT_FALSE(r.emitted.back().contains("errorParams"));
}

TEST(SubmissionRegistry, OwnerFilterOfEventsAndList) {
  Rig r;
  r.reg.register_submission("mine", "a.ma", "ma", false, std::nullopt, false, 42);
  // User 42 is signed in, so this registration is stored but not emitted, leaving two events out
  // of three.
  r.reg.register_submission("theirs", "b.ma", "ma", false, std::nullopt, false, 7);
  // A submission without an owner is shown to any account.
  r.reg.register_submission("nobody", "c.ma", "ma", false, std::nullopt, false, std::nullopt);
  ASSERT_EQ(r.emitted.size(), 2u);
  EXPECT_EQ(r.emitted[0]["submissionId"], "mine");
  EXPECT_EQ(r.emitted[1]["submissionId"], "nobody");
  // With nobody signed in, even the event of the row that user 42 owns is held back, so the count
  // stays at 2.
  r.user.reset();
  r.reg.mark_submission_submitted("mine", 1);
  EXPECT_EQ(r.emitted.size(), 2u);

  auto ids = [&](std::optional<std::string> key) {
    std::vector<std::string> out;
    for (const auto& j : plugin_submissions(r.reg, key)) out.push_back(j["submissionId"]);
    return out;
  };
  // The number after "sub:" is compared with the row's owner: "sub:42" lists the row of user 42
  // and the one without owner.
  EXPECT_EQ(ids("sub:42"), (std::vector<std::string>{"mine", "nobody"}));
  EXPECT_EQ(ids("sub:7"), (std::vector<std::string>{"theirs", "nobody"}));
  // A key of this form names no user id, so only the row without owner is left, as with no key at
  // all.
  EXPECT_EQ(ids("tok:abc"), std::vector<std::string>{"nobody"});
  EXPECT_EQ(ids(std::nullopt), std::vector<std::string>{"nobody"});
  // This list takes no account key and holds the rows of all owners.
  EXPECT_EQ(snapshot_submissions(r.reg).size(), 3u);
}

TEST(SubmissionRegistry, ResumeOwnersAreTakenOnce) {
  Rig r;
  // Nothing is a valid owner to store, so the answer has two levels: the outer says whether an
  // entry was there, the inner whether it named an owner.
  r.reg.put_resume_owner("s", std::nullopt);
  auto first = r.reg.take_resume_owner("s");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  // The first take removed the entry, so now the outer level is empty.
  EXPECT_FALSE(r.reg.take_resume_owner("s").has_value());
}

TEST(SubmissionRegistry, MirrorsIntoTheTransferHistory) {
  struct Case {
    HistoryOwner owner;
    bool start_flag;
    bool recorded;  // the history keeps only rows of the session's owner
  } cases[] = {
      {std::optional<std::string>("7"), true, true},
      {std::optional<std::string>(), false, false},
      {std::nullopt, false, true},  // not given: the recorder's own owner
  };
  for (const auto& c : cases) {
    // The recorder's session belongs to "7". An owner given as nobody does not match it, while an
    // owner not given falls back to it.
    pmf::test::RecorderRig rig(true, "7");
    Rig r;
    r.reg.attach_recorder(*rig.rec);
    r.reg.register_submission("s", "shot.ma", "ma", false, c.owner, c.start_flag, std::nullopt);
    // The eta of 30 is deliberately not what the counts give: the 5 bytes left at 5 per second
    // would take 1 second. The live row must carry the value it was handed.
    r.reg.update_submission_progress("s", progress(5, 10, false, false, 5, 30));
    // The recorder writes later, so without this the count could be read before the row is there.
    rig.settle();
    auto& pool = rig.pool();
    EXPECT_EQ(pmf::test::scalar(pool, "SELECT COUNT(*) FROM transfers WHERE kind='plugin'"), c.recorded ? 1 : 0);
    if (c.recorded) {
      // The row of an upload running tells its time left, as any upload's does.
      const auto live = rig.rec->live();
      ASSERT_EQ(live.size(), 1u);
      EXPECT_EQ(live.begin()->second.eta_seconds, 30);
    }
    r.reg.mark_submission_submitted("s", 77);
    rig.settle();
    // The submitted mark above still ran for the unrecorded case; there is just no row to look at.
    if (!c.recorded) continue;
    EXPECT_EQ(pmf::test::text_of(pool, "SELECT state FROM transfers WHERE engine_id='s'"), "submitted");
    EXPECT_EQ(pmf::test::text_of(pool, "SELECT label FROM transfers WHERE engine_id='s'"), "shot.ma");
    // After the finish, further marks send nothing: no second row appears.
    r.reg.mark_submission_failed("s", std::nullopt, "late", std::nullopt);
    rig.settle();
    // The late failure changes the registry's own row, but the history keeps the first ending.
    EXPECT_EQ(pmf::test::text_of(pool, "SELECT state FROM transfers WHERE engine_id='s'"), "submitted");
  }
}

TEST(SubmissionRegistry, AFailedRowOfTheHistoryKeepsItsReasonsCode) {
  struct Case {
    std::string sid;
    std::optional<pmf::command::Code> code;
    // With a code, the reason is the code's name and the error text is not used; without one, the
    // text itself becomes the reason.
    std::string error, reason;  // the history row's reason
  } cases[] = {
      {"coded", pmf::command::Code::render_not_packaged, "1 missing asset(s): /p/gone.tif", "render.not-packaged"},
      {"plain", std::nullopt, "the render farm could not be reached", "the render farm could not be reached"},
  };
  pmf::test::RecorderRig rig(true, "7");
  Rig r;
  r.reg.attach_recorder(*rig.rec);
  for (const auto& c : cases) {
    r.reg.register_submission(c.sid, "shot.blend", "blender", false, std::nullopt, false, std::nullopt);
    r.reg.mark_submission_failed(c.sid, c.code, c.error, std::nullopt);
  }
  // Both cases write to the same database, so the wait is for two failed rows, not one.
  ASSERT_TRUE(pmf::test::wait_for(
      [&] { return pmf::test::scalar(rig.pool(), "SELECT COUNT(*) FROM transfers WHERE state = 'failed'") == 2; }));
  for (const auto& c : cases) {
    const std::string row = " FROM transfers WHERE engine_id='" + c.sid + "'";
    EXPECT_EQ(pmf::test::text_of(rig.pool(), "SELECT state" + row), "failed");
    EXPECT_EQ(pmf::test::text_of(rig.pool(), "SELECT reason_code" + row), c.reason);
  }
}

// A cancel is a state of its own on the row and its history row; a history
// row written as a failure with the cancel's code reads as cancelled too.
// A history row a newer build wrote, with a code this one does not list, is
// worded as the generic failure: never a key the page has no words for.
TEST(SubmissionRegistry, AnUnlistedCodeOfAHistoryRowReadsAsTheGenericOne) {
  pmf::test::RecorderRig rig(true, "7");
  // Inserted by hand, because the registry can only write codes that this build knows. Owner '7'
  // matches the rig's session.
  rig.pool().with([](pmf::state::Connection& c) {
    c.execute(
        "INSERT INTO transfers (kind, engine_id, label, state, reason_code, started_at, finished_at, owner_id) "
        "VALUES ('plugin', 'newer', 'newer.ma', 'failed', 'render.from-a-newer-build', 1, 2, '7')");
  });
  // An empty registry, as after a restart, so the submission can only come from the history.
  Rig after;
  const auto earlier = earlier_submissions(*rig.rec, after.reg);
  ASSERT_EQ(earlier.size(), 1u);
  const auto page = submission_status_json(earlier.at(0));
  EXPECT_EQ(page.value("errorCode", ""), "internal") << page.dump();
}

TEST(SubmissionRegistry, ACancelledSubmissionIsCancelledAlsoFromAnOldHistoryRow) {
  pmf::test::RecorderRig rig(true, "7");
  {
    // The inner block ends this registry while the recorder lives on, so the second half sees only
    // what reached the database.
    Rig r;
    r.reg.attach_recorder(*rig.rec);
    r.reg.register_submission("new", "new.ma", "maya", false, std::nullopt, false, std::nullopt);
    // Marked through the failure call, yet the code alone turns the state into cancelled.
    r.reg.mark_submission_failed("new", pmf::command::Code::render_cancelled, "the submission was cancelled");
    EXPECT_EQ(r.reg.snapshot().at(0).state, SubmissionState::cancelled);
    EXPECT_EQ(r.emitted.back()["state"], "cancelled") << r.emitted.back().dump();
    // The row must be written before the registry goes, or the list read further down could miss
    // it.
    ASSERT_TRUE(pmf::test::wait_for([&] {
      return pmf::test::scalar(rig.pool(),
                               "SELECT COUNT(*) FROM transfers WHERE engine_id='new' AND "
                               "state='cancelled' AND reason_code='render.cancelled'") == 1;
    }));
  }
  // The older form: the state says failed and only the reason code tells of the cancel.
  rig.pool().with([](pmf::state::Connection& c) {
    c.execute(
        "INSERT INTO transfers (kind, engine_id, label, state, reason_code, started_at, finished_at, owner_id) "
        "VALUES ('plugin', 'old', 'old.ma', 'failed', 'render.cancelled', 1, 2, '7')");
  });
  Rig after;  // the next start: nothing in memory
  const auto earlier = earlier_submissions(*rig.rec, after.reg);
  // One row was stored as cancelled and one as failed; both must read the same below.
  ASSERT_EQ(earlier.size(), 2u);
  for (const auto& s : earlier) {
    SCOPED_TRACE(s.submission_id);
    EXPECT_EQ(s.state, SubmissionState::cancelled);
    EXPECT_EQ(s.error_code, pmf::command::Code::render_cancelled);
  }
}

// The pause of every transfer holds only the rows it holds up (on their way
// to the farm, not kept for it nor creating their job) and gives them back
// where they stood; a row's own pause outlives its lifting, and the pause
// of every transfer outlives the Resume of one row.
TEST(SubmissionRegistry, ThePauseOfEveryTransferHoldsTheRowsOnTheirWay) {
  using S = SubmissionState;
  Rig r;
  const auto state = [&](const std::string& sid) {
    for (const auto& s : r.reg.snapshot())
      if (s.submission_id == sid) return s.state;
    // No check expects failed, so a submission missing from the snapshot makes its check fail.
    return S::failed;
  };
  for (const char* sid : {"new", "sending", "own", "kept", "creating"})
    r.reg.register_submission(sid, std::string(sid) + ".ma", "ma", false, std::nullopt, false, std::nullopt);
  r.reg.update_submission_progress("sending", progress(1, 10));
  r.reg.update_submission_progress("own", progress(1, 10));
  r.reg.set_submission_paused("own", true);
  // Kept for the farm, so the hold passes it by and it stays retrying.
  r.reg.mark_submission_retrying("kept", "n", pmf::command::Code::api_busy);
  // All bytes are up and the job is being created, so there is no transfer left to hold.
  r.reg.update_submission_progress("creating", progress(10, 10, true, true));

  r.reg.set_all_held(true);
  // Registered while the hold is on, so it must start out paused instead of slipping past.
  r.reg.register_submission("later", "later.ma", "ma", false, std::nullopt, false, std::nullopt);
  const std::pair<const char*, S> held[] = {{"new", S::paused},    {"sending", S::paused},    {"own", S::paused},
                                            {"kept", S::retrying}, {"creating", S::creating}, {"later", S::paused}};
  for (const auto& [sid, s] : held) EXPECT_EQ(state(sid), s) << sid;
  EXPECT_TRUE(r.reg.is_paused("later"));
  // Lifts the row's own pause under the hold: it still shows paused now, but goes back to
  // uploading once the hold ends.
  r.reg.set_submission_paused("own", false);
  EXPECT_EQ(state("own"), S::paused) << "every transfer is still paused";
  // The opposite case: a pause of its own given under the hold, which must remain after the hold
  // is lifted.
  r.reg.set_submission_paused("sending", true);

  r.reg.set_all_held(false);
  // Each row returns to the state it had before: "new" to received, "own" to uploading. "kept" and
  // "creating" are left out, as the hold did not change them.
  const std::pair<const char*, S> back[] = {
      {"new", S::received}, {"sending", S::paused}, {"own", S::uploading}, {"later", S::received}};
  for (const auto& [sid, s] : back) EXPECT_EQ(state(sid), s) << sid;
}
