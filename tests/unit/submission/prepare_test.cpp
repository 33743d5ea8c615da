// Preparation on a real store: the scene-path refusal, the sidecar and
// account steps, the claim's read-back table by road, the queue copies of a
// post, and the route's failure carrying the render driver's note.
#include "submission/prepare.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../state/db_test_util.hpp"
#include "command/cmd_error.hpp"
#include "state/pool.hpp"

using namespace pmf::submission;
using pmf::testing::TempDir;

namespace {

// The farm's answers and the route as each case scripts them.
struct ScriptedSteps : PrepareSteps {
  // Agrees with the fixture's key by default; a test changes it to play an account switch during
  // preparation.
  std::optional<std::string> current = "sub:7";
  pmf::api::Profile profile;
  bool profile_fails = false;
  // These show how far an attempt got: no profile read after an early refusal, no route after an
  // account failure.
  int profile_reads = 0, routes = 0;
  // Job 99 can only come from the route, so a test can tell it from a job number read out of the
  // queue.
  std::function<AttemptOutcome(const RouteInputs&)> route_as = [](const RouteInputs&) -> AttemptOutcome {
    return AttemptDone{99, "render job 99 submitted"};
  };
  std::optional<RouteInputs> last;
  pmf::api::Profile fetch_profile(const std::string&) override {
    ++profile_reads;
    if (profile_fails) throw std::runtime_error("farm down");
    return profile;
  }
  std::optional<std::string> current_account_key() override { return current; }
  AttemptOutcome route(const RouteInputs& in) override {
    // Counted and kept before the scripted route runs, so a route that throws is recorded too.
    ++routes;
    last = in;
    return route_as(in);
  }
};

struct Prep : ::testing::Test {
  TempDir dir;
  pmf::state::RenderJobStore store = pmf::state::RenderJobStore::open(dir.file("render.sqlite3"));
  std::string scene = dir.file("shot.mb");
  std::optional<std::string> key = "sub:7";
  ScriptedSteps steps;
  // Built from store and steps, so it must stay declared after both.
  PrepareDeps deps{store, steps};

  // User 7 here, the key "sub:7" and the current account agree, so a test that changes nothing
  // passes the account steps.
  void SetUp() override {
    std::ofstream(scene) << "x";
    steps.profile.user.id = 7;
    steps.profile.user.username = "alice";
    steps.profile.space_prefix = "u7/";
  }
  // Writes a sidecar beside the scene: "_files.json" gives shot_files.json.
  void side(const std::string& suffix, const std::string& text) { std::ofstream(dir.file("shot" + suffix)) << text; }
  // Written straight into the table, so a test can plant rows of other accounts; an absent uid or
  // prefix is stored as NULL, a row nobody has stamped yet.
  void inflight(const std::string& sid, std::optional<std::int64_t> uid, std::optional<std::string> prefix) {
    store.pool().acquire()->execute(
        "INSERT INTO plugin_submit_inflight (sid, scene_name, owner_user_id, owner_space_prefix) VALUES (?,?,?,?)", sid,
        scene, uid, prefix);
  }
  // The submission's sid goes into package_job_id, while id serves as both the job id and the
  // idempotency key, so it must differ for each copy.
  void copy(const std::string& id, const std::string& sid, const std::string& state,
            std::optional<std::int64_t> backend, std::optional<std::int64_t> owner = 7) {
    store.pool().acquire()->execute(
        "INSERT INTO render_submission_jobs (job_id,idempotency_key,dcc,space_prefix,payload_json,package_job_id,"
        "state,backend_job_id,owner_user_id) VALUES (?,?,'maya','u7/','{}',?,?,?,?)",
        id, id, sid, state, backend, owner);
  }
  AttemptOutcome run(const std::string& sid, DriveMode mode, bool row_not_ours = false, std::string path = "") {
    // The attempt reports its claim through this field, so it is reset first; otherwise a true
    // from an earlier run would pass for this one's.
    claimed = false;
    if (path.empty()) path = scene;
    return prepare_submission(PrepareArgs{path, std::nullopt, key, sid, claimed, mode, row_not_ours}, deps);
  }
  bool claimed = false;
};

// Gives a message to print for either outcome. A success becomes a filler answer, so its kind
// proves nothing; kind_of tells success from failure.
SubmitAnswer answer(const AttemptOutcome& o) {
  if (auto* f = std::get_if<AttemptFailed>(&o)) return f->answer;
  return {"done", std::nullopt, std::nullopt};
}

// None: the attempt went on to the route.
std::optional<AnswerKind> kind_of(const AttemptOutcome& o) {
  if (auto* f = std::get_if<AttemptFailed>(&o)) return f->answer.kind;
  return std::nullopt;
}

}  // namespace

