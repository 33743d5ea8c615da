// The control commands on live runs: pause, resume, cancel (which is
// honoured after a restart too), attach, the global pause, and the partial
// submit that waits for its run to end.
#include "api/client.hpp"
#include "cmd_fixture.hpp"
#include "transfer_commands/ledger/control.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::test;

namespace {

// One run serves the whole test. The answer for the twelfth file is held in storage, so the run
// cannot end between the pause, the resume, the refusals and the cancel, and each of them meets a
// live run.
TEST_F(UploadCommands, PauseResumeAndCancelThroughTheCommands) {
  // The hold has to be in place before the run starts. Set later, it could miss the PUT of
  // f11.bin, and the run might finish before the first command reaches it.
  int held = hold_storage_answers("u1001/many/f11.bin");
  std::vector<json> entries;
  for (int i = 0; i < 12; ++i) {
    std::string name = "many/f" + std::to_string(i) + ".bin";
    entries.push_back(entry(write_file(name, 2000, i), name));
  }
  auto progress = std::make_shared<CollectingChannel>();
  std::string job = start(entries, progress);
  ASSERT_TRUE(eventually([&] { return transfer_commands::upload::upload_active(*ctx).size() == 1; }));
  EXPECT_EQ(transfer_commands::upload::upload_active(*ctx)[0]["jobId"], job);

  // Pause by job id, resume by the history row's id.
  transfer_commands::ledger::set_transfer_paused(context::transfer_control(*ctx), job,
                                                 transport::TransferFamily::upload, true);
  // The command and the history row are watched separately: the row is polled until it shows the
  // pause, since it may be written a little after the command returns.
  ASSERT_TRUE(eventually([&] { return history_count("paused = 1") == 1; }));
  // The database is new for this test and the wait above has just counted one row, so the query
  // needs no filter and its first row exists. The number read here is the history's own id, which
  // differs from the job id used for the pause.
  auto id = history().with([&](state::Connection& c) {
    auto q = c.query("SELECT id FROM transfers");
    return q.next()->i64_at(0);
  });
  transfer_commands::ledger::set_transfer_paused(context::transfer_control(*ctx), std::to_string(id),
                                                 transport::TransferFamily::upload, false);
  ASSERT_TRUE(eventually([&] { return history_count("paused = 0") == 1; }));

  // Three ids that match nothing: a well-formed job id, a plain number as a history row would
  // have, and one with a quote in it. The last shows that the message escapes the id: a"b is
  // reported as "a\"b".
  struct Refusal {
    std::string id;
    std::string message;
  } refusals[] = {
      {"job-999", "no running Upload transfer with id \"job-999\""},
      {"12345", "no running Upload transfer with id \"12345\""},
      {"a\"b", "no running Upload transfer with id \"a\\\"b\""},
  };
  for (const auto& r : refusals) {
    auto e = cmd_error_of([&] {
      transfer_commands::ledger::set_transfer_paused(context::transfer_control(*ctx), r.id,
                                                     transport::TransferFamily::upload, true);
    });
    EXPECT_EQ(e.code, pmf::command::Code::transfers_unknown_id);
    EXPECT_EQ(e.message, r.message);
  }
  // The download family does not reach an upload.
  EXPECT_EQ(cmd_error_of([&] {
              // The job id is the one that worked above with the upload family, so the family
              // alone causes this refusal.
              transfer_commands::ledger::set_transfer_paused(context::transfer_control(*ctx), job,
                                                             transport::TransferFamily::download, true);
            }).code,
            pmf::command::Code::transfers_unknown_id);
  auto unknown = cmd_error_of([&] {
    transfer_commands::upload::upload_cancel(ctx->engine_owners, ctx->api.get(), ctx->running_uploads, "job-999");
  });
  EXPECT_EQ(unknown.code, pmf::command::Code::transfers_unknown_id);
  EXPECT_EQ(unknown.message, "no running transfer with id \"job-999\"");

  // Cancel comes before the release. In the other order the held file could complete first and the
  // run could end as complete, leaving nothing to cancel.
  transfer_commands::upload::upload_cancel(ctx->engine_owners, ctx->api.get(), ctx->running_uploads, job);
  release_storage(held);
  ASSERT_TRUE(eventually([&] { return progress->finished(); }, 60s));
  EXPECT_NE(progress->last()["outcome"], "complete");
  // The run and its history row say it was cancelled, so neither reads as a failure.
  EXPECT_EQ(progress->last()["failedReason"], "cancelled");
  EXPECT_TRUE(eventually([&] { return history_count("reason_code = 'cancelled' AND finished_at IS NOT NULL") == 1; }));
  // The finished message and the removal from the running registry are two separate events, so
  // seeing the first does not prove the second. The checks below need the run gone from the
  // registry.
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }));
  EXPECT_TRUE(transfer_commands::upload::upload_active(*ctx).empty());
  // A cancelled run does not come back by itself: no manifest rows, no
  // pending ledger rows, nothing for the boot resume.
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_roots"), 0);
  // Complete, failed and skipped are the end states; a row in any other state would still count as
  // work to do.
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_jobs WHERE state NOT IN ('complete','failed','skipped')"), 0);
  EXPECT_TRUE(transfer_commands::upload::boot_resume_uploads(ctx, nullptr)["resumed"].empty());
  // Cancel after the end: nothing to do, no error.
  transfer_commands::upload::upload_cancel(ctx->engine_owners, ctx->api.get(), ctx->running_uploads, job);
}

