// A ranged download killed with SIGKILL mid-file resumes in a new process
// without fetching its done chunks again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "download_fixture.hpp"
#include "transport/download/safe_path.hpp"

namespace pmf::transport::download::test {
namespace {

constexpr std::uint64_t kSize = 24 * 1024 * 1024;
constexpr std::uint64_t kChunk = 1024 * 1024;
const char* const kKey = "u1001/crash/big.bin";

DownloadTuning crash_tuning() {
  DownloadTuning t;
  t.parallel = 4;
  t.range_chunk = kChunk;
  t.retry.no_delay = true;
  return t;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The child side: runs only when the parent starts this binary for it.
TEST(DownloadCrashChild, DownloadsUntilKilled) {
  if (env("PMF_DL_CRASH_DB").empty()) GTEST_SKIP() << "started by the crash test only";
  auto store = state::DownloadStore::open(env("PMF_DL_CRASH_DB"));
  auto http = http::build_shared_http_client();
  std::string token = env("PMF_DL_CRASH_TOKEN");
  auto api = pmf::test::sign_api_with_token(env("PMF_DL_CRASH_API"), http, token);
  sync::Semaphore budget(2048);
  auto progress = std::make_shared<ProgressEmitter>(ProgressSink{}, kSize, 1);
  auto run = build_run_context(new_download_signer(api, http), budget, store, progress, "job-crash", "u1001/",
                               env("PMF_DL_CRASH_DEST"), crash_tuning());
  DownloadEntry e{kKey, env("PMF_DL_CRASH_ETAG"), kSize, true};
  run_download({e}, *run);
}

class CrashFixture : public DownloadFixture {};

TEST_F(CrashFixture, KilledRangedDownloadResumesWithoutRefetchingDoneChunks) {
  auto gen = farm_->control_ok("POST", "/objects/generate", {{"key", kKey}, {"size", kSize}, {"seed", 77}});
  // Slow chunks, so that the kill lands in the middle of the file.
  farm_->add_fault({{"server", "s3"}, {"method", "GET"}, {"path_prefix", std::string("/pmf-emu-bucket/") + kKey},
                    {"delay_ms", 150}});
  store_->upsert_download_job("job-crash", "u1001/", dest().string());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("PMF_DL_CRASH_DB", (dir_ / "ledger.db").c_str(), 1);
    ::setenv("PMF_DL_CRASH_TOKEN", token_.c_str(), 1);
    ::setenv("PMF_DL_CRASH_API", farm_->api_base().c_str(), 1);
    ::setenv("PMF_DL_CRASH_DEST", dest().c_str(), 1);
    ::setenv("PMF_DL_CRASH_ETAG", gen["etag"].get<std::string>().c_str(), 1);
    ::execl("/proc/self/exe", "test_download", "--gtest_filter=DownloadCrashChild.*", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::set<std::uint32_t> done_at_kill;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "child made no progress";
    auto row = store_->select_download_file("job-crash", kKey);
    if (row) {
      std::size_t done = 0;
      for (const auto& c : store_->select_download_chunks(*row->id)) done += c.state == "done";
      if (done >= 6) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto row = store_->select_download_file("job-crash", kKey);
  for (const auto& c : store_->select_download_chunks(*row->id))
    if (c.state == "done") done_at_kill.insert(c.chunk_index);
  ASSERT_LT(done_at_kill.size(), kSize / kChunk) << "the kill came too late";
  EXPECT_FALSE(std::filesystem::exists(dest() / "crash/big.bin"));

  farm_->control_ok("DELETE", "/faults");
  farm_->control_ok("DELETE", "/requests");
  auto ctx = make_run("job-crash", crash_tuning());
  auto summary = run_download({DownloadEntry{kKey, gen["etag"].get<std::string>(), kSize, true}}, *ctx);
  ASSERT_TRUE(summary.complete);
  std::set<std::string> ranges;
  for (const auto& r : farm_->requests("", "GET"))
    for (const auto& h : r["headers"])
      if (h[0] == "Range") ranges.insert(h[1].get<std::string>());
  for (std::uint32_t i : done_at_kill) {
    std::string range = "bytes=" + std::to_string(i * kChunk) + "-" + std::to_string((i + 1) * kChunk - 1);
    EXPECT_FALSE(ranges.count(range)) << "done chunk fetched again: " << range;
  }
  EXPECT_EQ(ranges.size() + done_at_kill.size(), kSize / kChunk);
  auto [crc, n] = file_crc32(dest() / "crash/big.bin");
  EXPECT_EQ(n, kSize);
  EXPECT_EQ(checksum_text(ChecksumKind::crc32, crc), gen["crc32"].get<std::string>());
}

}  // namespace
}  // namespace pmf::transport::download::test