TEST_F(Prep, RefusalsBeforeTheProfile) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    // Empty means the fixture's scene, which run fills in. The NUL case passes its length of 7,
    // since a plain literal would end after "/a".
    std::string path;
    AnswerKind kind;
    // Only the start is compared, because a parse error goes on with details that are not pinned
    // here.
    std::string message_start;
  } cases[] = {
      {"relative path", [] {}, "shot.mb", AnswerKind::permanent, kNotAbsoluteText},
      {"path with a NUL", [] {}, std::string("/a\0b.mb", 7), AnswerKind::permanent, kNotAbsoluteText},
      {"blocking report", [&] { side("_analyze.json", R"({"findings":[{"severity":"FATAL","detail":"no cam"}]})"); },
       "", AnswerKind::permanent, "scene has blocking errors: no cam"},
      {"broken manifest", [&] { side("_files.json", "{"); }, "", AnswerKind::permanent, "_files.json parse error: "},
      {"broken info", [&] { side("_scene_info.json", "[]"); }, "", AnswerKind::permanent,
       "render.scene-info-invalid: scene_info sidecar must be a JSON object, got an array"},
      {"stale set",
       [&] {
         // Both sidecars name the same submission, so only the times "1" and "2" set them apart.
         side("_scene_info.json", R"({"submission_id":"a","generated_at":"1"})");
         side("_analyze.json", R"({"submission_id":"a","generated_at":"2"})");
       },
       "", AnswerKind::permanent, "sidecar generated_at mismatch (stale set)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so the sidecars of the case before must go or they would still
    // lie beside the scene.
    for (auto s : {"_analyze.json", "_files.json", "_scene_info.json"})
      std::filesystem::remove(dir.file(std::string("shot") + s));
    c.setup();
    auto a = answer(run("s", DriveMode::post(false), false, c.path));
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.message.rfind(c.message_start, 0), 0u) << a.message;
    // The counter is not reset between cases, so zero here covers the earlier ones as well.
    EXPECT_EQ(steps.profile_reads, 0);
    EXPECT_FALSE(claimed);
  }
}

TEST_F(Prep, AccountSteps) {
  key.reset();
  auto a = answer(run("s", DriveMode::post(false)));
  EXPECT_EQ(a.kind, AnswerKind::transient_unsent);
  EXPECT_EQ(a.message, "profile: auth.no-token: not signed in — no auth token available; please sign in again");
  key = "sub:7";
  // The key still says account 7 while the current account is 8.
  steps.current = "sub:8";
  EXPECT_EQ(answer(run("s", DriveMode::post(false))).message,
            "the signed-in account changed while this submission was being prepared");
  steps.current = "sub:7";
  steps.profile.user.id = 8;  // the profile is another account's
  EXPECT_EQ(answer(run("s", DriveMode::post(false))).kind, AnswerKind::transient_unsent);
  // The profile still carries id 8, but the failed fetch is what gets reported, as there is no
  // profile to compare.
  steps.profile_fails = true;
  EXPECT_EQ(answer(run("s", DriveMode::post(false))).message, "profile: farm down");
  EXPECT_EQ(steps.routes, 0);
}