// Signing out while an upload runs stops it while the account's tokens
// still sign its clean-up: when the sign-out answers, the run is over, its
// multipart upload aborted and the project's lease given back. It reads
// stopped by the sign-out, not cancelled by the user, and a resume of the
// same account sends it again.
TEST_F(UploadCommands, ASignOutDuringAnUploadStopsItAndGivesBackWhatItHolds) {
  // 16 MiB plus 4096 bytes, which is 16,781,312 in all: large enough for the run to open a
  // multipart upload, which the first wait below depends on.
  const std::string big = write_file("out/big.bin", (16u << 20) + 4096, 5);
  int held = hold_storage_answers("u1001/out/big.bin");
  auto progress = std::make_shared<CollectingChannel>();
  start(json::array({entry(big, "out/big.bin")}), progress);
  ASSERT_TRUE(eventually([&] { return !farm().control_ok("GET", "/mpus")["mpus"].empty(); }, 60s));
  // With the multipart upload open and at least one PUT at storage, the sign-out meets a run that
  // has something to abort, not one still preparing.
  ASSERT_TRUE(eventually([&] { return !farm().requests("/pmf-emu-bucket/u1001/out/big.bin", "PUT").empty(); }, 60s));
  // The storage answers stay held across the sign-out. The run therefore has to be stopped by it
  // and cannot simply have finished in the meantime.
  account::auth_logout(*ctx);
  // This check and the next two read the state once, without polling, because the end of the run
  // is part of what the sign-out promises before it returns. A wait here would hide a sign-out
  // that answers too early.
  EXPECT_TRUE(ctx->running_uploads.lock()->empty()) << "the sign-out answered before the upload ended";
  EXPECT_TRUE(farm().control_ok("GET", "/mpus")["mpus"].empty()) << "the multipart upload stays open";
  EXPECT_TRUE(farm().control_ok("POST", "/leases", json::object())["leases"].empty()) << "the lease stays held";
  release_storage(held);
  ASSERT_TRUE(progress->finished());
  // The sign-out stopped it, not the user: said so, on the page and in the
  // history, and the file stays to be sent again.
  EXPECT_EQ(progress->last()["failedReason"], "transfers.signed-out");
  ASSERT_TRUE(eventually([&] { return history_count("finished_at IS NOT NULL") == 1; }));
  EXPECT_EQ(history_count("reason_code = 'transfers.signed-out'"), 1);
  // This is where a sign-out differs from a cancel, which leaves no rows in upload_roots. The kept
  // row is what the resume after the next sign-in works from.
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_roots"), 1) << "the manifest stays";
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_jobs WHERE state = 'skipped'"), 0) << "nothing is set aside";
  account::auth_login(*ctx, "demo", "demo-password", false);
  EXPECT_EQ(transfer_commands::upload::boot_resume_uploads(ctx, nullptr)["resumed"],
            json::array({"u1001/out/big.bin"}));
}

