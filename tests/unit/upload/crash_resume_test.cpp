// A child process uploads a multipart file and is killed with SIGKILL
// mid-way; a second run resumes it without sending again any part that was
// acknowledged and recorded, and the stored object's CRC equals the source's.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <set>
#include <thread>

#include "support/test_child.hpp"
#include "upload_test_util.hpp"

extern char** environ;

using namespace pmf::test;
using namespace std::chrono_literals;

namespace {
constexpr const char* kChildEnv = "PMF_UPLOAD_CRASH_CHILD";
constexpr std::uint64_t kPart = 64 * 1024;
}  // namespace

// Runs only when re-executed by the test below.
TEST(UploadCrashChild, UploadsUntilKilled) {
  const char* arg = std::getenv(kChildEnv);
  if (!arg) GTEST_SKIP() << "runs as the crash test's child";
  json a = json::parse(arg);
  auto api = up::bearer_upload_api(pmf::util::http::build_upload_http_client(), a["api_base"], a["token"]);
  auto store = pmf::state::ResumeStore::open(a["db"]);
  pmf::util::sync::Semaphore sem(2048);
  auto budget = std::make_shared<up::ByteBudget>(sem);
  auto cell = std::make_shared<pmf::transport::upload::LeaseCell>();
  auto uploader = up::new_multipart_client(api, a["prefix"], cell, std::make_shared<std::mutex>());
  up::UploadFileSpec s;
  s.key = a["key"];
  s.source_path = a["path"];
  s.rel = "crash.bin";
  s.size = a["size"];
  s.part_size = a.value("part_size", kPart);
  up::register_part_source(*uploader, s.key, {s.source_path, s.part_size});
  up::UploadTuning t;
  t.retry.clock = pmf::platform::system_clock();
  t.part_concurrency = a.value("part_concurrency", 2);
  auto orch = up::new_upload_orchestrator(
      uploader, api, budget, store, pmf::transport::new_progress_emitter(nullptr, s.size, 1), a["prefix"], cell, t);
  if (a.contains("horizon_ms")) orch->pacer.horizon = std::chrono::milliseconds(a["horizon_ms"].get<int>());
  up::run_project_upload(*orch, {s});
  std::_Exit(7);  // never reached in the test: the parent kills first
}

TEST_F(UploadTest, CrashResumeSendsNoAcknowledgedPartAgain) {
  const std::uint64_t size = 40 * kPart + 123;
  std::string path = dir_.write("crash.bin", size, 77);
  std::string db = dir_.file("crash-ledger.sqlite3");
  std::string key = prefix_ + "/crash.bin";
  // The first ten part PUTs are answered; every later one reaches the
  // storage's log and is never answered. The kill lands with two parts in
  // flight (two at a time), and nothing the child sent can reach the log
  // after it: what the log holds from then on is the second run's.
  const std::string parts = "/pmf-emu-bucket/" + prefix_ + "/";
  farm().add_fault({{"server", "s3"}, {"method", "PUT"}, {"path_prefix", parts}, {"count", 10}});
  farm().add_fault({{"server", "s3"}, {"method", "PUT"}, {"path_prefix", parts}, {"hang", true}});

  json arg = {{"api_base", farm().api_base()},
              {"token", token_},
              {"db", db},
              {"path", path},
              {"key", key},
              {"size", size},
              {"prefix", prefix_}};
  const pid_t pid = pmf::test::spawn_test_child("UploadCrashChild.UploadsUntilKilled", kChildEnv, arg.dump());
  ASSERT_GT(pid, 0);
  farm().wait_for_requests("PUT", "/crash.bin", 12);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

  auto ledger = pmf::state::ResumeStore::open(db);
  auto row = ledger.select_upload_job(key);
  ASSERT_TRUE(row);
  std::set<std::string> acknowledged;
  for (const auto& p : ledger.select_upload_parts(*row->id)) acknowledged.insert(std::to_string(p.part_number));
  ASSERT_GE(acknowledged.size(), 8u);
  ASSERT_LT(acknowledged.size(), 41u);
  farm().control_ok("DELETE", "/faults");  // the hung PUTs' connections are gone with the child
  std::uint64_t since = 0;
  for (const auto& r : farm().requests()) since = std::max<std::uint64_t>(since, r["seq"].get<std::uint64_t>());

  // The farm still holds the killed run's lease; the ledger kept its token.
  ASSERT_FALSE(farm().control_ok("POST", "/leases", json::object())["leases"].empty());
  // The second run, in this process, on the same ledger.
  store_ = std::make_unique<pmf::state::ResumeStore>(ledger);
  up::UploadFileSpec s = spec("crash.bin", path, kPart);
  auto result = up::run_project_upload(*engine({s})->orch, {s});
  ASSERT_EQ(result.outcomes.size(), 1u);
  EXPECT_EQ(result.outcomes[0].second.kind, up::FileOutcome::Kind::complete);
  EXPECT_EQ(result.state.kind, up::UploadRunState::Kind::complete);
  EXPECT_EQ(store_->select_upload_job(key)->upload_id, row->upload_id) << "resumed, not created anew";

  std::size_t resent = 0, puts = 0;
  json after = farm().control_ok("GET", "/requests?server=s3&method=PUT&since=" + std::to_string(since));
  for (const auto& r : after["requests"]) {
    ++puts;
    std::string query = r["query"];
    auto at = query.find("partNumber=");
    ASSERT_NE(at, std::string::npos);
    std::string n = query.substr(at + 11, query.find('&', at) - at - 11);
    if (acknowledged.count(n)) ++resent;
  }
  EXPECT_EQ(resent, 0u) << "an acknowledged part went again";
  EXPECT_EQ(puts, 41 - acknowledged.size());
  EXPECT_EQ(object_meta(key)["crc32"], up::checksum_text(crc_of_file(path)));
}

