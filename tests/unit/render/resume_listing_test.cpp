// The resume sweep of pending rows and the queue listing of the account,
// and the credits.
#include <map>

#include "render/cmd.hpp"
#include "render/resume.hpp"
#include "render_fixture.hpp"

namespace pmf::test {
namespace {

class RenderResume : public RenderTest {
 protected:
  // Each sweep gets a new driver with no owner or pin, so the account must be worked out by the
  // sweep itself. The result counts the rows sent with success, not the rows looked at.
  std::uint64_t sweep() {
    return render::pending_render_resume(render::new_render_driver(*ctx->api, ctx->render_store));
  }
  // Counts requests to the API as a whole, not just creates, so a profile read would show up too.
  static std::size_t farm_requests() { return requests_under("/api/v2/").size(); }
  LogLines logs;
};

// Walks the sweep's checks in order, each stage getting one step further: empty queue, nobody
// signed in, profile not readable, profile of another account.
TEST_F(RenderResume, EarlyEndsSendNothing) {
  // Empty queue: no account consulted, no line.
  EXPECT_EQ(sweep(), 0u);
  EXPECT_EQ(farm_requests(), 0u);
  EXPECT_TRUE(logs.with("resume:").empty());

  for (const char* k : {"p1", "p2", "p3"}) seed(pending_render_row(k, kDemoId, kDemoPrefix));
  // Taken once and compared at the end, so a note, a try or a state written by any of the three
  // sweeps below would show.
  auto before = all_rows();
  EXPECT_EQ(sweep(), 0u);
  EXPECT_EQ(logs.with("resume: signed out — pending render submissions wait rows=3").size(), 1u);

  sign_in(*ctx);
  // A count of 1 fails a single profile read, so the next sweep gets its profile and reaches the
  // comparison of account ids.
  farm().add_fault({{"path", "/auth/profile"}, {"status", 503}, {"json", {{"message", "down"}}}, {"count", 1}});
  EXPECT_EQ(sweep(), 0u);
  auto no_profile = logs.with("resume: no profile — pending render submissions wait");
  ASSERT_EQ(no_profile.size(), 1u);
  EXPECT_NE(no_profile[0].find("rows=3"), std::string::npos);

  // The profile names another account than the token's subject.
  farm().control_ok("PATCH", "/accounts/1001", {{"profile_id", 999}});
  EXPECT_EQ(sweep(), 0u);
  EXPECT_EQ(logs.with("resume: the signed-in account changed during the profile read — nothing sent rows=3").size(),
            1u);
  EXPECT_EQ(all_rows(), before) << "nothing sent, no note written";
  EXPECT_EQ(creates(), 0u);
}

// The owner id decides when there is one, and the prefix counts only for a row without an owner.
TEST_F(RenderResume, OwnershipDecidesWhatIsSentAndNoted) {
  sign_in(*ctx);
  struct Row {
    const char* key;
    std::optional<std::int64_t> owner;
    const char* prefix;
    bool sent;
  };
  // The first row is sent although its prefix is foreign, as its owner id matches. The second has
  // no owner and is claimed by its prefix; the third has neither. The last looks like the
  // account's own until its owner column is damaged below.
  const std::vector<Row> rows = {
      {"own-id-other-prefix", kDemoId, "elsewhere/", true}, {"no-owner-own-prefix", std::nullopt, kDemoPrefix, true},
      {"no-owner-no-prefix", std::nullopt, "", false},      {"other-account", 1002, "u1002/", false},
      {"owner-unreadable", kDemoId, kDemoPrefix, false},
  };
  for (const auto& r : rows) seed(pending_render_row(r.key, r.owner, r.prefix));
  // A damaged owner column decodes as an owner no account has.
  ctx->render_store.pool().with([](state::Connection& c) {
    // Written with raw SQL because the row type holds the owner as an optional integer and could
    // not carry this text; SQLite keeps it as text.
    c.execute("UPDATE render_submission_jobs SET owner_user_id = 'not a number' WHERE job_id = 'owner-unreadable'");
  });
  EXPECT_EQ(sweep(), 2u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    auto now = row(r.key);
    EXPECT_EQ(now.state, r.sent ? state::RenderJobState::submitted : state::RenderJobState::pending);
    // The count stays 0 in both groups: a send that succeeds at once adds nothing, and a row held
    // back has not been tried.
    EXPECT_EQ(now.attempts, 0);
    // Rows held back carry the wait note in last_error, the same field that failures use, so the
    // listing has to tell the two apart.
    EXPECT_EQ(now.last_error, r.sent ? std::nullopt : std::optional<std::string>(render::OWNER_WAIT_NOTE));
    if (!r.sent) {
      EXPECT_EQ(logs.with(std::string("belongs to another account — kept, not sent job_id=") + r.key).size(), 1u);
    }
  }
  EXPECT_EQ(creates(), 2u);
}

// Oldest first is insertion order: the keys sort the other way round.
TEST_F(RenderResume, OldestFirstAndAFailureDoesNotStopTheSweep) {
  sign_in(*ctx);
  seed(pending_render_row("zz-first", kDemoId, kDemoPrefix));
  state::RenderJobRow odd = pending_render_row("mm-second", kDemoId, kDemoPrefix);
  // The stored word for Blender is "blend", so this one is unknown and the row ends as
  // failed_permanent.
  odd.dcc = "blender";  // refused without a request
  seed(odd);
  seed(pending_render_row("aa-third", kDemoId, kDemoPrefix));
  // With a count of 1 the failure falls on the first create the farm receives. That is the one for
  // zz-first, and aa-third then gets through.
  farm().add_fault(
      {{"path_prefix", "/render/create/"}, {"status", 503}, {"json", {{"message", "busy"}}}, {"count", 1}});
  EXPECT_EQ(sweep(), 1u) << "only the third send succeeded";
  std::vector<std::string> order;
  // The key sent in each request's header shows the order on the wire, and that mm-second never
  // reached the farm.
  for (const auto& r : requests_under("/render/create/")) order.push_back(header_of(r, "Idempotency-Key"));
  EXPECT_EQ(order, (std::vector<std::string>{"zz-first", "aa-third"}));
  EXPECT_EQ(row("zz-first").last_error, "HTTP 503: busy");
  EXPECT_EQ(row("zz-first").last_error_code, "api.server-error");
  EXPECT_EQ(row("mm-second").state, state::RenderJobState::failed_permanent);
  EXPECT_EQ(row("aa-third").state, state::RenderJobState::submitted);
}

TEST_F(RenderResume, ResumeAllAnswersTheRowsItSent) {
  sign_in(*ctx);
  seed(pending_render_row("one", kDemoId, kDemoPrefix));
  EXPECT_EQ(render::render_resume_all(*ctx), 1u);
  // The first call moved the row out of pending, so the second finds nothing to send.
  EXPECT_EQ(render::render_resume_all(*ctx), 0u);
}

using RenderListing = RenderTest;

TEST_F(RenderListing, OneRowPerFarmJobNewestFirstNoteHidden) {
  sign_in(*ctx);
  // With a job id the row becomes submitted under that farm job; without one it stays pending as
  // the helper made it.
  auto put = [&](const std::string& key, std::optional<std::int64_t> owner, const std::string& prefix,
                 std::optional<std::int64_t> job, std::optional<std::string> error = std::nullopt) {
    state::RenderJobRow r = pending_render_row(key, owner, prefix);
    if (job) r.state = state::RenderJobState::submitted, r.backend_job_id = job;
    r.last_error = std::move(error);
    seed(r);
  };
  put("a-old-of-9", kDemoId, kDemoPrefix, 9);
  put("b-stamped-elsewhere", kDemoId, "elsewhere/", std::nullopt);
  put("c-no-owner-no-prefix", std::nullopt, "", std::nullopt);
  put("d-other-account", 1002, "u1002/", std::nullopt);
  put("e-note", std::nullopt, kDemoPrefix, std::nullopt, std::string(render::OWNER_WAIT_NOTE));
  // The wait note is recognised only as the whole text. With " (2)" added it counts as a failure,
  // and the listing gives a code for it.
  put("f-note-and-more", kDemoId, kDemoPrefix, std::nullopt, std::string(render::OWNER_WAIT_NOTE) + " (2)");
  put("g-new-of-9", kDemoId, kDemoPrefix, 9);
  util::OrderedJson listed = render::render_jobs(*ctx);
  std::vector<std::string> keys;
  for (const auto& v : listed) keys.push_back(v["job_id"]);
  // Newest first, by insertion. Both a-old-of-9 and g-new-of-9 belong to farm job 9 and the newer
  // stands for them; c has nothing that ties it to the account, and d belongs to 1002.
  EXPECT_EQ(keys, (std::vector<std::string>{"g-new-of-9", "f-note-and-more", "e-note", "b-stamped-elsewhere"}));
  // Comparing the dumped text pins the order of the members as well as their values, and that
  // scene_name is the last part of the scene path.
  EXPECT_EQ(listed[0].dump(), R"({"job_id":"g-new-of-9","dcc":"maya","scene_name":"robot_walk.mb",)"
                              R"("state":"submitted","backend_job_id":9,"last_error_code":null})");
  // Index 2 is e-note, whose last_error is exactly the wait note, so no error is listed for it.
  EXPECT_TRUE(listed[2]["last_error_code"].is_null());
  // Any other text is a failure's, worded by its code.
  EXPECT_EQ(listed[1]["last_error_code"], "render.submit-failed");

  account::auth_logout(*ctx);
  EXPECT_EQ(render::render_jobs(*ctx), util::OrderedJson::array()) << "signed out lists nothing";
}

// The farm's answer to a create reaches the page as the code of its word,
// never as the farm's text or status; rows an older build wrote with a
// text alone read as a failure to send (their one known text by its word).
TEST_F(RenderListing, AFailedSendListsItsCodeAndNoFarmText) {
  sign_in(*ctx);
  seed(pending_render_row("sent-now", kDemoId, kDemoPrefix));
  state::RenderJobRow older = pending_render_row("older-build", kDemoId, kDemoPrefix);
  // Seeded with a text but no last_error_code. Being failed_permanent it is not swept, so the
  // single create counted below belongs to sent-now.
  older.state = state::RenderJobState::failed_permanent;
  older.last_error = "HTTP 403: maintenance window";
  seed(older);
  state::RenderJobRow broke = pending_render_row("older-no-credits", kDemoId, kDemoPrefix);
  broke.state = state::RenderJobState::failed_permanent;
  broke.last_error = "out of money";
  seed(broke);
  farm().add_fault({{"path_prefix", "/render/create/"},
                    {"status", 503},
                    {"json", {{"message", "maintenance window"}}},
                    {"count", 1}});
  EXPECT_EQ(render::render_resume_all(*ctx), 0u);
  ASSERT_EQ(creates(), 1u);
  EXPECT_EQ(row("sent-now").last_error, "HTTP 503: maintenance window") << "the text stays for the log";
  EXPECT_EQ(row("sent-now").last_error_code, "api.server-error");

  util::OrderedJson listed = render::render_jobs(*ctx);
  std::map<std::string, util::OrderedJson> code;
  // Collected by key, so the checks below do not depend on the listing's order.
  for (const auto& v : listed) code[v["job_id"]] = v["last_error_code"];
  EXPECT_EQ(code["sent-now"], "api.server-error");
  EXPECT_EQ(code["older-build"], "render.submit-failed");
  EXPECT_EQ(code["older-no-credits"], "render.out-of-money");
  const std::string payload = listed.dump();
  // The whole payload is searched, so the farm's words may not slip out through another member
  // either. The code "render.out-of-money" is spelled with hyphens and does not match the stored
  // text with spaces.
  for (const char* raw : {"HTTP", "403", "503", "maintenance", "out of money"})
    EXPECT_EQ(payload.find(raw), std::string::npos) << raw << " in " << payload;
}

// A job made after failed tries shows none of their words: the success
// clears the stored error, and a made row an older build kept with one
// lists none.
TEST_F(RenderListing, AJobMadeAfterFailedTriesListsNoError) {
  sign_in(*ctx);
  seed(pending_render_row("made-late", kDemoId, kDemoPrefix));
  state::RenderJobRow older = pending_render_row("older-made", kDemoId, kDemoPrefix);
  older.state = state::RenderJobState::submitted;
  older.backend_job_id = 77;
  // This row is already submitted, so no sweep touches its stored error; the null expected at the
  // end has to come from the listing.
  older.last_error = "HTTP 503: busy";
  older.last_error_code = "api.server-error";
  seed(older);
  // With a count of 2 the first two sweeps fail and the third succeeds. The row must therefore
  // stay pending after each 503, or there would be nothing left for the third to send.
  farm().add_fault(
      {{"path_prefix", "/render/create/"}, {"status", 503}, {"json", {{"message", "busy"}}}, {"count", 2}});
  EXPECT_EQ(render::render_resume_all(*ctx), 0u);
  EXPECT_EQ(render::render_resume_all(*ctx), 0u);
  EXPECT_EQ(row("made-late").last_error_code, "api.server-error");
  EXPECT_EQ(render::render_resume_all(*ctx), 1u);
  EXPECT_EQ(row("made-late").state, state::RenderJobState::submitted);
  EXPECT_EQ(row("made-late").last_error, std::nullopt);
  EXPECT_EQ(row("made-late").last_error_code, std::nullopt);
  const util::OrderedJson listed = render::render_jobs(*ctx);
  // Both rows must be there, as the loop below would pass on an empty list.
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& v : listed) EXPECT_TRUE(v["last_error_code"].is_null()) << v.dump();
}

TEST_F(RenderListing, LimitComesBeforeTheMerge) {
  sign_in(*ctx);
  // Stored first and so the oldest: these ten fall outside the 50 newest rows and must not be
  // listed.
  for (int i = 0; i < 10; ++i) seed(pending_render_row("old-" + std::to_string(i), kDemoId, kDemoPrefix));
  // Of the 50 newest rows, 30 share one farm job.
  for (int i = 0; i < 50; ++i) {
    state::RenderJobRow r = pending_render_row("new-" + std::to_string(i), kDemoId, kDemoPrefix);
    // Remainders 0, 1 and 2 pass, three in each five, so 30 rows share job 70 and 20 stay pending
    // with no farm job.
    if (i % 5 < 3) r.state = state::RenderJobState::submitted, r.backend_job_id = 70;
    seed(r);
  }
  // The 50 newest rows merge to 20 pending plus 1 for job 70, which is 21. Merging before the
  // limit would leave 31 entries, let the ten old rows in, and give 31.
  EXPECT_EQ(render::render_jobs(*ctx).size(), 21u);
}

TEST_F(RenderListing, CreditsAreANumber) {
  sign_in(*ctx);
  farm().control_ok("PATCH", "/accounts/1001", {{"credits", 12.5}});
  EXPECT_EQ(util::Json(render::credits_check(*ctx)).dump(), "12.5");
  // The farm answers with the integer 40, and the dump reads 40.0 because the result is a
  // floating-point number whatever form the farm used.
  farm().add_fault({{"path", "/user/credits"}, {"status", 200}, {"json", {{"data", {{"credits", 40}}}}}, {"count", 1}});
  EXPECT_EQ(util::Json(render::credits_check(*ctx)).dump(), "40.0");
  // A raw body with status 200 shows that a good status is not enough: text that is not JSON must
  // end as an error, not as a balance of zero.
  farm().add_fault({{"path", "/user/credits"}, {"status", 200}, {"body", "<html>"}, {"count", 1}});
  auto e = error_of([&] { render::credits_check(*ctx); });
  EXPECT_EQ(e.code, pmf::command::Code::internal);
  EXPECT_EQ(e.message.rfind("credits: non-JSON response", 0), 0u) << e.message;
}

}  // namespace
}  // namespace pmf::test