TEST_F(UploadCommands, AttachHandsTheSnapshotToTheNewChannelAndTheOldOneHearsNoMore) {
  int held = hold_storage_answers("u1001/att/f9.bin");
  std::vector<json> entries;
  for (int i = 0; i < 10; ++i) {
    std::string name = "att/f" + std::to_string(i) + ".bin";
    entries.push_back(entry(write_file(name, 1000, i), name));
  }
  auto first = std::make_shared<CollectingChannel>();
  std::string job = start(entries, first);
  ASSERT_TRUE(eventually([&] { return !transfer_commands::upload::upload_active(*ctx).empty(); }));
  auto second = std::make_shared<CollectingChannel>();
  transfer_commands::upload::upload_attach(*ctx, job, second);
  // The count is taken after the attach has returned, so whatever the first channel got earlier is
  // included. Any later growth would mean that it is still being served.
  std::size_t first_count = first->messages().size();
  // No wait is needed: the snapshot is delivered before the attach returns. It reads unfinished
  // because f9.bin is still held.
  ASSERT_FALSE(second->messages().empty());
  EXPECT_FALSE(second->messages()[0]["finished"].get<bool>());
  // An id that names nothing registers nothing.
  auto stray = std::make_shared<CollectingChannel>();
  transfer_commands::upload::upload_attach(*ctx, "job-4242", stray);
  EXPECT_EQ(ctx->upload_channels.lock()->count("job-4242"), 0u);

  release_storage(held);
  ASSERT_TRUE(eventually([&] { return second->finished(); }, 60s));
  EXPECT_EQ(second->last()["outcome"], "complete");
  // The second channel has followed the run to its end by now, so an unchanged count shows that
  // the later messages went past the first one.
  EXPECT_EQ(first->messages().size(), first_count);
  EXPECT_TRUE(stray->messages().empty());
}

TEST_F(UploadCommands, GlobalPauseHoldsEveryRunUntilResumed) {
  EXPECT_FALSE(transfer_commands::upload::upload_paused(*ctx));
  // The pause is set while no run exists, so what is tested is that it also holds a run started
  // afterwards.
  transfer_commands::upload::upload_pause_all(*ctx);
  EXPECT_TRUE(transfer_commands::upload::upload_paused(*ctx));
  std::string a = write_file("p.bin", 5000);
  auto progress = std::make_shared<CollectingChannel>();
  start(json::array({entry(a, "p.bin")}), progress);
  // An object that must not appear gives no event to wait for, so a fixed second stands in for it.
  // Shortening it weakens the check, since a run that ignored the pause might not have stored its
  // 5000 bytes yet.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(object_exists("u1001/p.bin"));
  transfer_commands::upload::upload_resume_paused(*ctx);
  EXPECT_FALSE(transfer_commands::upload::upload_paused(*ctx));
  ASSERT_TRUE(eventually([&] { return progress->finished(); }, 60s));
  EXPECT_TRUE(object_exists("u1001/p.bin"));
  // Signed out: still answers.
  account::auth_logout(*ctx);
  transfer_commands::upload::upload_pause_all(*ctx);
  EXPECT_TRUE(transfer_commands::upload::upload_paused(*ctx));
  EXPECT_TRUE(transfer_commands::upload::upload_active(*ctx).empty());
  transfer_commands::upload::upload_resume_paused(*ctx);
}

