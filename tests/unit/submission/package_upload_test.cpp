// The package upload against the farm emulator: files land under their
// keys, progress reaches the sink, an unconfirmed end gives the lease back
// once (and not while another run shares it), a missing file fails before
// the lease, a guard dropped mid-run releases from the background; and the
// run's end as the outcome table.
#include "submission/package_upload.hpp"

#include <gtest/gtest.h>

#include "../upload/cmd_fixture.hpp"
#include "log/log.hpp"

using namespace pmf;
using namespace pmf::dcc;
using namespace pmf::submission;
using pmf::test::eventually;
namespace up = pmf::transport::upload;

namespace {

class PackageUpload : public pmf::test::UploadCommands {
 protected:
  // Filled by the sink under mu; a test takes mu too before it reads the events.
  std::vector<transport::ProgressEvent> events;
  std::mutex mu;
  // Pins the client to the account signed in at the time of the call, so there must be one. The
  // sink captures the fixture, so the context must not outlive it.
  PackageUploadCtx upload_ctx() {
    return PackageUploadCtx{"u1001/", api::pin_client_to_account(*ctx->api, *api::current_account_key(*ctx->api)), *ctx,
                            [this](const transport::ProgressEvent& e) {
                              std::lock_guard l(mu);
                              events.push_back(e);
                            },
                            std::chrono::milliseconds(10000)};
  }
  // Counts the release requests the farm has seen since the test began, not since the last call. A
  // later run that gives nothing back therefore leaves the number as it was.
  std::size_t releases() const { return farm().requests("/uploads/lease/release", "POST").size(); }
};

up::UploadRunResult run_end(up::UploadRunState::Kind k, std::optional<std::string> reason, std::uint32_t failed = 0) {
  up::UploadRunResult r;
  r.state.kind = k;
  r.state.failed = failed;
  r.failed_reason = std::move(reason);
  return r;
}

}  // namespace