// Killed while the farm works on its create call: the upload that the create
// opens is named nowhere in the ledger, and the next run gives it back.
TEST_F(UploadTest, KillBeforeTheCreateAnswerLeavesNoOpenUpload) {
  const std::uint64_t size = 4 * kPart + 5;
  std::string path = dir_.write("crash.bin", size, 78);
  std::string db = dir_.file("crash-ledger.sqlite3");
  std::string key = prefix_ + "/crash.bin";
  // An earlier run of the project left its lease token in the ledger: the
  // killed create carries it, so the lease it renews is one the resume rejoins.
  store_ = std::make_unique<pmf::state::ResumeStore>(pmf::state::ResumeStore::open(db));
  auto earlier = std::vector{spec("earlier.bin", dir_.write("earlier.bin", 2 * kPart + 1, 79), kPart)};
  ASSERT_EQ(up::run_project_upload(*engine(earlier)->orch, earlier).state.kind, up::UploadRunState::Kind::complete);
  farm().control_ok("DELETE", "/requests");
  farm().add_fault({{"path", "/uploads/mpu/create"}, {"hold", true}, {"count", 1}});
  json arg = {{"api_base", farm().api_base()},
              {"token", token_},
              {"db", db},
              {"path", path},
              {"key", key},
              {"size", size},
              {"prefix", prefix_}};
  const pid_t pid = pmf::test::spawn_test_child("UploadCrashChild.UploadsUntilKilled", kChildEnv, arg.dump());
  ASSERT_GT(pid, 0);
  farm().wait_for_requests("POST", "/uploads/mpu/create", 1);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
  // The held create goes on at the farm after the kill and opens the upload.
  farm().control_ok("POST", "/release-hangs");
  auto open_for_key = [&] {
    std::vector<std::string> ids;
    const json open = farm().control_ok("GET", "/mpus");
    for (const auto& m : open["mpus"])
      if (m["key"] == key) ids.push_back(m["upload_id"]);
    return ids;
  };
  farm().wait_for_requests([&](const json&) { return open_for_key().size() == 1; });
  const std::string orphan = open_for_key()[0];
  EXPECT_EQ(store_->select_upload_job(key)->upload_id, "") << "the create's mark, without an upload id";

  up::UploadFileSpec s = spec("crash.bin", path, kPart);
  auto result = up::run_project_upload(*engine({s})->orch, {s});
  EXPECT_EQ(result.state.kind, up::UploadRunState::Kind::complete);
  EXPECT_NE(store_->select_upload_job(key)->upload_id, orphan);
  EXPECT_TRUE(open_for_key().empty()) << "the orphan is aborted";
  EXPECT_EQ(object_meta(key)["crc32"], up::checksum_text(crc_of_file(path)));
}

// A file of large parts on a slow line, killed a third of the way: the
// parts on the line go one at a time from the start (none before the line
// is measured), so the kill loses at most about the part that was on its
// way, not every part in flight.
TEST_F(UploadTest, AKillOnASlowLineLosesAtMostThePartOnItsWay) {
  constexpr std::uint64_t kBig = 1 << 20, kParts = 8;
  constexpr double kRate = 1 << 20;  // a part takes a second, longer than the horizon holds
  const std::uint64_t size = kBig * kParts;
  std::string path = dir_.write("killed.bin", size, 80);
  std::string db = dir_.file("killed-ledger.sqlite3");
  std::string key = prefix_ + "/killed.bin";
  farm().control_ok("POST", "/storage/put-rate", {{"shared_bytes_per_sec", kRate}});
  json arg = {{"api_base", farm().api_base()},
              {"token", token_},
              {"db", db},
              {"path", path},
              {"key", key},
              {"size", size},
              {"prefix", prefix_},
              {"part_size", kBig},
              {"part_concurrency", 12},
              {"horizon_ms", 500}};
  const pid_t pid = pmf::test::spawn_test_child("UploadCrashChild.UploadsUntilKilled", kChildEnv, arg.dump());
  ASSERT_GT(pid, 0);
  auto read_so_far = [&] { return farm().control_ok("GET", "/storage/put-rate")["bytes_read"].get<std::uint64_t>(); };
  for (auto end = std::chrono::steady_clock::now() + 60s; read_so_far() < size * 3 / 10;) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the child sent too little";
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

  // The resume, in this process, on the same ledger and line.
  api_ = up::bearer_upload_api(pmf::util::http::build_upload_http_client(), farm().api_base(), token_);
  store_ = std::make_unique<pmf::state::ResumeStore>(pmf::state::ResumeStore::open(db));
  up::UploadFileSpec s = spec("killed.bin", path, kBig);
  auto result = up::run_project_upload(*engine({s})->orch, {s});
  const std::uint64_t read = read_so_far();
  farm().control_ok("POST", "/storage/put-rate", json::object());
  EXPECT_EQ(result.state.kind, up::UploadRunState::Kind::complete) << result.failed_reason.value_or("");
  EXPECT_EQ(object_meta(key)["crc32"], up::checksum_text(crc_of_file(path)));
  ASSERT_GE(read, size);
  EXPECT_LE(read - size, kBig + kBig / 10) << "the kill lost more than the part on its way";
}