TEST_F(UploadCommands, SubmitPartialWaitsForItsRunAndCommitsOnlyCompletedKeys) {
  std::string a = write_file("sp/a.bin", 100, 1);
  std::string b = write_file("sp/b.bin", 100, 2);
  json entries = json::array({entry(a, "sp/a.bin"), entry(b, "sp/b.bin")});
  // Each PUT answers 1.5 seconds late, which keeps the run going long enough for the first submit
  // to find it busy.
  int slow = slow_storage(1500);
  auto progress = std::make_shared<CollectingChannel>();
  // Only a.bin is sent. The submit later names both files, with b.bin accepted as missing, so the
  // two lists differ on purpose.
  std::string job = start(json::array({entries[0]}), progress);
  json accepted = json::array({json{{"key", "u1001/sp/b.bin"}, {"reason", "missing"}}});

  auto busy = cmd_error_of([&] { transfer_commands::upload::submit_partial(*ctx, job, entries, accepted); });
  EXPECT_EQ(busy.code, pmf::command::Code::uploads_still_running);
  farm().control_ok("DELETE", "/faults/" + std::to_string(slow));
  ASSERT_TRUE(eventually([&] { return progress->finished(); }, 60s));
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }));

  std::size_t before = farm().requests("/uploads/complete/page", "POST").size();
  // No job and an unknown job get the same code. The third case uses the real job to get past that
  // check, and fails because "../a.bin" climbs out of the account's own prefix.
  struct Refusal {
    std::optional<std::string> job;
    json entries;
    std::string code;
  } refusals[] = {
      {std::nullopt, entries, "auth.account-changed"},
      {"job-777", entries, "auth.account-changed"},
      {job, json::array({entry(a, "../a.bin")}), "uploads.key-not-scoped"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(pmf::command::code_text(cmd_error_of([&] {
                                        transfer_commands::upload::submit_partial(*ctx, r.job, r.entries, accepted);
                                      }).code),
              r.code);
  EXPECT_EQ(farm().requests("/uploads/complete/page", "POST").size(), before) << "no completion before the checks";

  OrderedJson answer = transfer_commands::upload::submit_partial(*ctx, job, entries, accepted);
  EXPECT_TRUE(answer["synced"].get<bool>());
  std::vector<std::string> members;
  for (auto& [k, _] : answer.items()) members.push_back(k);
  // The comparison depends on order: the members must come out as they were put in. Sorted by
  // name, the list would begin with criticalMissing and the check would fail.
  EXPECT_EQ(members, (std::vector<std::string>{"synced", "decision", "criticalMissing", "omitted"}));
  auto pages = farm().requests("/uploads/complete/page", "POST");
  ASSERT_EQ(pages.size(), before + 1);
  json body = json::parse(pages.back()["body"].get<std::string>());
  EXPECT_EQ(body["projectPrefix"], "u1001/");
  // Both entries were submitted, but only a.bin was completed by the run. The key of b.bin goes
  // into the omitted list instead of being claimed as present.
  EXPECT_EQ(body["presentKeys"], json::array({"u1001/sp/a.bin"}));
  EXPECT_EQ(body["omitted"][0]["key"], "u1001/sp/b.bin");
  auto commits = farm().requests("/uploads/complete/commit", "POST");
  EXPECT_FALSE(json::parse(commits.back()["body"].get<std::string>()).contains("leaseToken"));

  // Another account signed in: refused like an unknown run.
  farm().add_account({{"id", 2002}, {"username", "other"}, {"password", "pw-other"}});
  // The job belongs to the first account, and its id alone is not enough: with another account
  // signed in, both the submit and the cancel refuse it.
  account::auth_login(*ctx, "other", "pw-other", false);
  EXPECT_EQ(cmd_error_of([&] { transfer_commands::upload::submit_partial(*ctx, job, entries, accepted); }).code,
            pmf::command::Code::auth_account_changed);
  EXPECT_EQ(cmd_error_of([&] {
              transfer_commands::upload::upload_cancel(ctx->engine_owners, ctx->api.get(), ctx->running_uploads, job);
            }).code,
            pmf::command::Code::transfers_unknown_id);
}

TEST(SubmitPartialRules, PresentKeysAreCompletedEntriesOnceInEntryOrder) {
  std::vector<state::UploadEntry> entries = {
      {"/x", "b.bin", {}, false}, {"/x", "a.bin", {}, false}, {"/x", "./b.bin", {}, false}, {"/x", "c.bin", {}, false}};
  // Traced by entry: b.bin gives u1/b.bin and is taken, a.bin gives u1/a.bin and is taken, ./b.bin
  // resolves to u1/b.bin again and is dropped, and c.bin is not among the completed keys. The
  // result follows the entries, so b comes before a although the completed keys name a first.
  auto present = transfer_commands::upload::check_keys_scoped("u1/", entries, {"u1/a.bin", "u1/b.bin"});
  EXPECT_EQ(present, (std::vector<std::string>{"u1/b.bin", "u1/a.bin"}));
  // With nothing completed the answer is an empty list, not an error.
  EXPECT_TRUE(transfer_commands::upload::check_keys_scoped("u1/", entries, {}).empty());
}

}  // namespace
