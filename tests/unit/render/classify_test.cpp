// One farm answer per row, driven by emulator controls and faults: what
// the row, the result, the in-process key state and the farm end up with.
#include "render/cmd.hpp"
#include "render/driver.hpp"
#include "render/resume.hpp"
#include "render_fixture.hpp"

namespace pmf::test {
namespace {

// Drives render submissions against an emulated farm and checks how its answers are classified. A
// table row arranges the farm, sends one request under a key the test chose, and then compares
// four things that must agree: the stored row, the returned job id or failure, the in-process key
// sets and the number of creates the farm saw. The database outlives the table's loop while the
// farm is reset per row, so keys must differ from row to row. The later tests cover what one
// answer cannot show: an earlier refused copy, farm codes missing from the catalogue, and a job
// landed by another drive during the send.
enum class Membership { settled, unsettled, neither };

// Expected end state for one farm answer. A row expects either `job` or the pair `code` and
// `message`; the side that does not apply stays empty and is compared as empty, so a row expecting
// a job also proves that no failure was thrown.
struct Case {
  const char* name;
  std::function<void(const std::string& key)> arrange;  // before the send; the row's key
  state::RenderJobState state;
  // Counts drives that ended without a job, not requests: the 401 row sends two creates and still
  // expects 1, while a drive that gets its job id leaves 0.
  std::int64_t attempts;
  std::optional<std::string> last_error;
  // Can differ from `code`. For the 422 the row keeps render.scene-info-invalid, while the
  // caller's failure carries the general render.submit-failed.
  std::optional<std::string> stored_code;  // the page's word for last_error
  std::optional<std::int64_t> job;         // the result, when it is a job id
  std::string code, message;               // the failure otherwise
  Membership key;
  // Creates that reached the farm, the repeat after a token refresh included; 0 means the row was
  // refused before a request went out.
  std::size_t farm_creates;
  // Any value other than maya takes the second path in the loop, which seeds a row and submits it
  // instead of enqueueing a request.
  std::string dcc = "maya";
};

using RenderClassify = RenderTest;

TEST_F(RenderClassify, EveryFarmAnswerTable) {
  const std::string credit = "not enough credit to start this render";
  const std::string void_closed =
      "the render farm closed this copy of the submission without making a job — nothing was charged; submit it "
      "again from the plugin";
  // Makes the emulator answer creates with the given status and body. `more` can add fields such
  // as retry_after, but the three keys set here overwrite the same keys in it. No count is given,
  // and the 401 row needs that: the create and its repeat must both be refused.
  auto fault = [](int status, json body, json more = json::object()) {
    more["path_prefix"] = "/render/create/";
    more["status"] = status;
    more["json"] = std::move(body);
    farm().add_fault(more);
  };
  // Two outcomes repeat through the table. Where the farm gave a final answer, the key ends
  // settled and the row is submitted or failed_permanent; where a later drive may still get a job,
  // the row stays pending and the key unsettled.
  std::vector<Case> cases = {
      {"data.id 42",
       [](const std::string&) {
         answers({{"next_job_id", 42}});
       },
       state::RenderJobState::submitted, 0, std::nullopt, std::nullopt, 42, "", "", Membership::settled, 1},
      {"top-level id 42",
       [](const std::string&) {
         answers({{"shape", "id"}, {"next_job_id", 42}});
       },
       state::RenderJobState::submitted, 0, std::nullopt, std::nullopt, 42, "", "", Membership::settled, 1},
      {"id 42.0",
       [](const std::string&) {
         // A floating-point number is not taken as a job id, even when its value is whole. The
         // answer then counts as a 2xx without an id, and the row stays pending.
         answers({{"id_value", 42.0}});
       },
       state::RenderJobState::pending, 1, "2xx without a job id", "render.no-job-id", std::nullopt, "render.no-job-id",
       "backend returned 2xx without a job id", Membership::unsettled, 1},
      {"id 0",
       [](const std::string&) {
         // Zero is a well-formed integer but no job id, so it ends the same way as an answer with
         // no id at all.
         answers({{"id_value", 0}});
       },
       state::RenderJobState::pending, 1, "2xx without a job id", "render.no-job-id", std::nullopt, "render.no-job-id",
       "backend returned 2xx without a job id", Membership::unsettled, 1},
      {"no data, no id",
       [](const std::string&) {
         answers({{"shape", "none"}});
       },
       state::RenderJobState::pending, 1, "2xx without a job id", "render.no-job-id", std::nullopt, "render.no-job-id",
       "backend returned 2xx without a job id", Membership::unsettled, 1},
      // A refusal that names the farm's own key is worded by it.
      {"422 with the farm's key",
       [&](const std::string&) {
         fault(422, {{"error_code", "render.scene-info-invalid"}, {"message", "scene info unreadable"}});
       },
       state::RenderJobState::failed_permanent, 1, "HTTP 422: scene info unreadable", "render.scene-info-invalid",
       std::nullopt, "render.submit-failed", "HTTP 422: scene info unreadable", Membership::settled, 1},
      {"403",
       [&](const std::string&) {
         // With no error_code in the body, both the row and the failure fall back to
         // render.submit-failed, and the farm's message is kept behind the status.
         fault(403, {{"message", "scene refused"}});
       },
       state::RenderJobState::failed_permanent, 1, "HTTP 403: scene refused", "render.submit-failed", std::nullopt,
       "render.submit-failed", "HTTP 403: scene refused", Membership::settled, 1},
      // Any status whose message names credit is out of money, 5xx included.
      {"500 naming credit",
       [&](const std::string&) {
         // The wording beats the status: the 503 below stays pending, but this 500 closes the row
         // for good. The farm's sentence is dropped for fixed texts, "out of money" in the row and
         // "insufficient render credits" for the caller.
         fault(500, {{"message", "credit service down"}});
       },
       state::RenderJobState::failed_permanent, 1, "out of money", "render.out-of-money", std::nullopt,
       "render.out-of-money", "insufficient render credits", Membership::settled, 1},
      {"503",
       [&](const std::string&) {
         // A server error without the word credit says nothing final about the submission, so the
         // row stays pending and its key unsettled.
         fault(503, {{"message", "maintenance"}});
       },
       state::RenderJobState::pending, 1, "HTTP 503: maintenance", "api.server-error", std::nullopt,
       "render.submit-failed", "HTTP 503: maintenance", Membership::unsettled, 1},
      {"402 from an account without credits",
       [](const std::string&) {
         // No fault here: the account's balance is set to zero and the emulator's own credit check
         // refuses the create.
         farm().control_ok("PATCH", "/accounts/1001", {{"credits", 0}});
       },
       state::RenderJobState::failed_permanent, 1, "out of money", "render.out-of-money", std::nullopt,
       "render.out-of-money", "insufficient render credits", Membership::settled, 1},
      {"409 void, no copies", [](const std::string& key) { key_state_on_farm(key, "void"); },
       state::RenderJobState::failed_permanent, 1, void_closed, "render.submit-failed", std::nullopt,
       "render.submit-failed", void_closed, Membership::settled, 1},
      // A throttle made no job: the row waits for the next drive.
      {"429",
       [&](const std::string&) {
         fault(429, {{"message", "slow down"}}, {{"retry_after", 5}});
       },
       state::RenderJobState::pending, 1, "HTTP 429: slow down", "auth.throttled", std::nullopt, "render.submit-failed",
       "HTTP 429: slow down", Membership::unsettled, 1},
      {"401 again after the refresh",
       [&](const std::string&) {
         // The first create gets 401, the token is refreshed and the create is repeated, which
         // gets 401 again. That makes two creates but one attempt, and the row stays pending for a
         // later drive.
         fault(401, {{"message", "Unauthenticated."}});
       },
       state::RenderJobState::pending, 1, "HTTP 401: Unauthenticated.", "auth.expired", std::nullopt,
       "render.submit-failed", "HTTP 401: Unauthenticated.", Membership::unsettled, 2},
      {"no answer within the limit",
       [](const std::string&) {
         // The 4000 ms delay outlasts the 1 s create limit set in the loop, which is also where
         // the "1s" in the expected message comes from.
         answers({{"mode", "delay"}, {"delay_ms", 4000}});
       },
       state::RenderJobState::pending, 1,
       "the render farm did not answer within 1s — the app will send the same request again", "net.unreachable",
       std::nullopt, "render.submit-failed",
       "the render farm did not answer within 1s — the app will send the same request again", Membership::unsettled, 1},
      {"a token that names no endpoint", [](const std::string&) {}, state::RenderJobState::failed_permanent, 1,
       "unsupported dcc blender", "render.submit-failed", std::nullopt, "render.submit-failed",
       "unsupported dcc blender", Membership::settled, 0, "blender"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset must come before `arrange`, or it would wipe the fault or key state the row has
    // just set up.
    farm().reset();
    sign_in(*ctx);
    // Shortens the wait for a create so that the delayed answer runs into the limit after one
    // second.
    registries().limits.create = 1s;
    // The number makes the key unique within the table. The rows share one database, so a repeated
    // key would meet the row that an earlier case left behind.
    const std::string key = "classify-" + std::to_string(++n) + "-0000000000000000000000000000000000000";
    c.arrange(key);
    // One of these two is filled by the send: `job` when it returns, `failure` when it throws.
    std::optional<std::int64_t> job;
    std::optional<command::CmdError> failure;  // none: the request went
    if (c.dcc == "maya") {
      // Makes enqueue use the known key, so that the stored row, the key sets and the request
      // header can be looked up by it afterwards.
      registries().key_source = [key] { return key; };
      auto d = pinned_driver(*ctx);
      try {
        job = render::enqueue_render_job(d, maya_request());
      } catch (const command::CmdError& e) {
        failure = e;
      }
    } else {
      // Only a row written by another version can hold such a token.
      state::RenderJobRow r = pending_render_row(key, kDemoId, kDemoPrefix);
      r.dcc = c.dcc;
      seed(r);
      // This path does not go through enqueue, so the test puts the key into the armed set itself.
      // The drive must still end with the key settled, though no create was sent.
      registries().with_keys([&](state::SubmitKeyState& k) { k.armed.insert(key); });
      try {
        job = render::submit_render_job(pinned_driver(*ctx), pinned_client(), r, std::nullopt);
      } catch (const command::CmdError& e) {
        failure = e;
      }
    }
    // Read back from the store rather than from a local copy, so the checks below see what was
    // really saved.
    state::RenderJobRow r = row(key);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.attempts, c.attempts);
    EXPECT_EQ(r.last_error, c.last_error);
    EXPECT_EQ(r.last_error_code, c.stored_code);
    EXPECT_EQ(job, c.job);
    if (c.job) {
      EXPECT_EQ(r.backend_job_id, c.job);
    }
    EXPECT_EQ(failure ? pmf::command::code_string(failure->code) : "", c.code);
    EXPECT_EQ(failure ? failure->message : "", c.message);
    auto k = key_state();
    // This check and the next belong together: a settled key must also be absent from the
    // unsettled set, and the other way round.
    EXPECT_EQ(k.settled.count(key) == 1, c.key == Membership::settled);
    EXPECT_EQ(k.unsettled.count(key) == 1, c.key == Membership::unsettled);
    EXPECT_EQ(creates(), c.farm_creates);
    // A repeated create must carry the same key, or the farm could take it for a second
    // submission. With no creates the loop checks nothing.
    for (const auto& req : requests_under("/render/create/")) EXPECT_EQ(header_of(req, "Idempotency-Key"), key);
  }
}

// A 409 void with a refused earlier copy: the copy is asked about first
// (the farm voids the unknown key), then this row closes with the copy's
// reason.
TEST_F(RenderClassify, VoidKeyTakesTheRefusedCopysReason) {
  sign_in(*ctx);
  // The shared package id is what makes the two rows copies of each other. It has to be a UUID, as
  // the copy rules are skipped for other package ids.
  const std::string package = "8f14e45f-ceea-467a-9c4f-0d3b1e2a5c6d";
  state::RenderJobRow refused = pending_render_row("copy-refused", kDemoId, kDemoPrefix);
  refused.package_job_id = package;
  refused.state = state::RenderJobState::failed_permanent;
  refused.last_error = "HTTP 403: scene refused";
  // Differs on purpose from render.submit-failed, the code a plain void answer would store, so the
  // checks below can tell a code taken over from this copy from one made out of the 409.
  refused.last_error_code = "render.scene-info-invalid";
  refused.attempts = 1;
  seed(refused);
  state::RenderJobRow r = pending_render_row("this-row", kDemoId, kDemoPrefix);
  r.package_job_id = package;
  seed(r);
  // The create for this row will be answered with 409 void, which by itself would give the "closed
  // this copy" text.
  key_state_on_farm("this-row", "void");
  auto e = error_of([&] { render::submit_render_job(pinned_driver(*ctx), pinned_client(), r, std::nullopt); });
  EXPECT_EQ(e.code, pmf::command::Code::render_submit_failed);
  EXPECT_EQ(e.message, "HTTP 403: scene refused");
  EXPECT_EQ(row("this-row").state, state::RenderJobState::failed_permanent);
  EXPECT_EQ(row("this-row").last_error, "HTTP 403: scene refused");
  EXPECT_EQ(row("this-row").last_error_code, "render.scene-info-invalid");
  // The one question is about the refused copy, and the one create below is this row's own.
  EXPECT_EQ(resolves(), 1u);
  EXPECT_EQ(creates(), 1u);
}

// A refusal naming a key the catalogue does not list reads as the refusal it
// is, in the row, the failure and the listing: the farm's prose is kept as
// its reason, a key never; a row an older build stored with such a code
// lists the refusal too.
TEST_F(RenderClassify, AnUnlistedFarmKeyReadsAsTheRefusal) {
  // `params` is what the failure should carry beside its code: nothing when the message is merely
  // a key, the farm's sentence as reason when it is prose.
  struct Row {
    const char* name;
    json body;
    std::optional<json> params;
  };
  const Row rows[] = {
      {"key as message", {{"message", "render.brand-new-thing"}}, std::nullopt},
      {"key as code and message",
       {{"error_code", "render.brand-new-thing"}, {"message", "render.brand-new-thing"}},
       std::nullopt},
      {"key as code, prose as message",
       {{"error_code", "render.brand-new-thing"}, {"message", "scene too large"}},
       json{{"detail", "farm"}, {"reason", "scene too large"}}},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    farm().reset();
    sign_in(*ctx);
    const std::string key = "unlisted-" + std::to_string(++n) + "-000000000000000000000000000000000000";
    registries().key_source = [key] { return key; };
    farm().add_fault({{"path_prefix", "/render/create/"}, {"status", 400}, {"json", r.body}});
    auto d = pinned_driver(*ctx);
    auto e = error_of([&] { render::enqueue_render_job(d, maya_request()); });
    EXPECT_EQ(e.code, pmf::command::Code::render_submit_failed);
    EXPECT_EQ(e.params, r.params);
    EXPECT_EQ(row(key).state, state::RenderJobState::failed_permanent);
    EXPECT_EQ(row(key).last_error_code, "render.submit-failed");
  }
  // Seeded as already failed, so no drive touches it; it tests the listing alone, which has to
  // replace the stored code when it is read.
  state::RenderJobRow older = pending_render_row("older-unlisted", kDemoId, kDemoPrefix);
  older.state = state::RenderJobState::failed_permanent;
  older.last_error = "HTTP 400: render.brand-new-thing";
  older.last_error_code = "render.brand-new-thing";
  seed(older);
  // Searched as plain text, so the unlisted key would be found in whichever field it slipped
  // through.
  const std::string listed = render::render_jobs(*ctx).dump();
  EXPECT_EQ(listed.find("brand-new-thing"), std::string::npos) << listed;
  EXPECT_NE(listed.find("render.submit-failed"), std::string::npos) << listed;
}

// A send that fails while another drive lands the row: the final reload
// answers the job id.
TEST_F(RenderClassify, FinalReloadPrefersAJobLandedMeanwhile) {
  sign_in(*ctx);
  state::RenderJobRow r = pending_render_row("reload-row", kDemoId, kDemoPrefix);
  seed(r);
  // Taken alone, this 503 would leave the row pending and make the submit throw.
  farm().add_fault({{"path_prefix", "/render/create/"}, {"status", 503}, {"json", {{"message", "busy"}}}});
  auto d = pinned_driver(*ctx);
  // The hook runs once the farm has answered, before the drive returns. Marking the row submitted
  // at that point plays the part of the other drive.
  d.hook = [&](render::DriveStep step, const state::RenderJobRow&) {
    if (step == render::DriveStep::answered) ctx->render_store.mark_submitted("reload-row", 4242);
  };
  EXPECT_EQ(render::submit_render_job(d, pinned_client(), r, std::nullopt), 4242);
  // Once submitted, a row is never sent again.
  EXPECT_EQ(render::submit_render_job(d, pinned_client(), r, std::nullopt), 4242);
  // The second call was handed the same stale `r`, still marked pending, and sent nothing: the
  // stored row decides, not the argument.
  EXPECT_EQ(creates(), 1u);
}

}  // namespace
}  // namespace pmf::test