TEST(PackageUploadOutcome, Table) {
  using K = up::UploadRunState::Kind;
  // An empty code means that no error is expected, and message_start is only the beginning of the
  // message. The kind is weighed before the reason: uploads.project-locked is ignored on a
  // complete run, means not-packaged on a failed one, and upload-locked only on one that can be
  // retried.
  struct Case {
    up::UploadRunResult r;
    const char* code;
    std::string message_start;
  } cases[] = {
      {run_end(K::complete, "uploads.project-locked"), "", ""},
      {run_end(K::failed, "auth.account-changed"), "render.owner-changed", "another account signed in"},
      {run_end(K::failed, "auth.expired"), "render.upload-auth", "the app could not authenticate"},
      {run_end(K::failed, "auth.refresh-failed"), "render.upload-auth", "the app could not authenticate"},
      {run_end(K::failed, "uploads.poisoned"), "render.upload-poisoned", "most of the upload failed"},
      {run_end(K::failed, "aws.forbidden-prefix"), "render.not-packaged", "the package upload failed"},
      {run_end(K::failed, "uploads.project-locked"), "render.not-packaged", "the package upload failed"},
      {run_end(K::incomplete_retryable, "uploads.project-locked", 3), "render.upload-locked", "another upload to your"},
      {run_end(K::incomplete_retryable, std::nullopt, 3), "render.upload-incomplete",
       "3 files did not finish uploading"},
      {run_end(K::incomplete_retryable, std::nullopt, 1), "render.upload-incomplete",
       "1 file did not finish uploading"},
      {run_end(K::sync_deferred, std::nullopt), "render.upload-incomplete", "the files are uploaded but"},
      {run_end(K::uploading, "x"), "render.upload-incomplete", "the upload stopped before it finished"},
  };
  for (const auto& c : cases) {
    auto e = upload_run_error(c.r);
    EXPECT_EQ(e ? pmf::command::code_string(e->code) : "", c.code);
    // substr cuts the message to the length of the expected start; a message shorter than that
    // stays whole and fails the comparison.
    EXPECT_EQ(e ? e->message.substr(0, c.message_start.size()) : "", c.message_start);
  }
  // Even an empty file gets the smallest part size, 16 MiB.
  EXPECT_EQ(up::plan_part_size(0), 16u << 20);
  EXPECT_EQ(up::plan_part_size(1ULL << 30), 16u << 20);
  // The largest size that 9500 parts of 16 MiB can hold: 9500 * 16777216 = 159383552000. One byte
  // more, on the next line, doubles the part.
  EXPECT_EQ(up::plan_part_size(159'383'552'000ULL), 16u << 20);
  EXPECT_EQ(up::plan_part_size(159'383'552'001ULL), 32u << 20);
  // 9500 parts of 32 MiB hold about 297 GiB, too little for 400, so the size doubles once more to
  // 64 MiB.
  EXPECT_EQ(up::plan_part_size(400ULL << 30), 64u << 20);
  // One byte beyond 9500 parts of 4 GiB. Doubling would give 8 GiB, but the part size stops at 5
  // GiB.
  EXPECT_EQ(up::plan_part_size(9500ULL * (4ULL << 30) + 1), 5ULL << 30);
}

TEST_F(PackageUpload, UploadsUnderTheKeysAndGivesNothingBackWhenConfirmed) {
  const std::string a = write_file("s/scene.mb", 1000), b = write_file("s/tex/b.png", 3000);
  auto c = upload_ctx();
  upload_submission_package({{a, "u1001/s/scene.mb", std::nullopt}, {b, "u1001/s/tex/b.png", std::nullopt}}, c);
  EXPECT_TRUE(object_exists("u1001/s/scene.mb"));
  EXPECT_TRUE(object_exists("u1001/s/tex/b.png"));
  EXPECT_EQ(releases(), 0u);
  std::lock_guard l(mu);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().finished);
  EXPECT_EQ(events.back().outcome, transport::UploadOutcome::complete);
  // The total covers the whole package: 1000 + 3000 bytes.
  EXPECT_EQ(events.back().total_bytes, 4000u);
  // The run has left the shared lease, so no holder stays behind for the space.
  EXPECT_TRUE(ctx->shared_leases.lock()->empty());
}

TEST_F(PackageUpload, UnconfirmedEndGivesTheLeaseBackOnlyWhenSole) {
  // Two parts: a multipart upload, so the run holds a lease token.
  const std::string a = write_file("s/scene.mb", (16u << 20) + 1000);
  // The bytes get up but the completion is never confirmed. The count is high enough for the fault
  // to outlast the retries of both runs in this test.
  farm().add_fault({{"path_prefix", "/uploads/complete"}, {"status", 503}, {"count", 1000}});
  auto c = upload_ctx();
  auto e = pmf::test::cmd_error_of([&] { upload_submission_package({{a, "u1001/s/scene.mb", std::nullopt}}, c); });
  EXPECT_EQ(e.code, pmf::command::Code::render_upload_incomplete);
  EXPECT_EQ(releases(), 1u);
  nlohmann::json body =
      nlohmann::json::parse(farm().requests("/uploads/lease/release", "POST")[0]["body"].get<std::string>());
  // The release names the space's prefix as the context gave it.
  EXPECT_EQ(body["projectPrefix"], "u1001/");

  // Another run of the same space holds the lease: nothing is given back.
  auto other = transport::upload::join_shared_lease(ctx->shared_leases, "u1001/", "x");
  e = pmf::test::cmd_error_of([&] { upload_submission_package({{a, "u1001/s/scene.mb", std::nullopt}}, c); });
  EXPECT_EQ(e.code, pmf::command::Code::render_upload_incomplete);
  // Still the one release of the first run. The variable other lives to the end of the test, so
  // the second run was never the sole holder.
  EXPECT_EQ(releases(), 1u);
}

// Another holder keeps the space's lease: the farm refuses a multipart file
// at its create and a small file at the completion; either way the upload
// says the space is locked, and gives back nothing it never held.
TEST_F(PackageUpload, AnotherHoldersLeaseSaysTheSpaceIsLocked) {
  farm().control_ok("POST", "/leases", {{"hold", {{"projectPrefix", "u1001/"}, {"leaseToken", "lease_elsewhere"}}}});
  for (std::uint64_t size : {std::uint64_t{1000}, std::uint64_t{(16u << 20) + 1000}}) {
    SCOPED_TRACE(size);
    // The size goes into the name, so each pass has its own file and key and does not meet what
    // the other left.
    const std::string name = "s/scene" + std::to_string(size) + ".mb";
    const std::string a = write_file(name, size);
    auto c = upload_ctx();
    auto e = pmf::test::cmd_error_of([&] { upload_submission_package({{a, "u1001/" + name, std::nullopt}}, c); });
    EXPECT_EQ(e.code, pmf::command::Code::render_upload_locked);
    EXPECT_EQ(e.message,
              "another upload to your PMFSpaces is still in progress, or stopped less than 5 minutes ago — this submit "
              "was not sent to the render farm");
    EXPECT_EQ(releases(), 0u);
    // A refused run leaves the shared lease as well; otherwise the next pass would find a holder
    // already there.
    EXPECT_TRUE(ctx->shared_leases.lock()->empty());
  }
}

TEST_F(PackageUpload, MissingFileFailsBeforeTheLease) {
  const std::string a = write_file("s/scene.mb", 10);
  auto c = upload_ctx();
  const std::string gone = (dir_ / "s/gone.png").string();
  auto e = pmf::test::cmd_error_of([&] {
    // The missing file stands between two good ones, so this shows that the whole plan is checked
    // before any entry is sent.
    upload_submission_package(
        {{a, "u1001/a", std::nullopt}, {gone, "u1001/b", std::nullopt}, {a, "u1001/c", std::nullopt}}, c);
  });
  EXPECT_EQ(e.code, pmf::command::Code::uploads_stat_failed);
  EXPECT_EQ(e.message, gone + ": No such file or directory");
  // Neither a multipart create nor a signing request went out, so the good files were not started
  // either.
  EXPECT_TRUE(farm().requests("/uploads/mpu/create").empty());
  EXPECT_TRUE(farm().requests("/uploads/sign-batch").empty());
  // An empty plan is accepted and simply returns; the test would fail here if it threw.
  auto none = PackageUploadCtx{c};
  upload_submission_package({}, none);  // nothing at all
}

TEST_F(PackageUpload, ArmedGuardDroppedReleasesFromTheBackground) {
  auto c = upload_ctx();
  {
    // The scope ends with the guard still armed, and its destructor is what starts the release.
    PluginLeaseGuard guard(transport::upload::join_shared_lease(ctx->shared_leases, "u1001/", ""), "u1001/", c.client,
                           std::chrono::milliseconds(10000));
    // Puts a token in the cell, so that the guard has a lease to give back.
    guard.holder().cell()->set("lease-token-1");
  }
  // The release is sent from the background, so the test polls for it instead of looking once.
  ASSERT_TRUE(eventually([&] { return releases() == 1; }));
  {
    // The heartbeat holds the cell at that moment: nothing is released.
    auto guard =
        std::make_unique<PluginLeaseGuard>(transport::upload::join_shared_lease(ctx->shared_leases, "u1001/", ""),
                                           "u1001/", c.client, std::chrono::milliseconds(10000));
    guard->holder().cell()->set("lease-token-2");
    // Taken before the guard goes, because the lock below is released only after the guard has
    // been destroyed.
    auto cell = guard->holder().cell();
    std::lock_guard busy(cell->mu);
    // This thread itself holds the cell's mutex, so a destructor that waited for it would never
    // return. The guard has to give up on the release instead.
    guard.reset();
  }
  {
    // Disarmed: a normal end gives nothing back from here.
    PluginLeaseGuard guard(transport::upload::join_shared_lease(ctx->shared_leases, "u1001/", ""), "u1001/", c.client,
                           std::chrono::milliseconds(10000));
    guard.holder().cell()->set("lease-token-3");
    guard.disarm();
  }
  // That something does not happen cannot be polled for. The pause gives a stray release from the
  // last two guards time to arrive before the count is read; the one seen is the first guard's.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(releases(), 1u);
}
