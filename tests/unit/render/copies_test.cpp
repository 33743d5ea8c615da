// Earlier copies of one submission: the questions to the farm, their notes,
// and the follow-up drive, on a clock the test moves.
#include "render/copies.hpp"

#include "render/driver.hpp"
#include "render_fixture.hpp"
#include "support/manual_clock.hpp"

namespace pmf::test {
namespace {

// Checks what happens when several rows share one package id, meaning they are copies of one
// submission. Before a row is sent, the farm is asked what became of the other copies, and their
// answers decide whether this row is sent, closed with a copy's job, or left pending for a
// follow-up drive. Follow-ups sleep on a manual clock, so a test first waits until the sleeper is
// there and then advances the time. Seeding order sets the age of the rows, and results are read
// from the rows, the log lines and the farm's request counts.
constexpr const char* kPackage = "0f8fad5b-d9cb-469f-a165-70867728950e";

class RenderCopies : public RenderTest {
 protected:
  // The base fixture comes first because it provides `ctx`. The manual clock is put in place
  // before anything is driven, so follow-ups wait on it and not on real time.
  void SetUp() override {
    RenderTest::SetUp();
    registries().use_clock(clock);
    sign_in(*ctx);
  }
  // Rows are seeded oldest first.
  state::RenderJobRow copy(const std::string& key, state::RenderJobState state = state::RenderJobState::pending) {
    state::RenderJobRow r = pending_render_row(key, kDemoId, kDemoPrefix);
    r.package_job_id = kPackage;
    r.state = state;
    // Saved as built, so the returned value can later be compared with the stored row to prove
    // that a drive wrote nothing.
    seed(r);
    return r;
  }
  std::int64_t drive(const state::RenderJobRow& r) {
    return render::submit_render_job(pinned_driver(*ctx), pinned_client(), r, std::nullopt);
  }
  // Keys of the copies the farm was asked about, in the order of the requests, repeats included.
  static std::vector<std::string> asked() {
    std::vector<std::string> keys;
    for (const auto& r : requests_under("/render/submissions/")) {
      std::string p = r["path"];
      // 13 is the length of "/submissions/", so a path ending in /submissions/copy-9/resolve
      // yields copy-9.
      auto from = p.find("/submissions/") + 13;
      keys.push_back(p.substr(from, p.rfind("/resolve") - from));
    }
    return keys;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  LogLines logs;
};

TEST_F(RenderCopies, NineVoidCopiesAskEightThenTheNinthLater) {
  auto oldest = copy("row-oldest");
  std::vector<std::string> newer;
  // The farm has never seen these keys, so asking about one voids it. Nine is one more than a
  // single drive asks about.
  for (int i = 1; i <= 9; ++i) newer.push_back(copy("copy-" + std::to_string(i)).job_id);

  auto e = error_of([&] { drive(oldest); });
  EXPECT_EQ(e.code, pmf::command::Code::render_submit_failed);
  EXPECT_EQ(e.message, render::kCouldNotConfirm);
  // Newest first: copy-9 down to copy-2.
  EXPECT_EQ(asked(),
            (std::vector<std::string>{"copy-9", "copy-8", "copy-7", "copy-6", "copy-5", "copy-4", "copy-3", "copy-2"}));
  EXPECT_EQ(row("row-oldest").attempts, 1);
  EXPECT_EQ(row("row-oldest").last_error, std::string(render::kCouldNotConfirm));
  EXPECT_EQ(logs.with("why=earlier copies are left to ask about").size(), 1u);
  EXPECT_TRUE(key_state().follow_ups.count("row-oldest"));
  // One copy is still unanswered, so sending now could make a second job.
  EXPECT_EQ(creates(), 0u);

  // The follow-up must already be asleep when the clock moves. Advanced too early, the clock would
  // count the 2 s before the sleep began and the follow-up would not wake.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(2s);
  ASSERT_TRUE(wait_until([&] { return !logs.with("follow-up drive done").empty(); }));
  EXPECT_EQ(logs.with("follow-up drive done")[0], "render submit: follow-up drive done job_id=row-oldest ok=true");
  // Holds the questions of both drives: eight from the first, and at index 8 the single one from
  // the follow-up.
  auto all = asked();
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all[8], "copy-1") << "only the ninth is asked again";
  EXPECT_EQ(row("row-oldest").state, state::RenderJobState::submitted);
  EXPECT_EQ(creates(), 1u);
  EXPECT_FALSE(key_state().follow_ups.count("row-oldest"));
}

TEST_F(RenderCopies, PendingCopyWaitsFromTheStartThenIsCleared) {
  auto r = copy("row-a");
  copy("copy-pending");
  key_state_on_farm("copy-pending", "pending");
  auto e = error_of([&] { drive(r); });
  EXPECT_EQ(e.message, render::kCouldNotConfirm);
  EXPECT_EQ(logs.with("why=an earlier copy's send may still be committing").size(), 1u);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // One second short of the 600 s limit, the row must still be waiting.
  clock->advance(599s);
  EXPECT_EQ(row("row-a").state, state::RenderJobState::pending);
  // Still pending at start plus 600 s: cleared, and this row goes.
  clock->advance(1s);
  ASSERT_TRUE(wait_until([&] { return row("row-a").state == state::RenderJobState::submitted; }));
  // Asked once by the first drive and once at the limit, with no questions in between.
  EXPECT_EQ(asked(), (std::vector<std::string>{"copy-pending", "copy-pending"}));
  EXPECT_EQ(creates(), 1u);
  EXPECT_EQ(header_of(requests_under("/render/create/")[0], "Idempotency-Key"), "row-a");
  // The follow-up then drives the other pending copy, which finds this one landed.
  ASSERT_TRUE(wait_until([&] { return row("copy-pending").state == state::RenderJobState::submitted; }));
  EXPECT_EQ(row("copy-pending").backend_job_id, row("row-a").backend_job_id);
  // The copy's row took over the job id of row-a, so both rows are closed by one create.
  EXPECT_EQ(creates(), 1u);
}

TEST_F(RenderCopies, CopyThatMadeTheJobClosesBothRows) {
  auto r = copy("row-b");
  copy("copy-made");
  key_state_on_farm("copy-made", "created", {{"job_id", 7}});
  // The farm reports job 7 for the copy's key, and the drive returns that id instead of sending
  // its own create.
  EXPECT_EQ(drive(r), 7);
  EXPECT_EQ(row("row-b").backend_job_id, 7);
  // The answer is written to the copy's row as well, so neither row is left pending to be sent
  // later.
  EXPECT_EQ(row("copy-made").backend_job_id, 7);
  EXPECT_EQ(row("copy-made").state, state::RenderJobState::submitted);
  EXPECT_EQ(creates(), 0u);
  EXPECT_EQ(logs.with("under an earlier copy's key").size(), 1u);
}

TEST_F(RenderCopies, ResolveRouteMissingAsksForSupport) {
  auto r = copy("row-c");
  copy("copy-x");
  farm().control_ok("POST", "/render/resolve-route", {{"missing", true}});
  auto e = error_of([&] { drive(r); });
  EXPECT_EQ(e.code, pmf::command::Code::render_submit_failed);
  EXPECT_EQ(e.message, render::kResolveRouteMissing);
  EXPECT_EQ(row("row-c").state, state::RenderJobState::pending);
  EXPECT_EQ(row("row-c").last_error, std::string(render::kResolveRouteMissing));
  EXPECT_EQ(row("row-c").attempts, 1);
  // Unlike an unconfirmed copy, a missing route leaves no follow-up behind; the row stays pending
  // with the support note.
  EXPECT_TRUE(key_state().follow_ups.empty());
  EXPECT_EQ(creates(), 0u);
}

TEST_F(RenderCopies, FailedQuestionNotesAndSignInRefusalsDoNot) {
  auto r = copy("row-q");
  copy("copy-q");
  // A count of 1 makes just the first question fail. A failed question is noted in the row and
  // counts as an attempt.
  farm().add_fault(
      {{"path_prefix", "/render/submissions/"}, {"status", 502}, {"json", {{"message", "gateway"}}}, {"count", 1}});
  auto e = error_of([&] { drive(r); });
  EXPECT_EQ(e.message, render::kCouldNotConfirm);
  EXPECT_EQ(logs.with("why=api.server-error: HTTP 502: gateway").size(), 1u);
  EXPECT_EQ(row("row-q").attempts, 1);
  // Another account signed in: the question is refused and nothing recorded.
  add_bob();
  sign_in(*ctx, "bob", "bob-password");
  // The client is pinned to the demo account while bob is signed in. The call is refused before it
  // reaches the farm, which is why the resolve count stays at 1.
  e = error_of([&] {
    render::submit_render_job(pinned_driver(*ctx), api::pin_client_to_account(*ctx->api, "sub:1001"), r, std::nullopt);
  });
  EXPECT_EQ(e.code, pmf::command::Code::render_owner_changed);
  EXPECT_EQ(row("row-q").attempts, 1);
  EXPECT_EQ(resolves(), 1u);
}

TEST_F(RenderCopies, EarlierCopyInFlightWaitsUnchanged) {
  copy("row-older");
  auto newer = copy("row-newer");
  auto e = error_of([&] { drive(newer); });
  EXPECT_EQ(e.code, pmf::command::Code::render_submit_failed);
  EXPECT_EQ(e.message, "an earlier copy of this submission is still being sent — this one waits for it");
  // The whole row is compared: waiting for an older copy adds no attempt and no error text.
  EXPECT_EQ(row("row-newer"), newer);
  EXPECT_EQ(resolves() + creates(), 0u);
}

TEST_F(RenderCopies, LandedCopyWithoutOwnerClosesThisRow) {
  // The row has no owner id and an empty prefix, yet its job still counts for the package, so job
  // 55 is returned without a question or a create.
  state::RenderJobRow landed = pending_render_row("copy-landed", std::nullopt, "");
  landed.package_job_id = kPackage;
  landed.state = state::RenderJobState::submitted;
  landed.backend_job_id = 55;
  seed(landed);
  auto r = copy("row-d");
  EXPECT_EQ(drive(r), 55);
  EXPECT_EQ(row("row-d").state, state::RenderJobState::submitted);
  EXPECT_EQ(logs.with("already landed under another key").size(), 1u);
  EXPECT_EQ(resolves() + creates(), 0u);
}

TEST_F(RenderCopies, PackageNotAUuidSkipsEveryCopyRule) {
  state::RenderJobRow older = pending_render_row("plain-older", kDemoId, kDemoPrefix);
  older.package_job_id = "pkg-not-a-uuid";
  seed(older);
  state::RenderJobRow r = pending_render_row("plain-newer", kDemoId, kDemoPrefix);
  r.package_job_id = "pkg-not-a-uuid";
  seed(r);
  EXPECT_GT(drive(r), 0);
  // With a UUID package the newer row would have waited for the older one, as in
  // EarlierCopyInFlightWaitsUnchanged. Here it is sent at once.
  EXPECT_EQ(resolves(), 0u);
}

TEST_F(RenderCopies, TwoDrivesLeaveOneFollowUp) {
  auto r = copy("row-e");
  copy("copy-wait");
  key_state_on_farm("copy-wait", "pending");
  // The failure is expected and dropped; what matters is that the second drive finds a follow-up
  // already planned for the key.
  error_of([&] { drive(r); });
  error_of([&] { drive(r); });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(600s);
  // Waits for both rows because the follow-up also drives the other copy after its own.
  ASSERT_TRUE(wait_until([&] {
    return row("row-e").state == state::RenderJobState::submitted &&
           row("copy-wait").state == state::RenderJobState::submitted;
  }));
  std::this_thread::sleep_for(200ms);  // room for a second follow-up, were there one
  EXPECT_EQ(logs.with("follow-up drive done").size(), 1u);
  EXPECT_EQ(creates(), 1u);
}

TEST_F(RenderCopies, FollowUpUnderAnotherAccountIsSkipped) {
  auto r = copy("row-f");
  copy("copy-wait");
  key_state_on_farm("copy-wait", "pending");
  error_of([&] { drive(r); });
  // Taken after the first drive, so it holds that drive's attempt and note; the skipped follow-up
  // must add nothing to them.
  auto before = row("row-f");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The switch has to happen while the follow-up sleeps, so that it wakes to find another account
  // signed in.
  add_bob();
  sign_in(*ctx, "bob", "bob-password");
  clock->advance(600s);
  ASSERT_TRUE(wait_until([&] { return !logs.with("follow-up drive skipped").empty(); }));
  EXPECT_EQ(logs.with("follow-up drive skipped")[0],
            "render submit: follow-up drive skipped — another account is signed in job_id=row-f");
  EXPECT_EQ(row("row-f"), before);
  EXPECT_EQ(creates(), 0u);
}

}  // namespace
}  // namespace pmf::test