TEST_F(Prep, ClaimReadBackByRoad) {
  struct Case {
    const char* name;
    // The inner optional is the row's user: absent there means a row exists with a NULL owner,
    // which a post may claim and stamp.
    std::optional<std::optional<std::int64_t>> row_uid;  // absent: no row
    std::optional<std::string> row_prefix;
    DriveMode mode;
    std::optional<AnswerKind> kind;  // none: went on to the route
    bool claimed;
  } cases[] = {
      {"own row, post", std::optional<std::int64_t>(7), std::nullopt, DriveMode::post(true), std::nullopt, true},
      {"unstamped user, post", std::optional<std::int64_t>(), std::nullopt, DriveMode::post(true), std::nullopt, true},
      {"no row, post", std::nullopt, std::nullopt, DriveMode::post(true), std::nullopt, true},
      {"no row, resume", std::nullopt, std::nullopt, DriveMode::resume(false, ResumeCause::user),
       AnswerKind::settled_elsewhere, false},
      {"other user, post", std::optional<std::int64_t>(8), std::nullopt, DriveMode::post(true), AnswerKind::cannot_tell,
       false},
      {"other user, resume", std::optional<std::int64_t>(8), std::nullopt,
       DriveMode::resume(false, ResumeCause::startup), AnswerKind::other_account, false},
      {"other prefix, resume", std::optional<std::int64_t>(), "u9/", DriveMode::resume(false, ResumeCause::startup),
       AnswerKind::other_account, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A sid of its own for each case, so that no case meets a row left by another.
    const std::string sid = "c" + std::to_string(i++);
    if (c.row_uid) inflight(sid, *c.row_uid, c.row_prefix);
    auto o = run(sid, c.mode);
    auto a = answer(o);
    EXPECT_EQ(kind_of(o), c.kind) << a.message;
    EXPECT_EQ(claimed, c.claimed);
    if (c.kind == AnswerKind::other_account || c.kind == AnswerKind::cannot_tell) {
      EXPECT_EQ(a.message, kOwnerWaitNote);
    }
    // A claim stamps the row: one planted without user or prefix reads back as user 7 with "u7/".
    // The case without a planted row is not checked here.
    if (c.row_uid && c.claimed) {
      EXPECT_EQ(store.inflight_get(sid)->owner, (InflightOwner{7, "u7/"}));
    }
  }
}

TEST_F(Prep, QueueCopiesOfAPost) {
  // A submitted copy with a job number is the answer itself: the post ends with job 55 and does
  // not reach the route.
  copy("j1", "q1", "submitted", 55);
  auto o = run("q1", DriveMode::post(false));
  EXPECT_EQ(o, AttemptOutcome(AttemptDone{55, "render job 55 submitted"}));
  // A pending copy may still get its job, so the answer is transient; the submitted copy without a
  // job number below is permanent.
  copy("j2", "q2", "pending", std::nullopt);
  EXPECT_EQ(answer(run("q2", DriveMode::post(false))).kind, AnswerKind::transient);
  copy("j3", "q3", "submitted", std::nullopt);
  EXPECT_EQ(answer(run("q3", DriveMode::post(false))).kind, AnswerKind::permanent);
  // A copy that failed for good does not block a new post, so this one goes on to the route and
  // gets job 99.
  copy("j4", "q4", "failed_permanent", std::nullopt);
  copy("j5", "q4", "submitted", 66, 8);  // another account's copy does not count
  EXPECT_EQ(run("q4", DriveMode::post(false)), AttemptOutcome(AttemptDone{99, "render job 99 submitted"}));
  // A derived sid never reads the queue.
  EXPECT_EQ(run("q1", DriveMode::post(true)), AttemptOutcome(AttemptDone{99, "render job 99 submitted"}));
  ASSERT_TRUE(steps.last);
  EXPECT_EQ(steps.last->extension, "mb");
  EXPECT_EQ(steps.last->project_prefix, "u7/");
  EXPECT_EQ(steps.last->user_name, "alice");
  // Only q4 and the second run of q1 got here; the first runs of q1, q2 and q3 were answered from
  // the queue.
  EXPECT_EQ(steps.routes, 2);
}

TEST_F(Prep, StageFailureCarriesTheDriversNote) {
  steps.route_as = [](const RouteInputs& in) -> AttemptOutcome {
    // The note is set before the throw, and the failure must still carry it as its detail, apart
    // from the message built from the error's code and text.
    in.note->with([](auto& n) { n = "job-key-1"; });
    throw pmf::command::CmdError(pmf::command::Code::uploads_quota_exceeded, "space full");
  };
  auto a = answer(run("n1", DriveMode::post(true)));
  EXPECT_EQ(a.kind, AnswerKind::permanent);
  EXPECT_EQ(a.message, "uploads.quota-exceeded: space full");
  EXPECT_EQ(a.detail, "job-key-1");
  steps.route_as = [](const RouteInputs&) -> AttemptOutcome {
    throw pmf::command::CmdError(pmf::command::Code::uploads_quota_exceeded, "x");
  };
  // This route leaves no note, and the one from n1 must not leak into another attempt.
  EXPECT_EQ(answer(run("n2", DriveMode::post(true))).detail, std::nullopt);
}
