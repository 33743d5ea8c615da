// The farm or its storage away while files go: a folder on a slow line
// waits through an outage, says that it waits, and goes on by itself when
// the farm answers, every file stored; a storm of 503s on parts is
// outlasted however many tries it takes; a farm away for longer than the
// run's patience stops it, told as the farm's absence rather than as most
// files failing.
#include <future>
#include <thread>

#include "support/manual_clock.hpp"
#include "upload_test_util.hpp"

using namespace pmf::test;
using namespace std::chrono_literals;
using RunKind = up::UploadRunState::Kind;

namespace {

class FarmAwayTest : public UploadTest {
 protected:
  void TearDown() override {
    farm().control_ok("POST", "/outage", {{"on", false}});
    farm().control_ok("POST", "/storage/put-rate", json::object());
  }

  std::vector<up::UploadFileSpec> files_of(int count, std::size_t size, const std::string& tag) {
    std::vector<up::UploadFileSpec> files;
    for (int i = 0; i < count; ++i) {
      std::string name = tag + std::to_string(i) + ".bin";
      files.push_back(spec(name, dir_.write(name, size, 40 + i)));
    }
    return files;
  }

  // The user's tuning, with its waits on `clock`.
  static up::UploadTuning user_tuning(std::shared_ptr<const pmf::platform::Clock> clock) {
    up::UploadTuning t = fast_tuning();
    t.retry = pmf::transport::user_retry_policy(std::move(clock));
    return t;
  }

  std::size_t stored_under(const std::string& tag) const {
    const json listed = farm().control_ok("GET", "/objects?prefix=" + prefix_ + "/" + tag);
    return listed["objects"].size();
  }

  // Part PUTs of the key, by part number.
  std::map<std::string, std::size_t> part_puts(const std::string& key) const {
    std::map<std::string, std::size_t> per_part;
    const json seen = farm().control_ok("GET", "/requests?server=s3&method=PUT");
    for (const auto& r : seen["requests"]) {
      if (r["path"] != "/pmf-emu-bucket/" + key) continue;
      const std::string query = r["query"];
      const auto at = query.find("partNumber=");
      if (at != std::string::npos) ++per_part[query.substr(at, query.find('&', at) - at)];
    }
    return per_part;
  }
};

}  // namespace

// A folder on a slow line, the farm gone for a few seconds (longer than the
// tries of a file add up to) when about a third is stored.
TEST_F(FarmAwayTest, AFolderOnASlowLineWaitsOutAnOutageAndGoesOnByItself) {
  constexpr double kRate = 512 * 1024;
  farm().control_ok("POST", "/storage/put-rate", {{"shared_bytes_per_sec", kRate}});
  api_ = up::bearer_upload_api(pmf::util::http::build_upload_http_client(), farm().api_base(), token_);
  auto files = files_of(24, 48 * 1024, "fold-f");
  files.push_back(spec("fold-big.bin", dir_.write("fold-big.bin", 4 * 64 * 1024 + 9, 77)));
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  up::UploadTuning tuning = user_tuning(pmf::platform::system_clock());
  // The tries of a file cannot add up to the outage (8 tries, at most 1.95 s
  // of back-off), while a farm that answers again is tried within 0.4 s.
  tuning.retry.base_ms = 50;
  tuning.retry.max_ms = 400;
  tuning.retry.max_attempts = 8;
  auto run = engine(files, tuning);
  auto result = std::async(std::launch::async, [&] { return up::run_project_upload(*run->orch, files); });

  auto read_so_far = [&] { return farm().control_ok("GET", "/storage/put-rate")["bytes_read"].get<std::uint64_t>(); };
  for (auto end = std::chrono::steady_clock::now() + 60s; read_so_far() < total * 3 / 10;) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the folder never got going";
    std::this_thread::sleep_for(10ms);
  }
  farm().control_ok("POST", "/outage", {{"on", true}});
  const auto away_at = std::chrono::steady_clock::now();
  auto told_waiting = [&] {
    std::lock_guard l(*run->events_mu);
    for (const auto& e : *run->events)
      if (e.waiting && !e.finished) return true;
    return false;
  };
  for (auto end = away_at + 30s; !told_waiting();) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the run never said that it waits for the farm";
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_until(away_at + 3s);
  ASSERT_EQ(result.wait_for(0s), std::future_status::timeout) << "the run ended while the farm was away";
  farm().control_ok("POST", "/outage", {{"on", false}});

  auto done = result.get();
  EXPECT_EQ(done.state.kind, RunKind::complete) << done.failed_reason.value_or("");
  for (const auto& [key, out] : done.outcomes) EXPECT_EQ(out.kind, up::FileOutcome::Kind::complete) << key;
  // The storage's own count: every file, each with its bytes.
  EXPECT_EQ(stored_under("fold-"), files.size());
  for (const auto& f : files) EXPECT_EQ(object_meta(f.key)["crc32"], up::checksum_text(crc_of_file(f.source_path)));
  const auto last = run->last_event();
  EXPECT_EQ(last.outcome, pmf::transport::UploadOutcome::complete);
  EXPECT_EQ(last.files_completed, files.size());
  EXPECT_EQ(last.bytes_completed, total);
  EXPECT_FALSE(last.waiting);
}

// 40 answers of 503 on the parts of one file: each part is tried for as long
// as the storage stays busy, not only eight times.
TEST_F(FarmAwayTest, AStormOf503sOnPartsIsOutlasted) {
  std::string path = dir_.write("storm.bin", 3 * 64 * 1024 + 5, 11);
  auto files = std::vector{spec("storm.bin", path)};
  farm().add_fault({{"server", "s3"},
                    {"method", "PUT"},
                    {"path", "/pmf-emu-bucket/" + files[0].key},
                    {"status", 503},
                    {"count", 40}});
  auto clock = std::make_shared<ManualClock>();
  clock->advance_on_sleep();  // each back-off is over at once; the clock counts them
  auto run = engine(files, user_tuning(clock));
  auto done = up::run_project_upload(*run->orch, files);
  ASSERT_EQ(done.outcomes.size(), 1u);
  EXPECT_EQ(done.outcomes[0].second.kind, up::FileOutcome::Kind::complete) << up::debug_text(done.outcomes[0].second);
  EXPECT_EQ(object_meta(files[0].key)["crc32"], up::checksum_text(crc_of_file(path)));
  std::size_t most = 0;
  for (const auto& [part, n] : part_puts(files[0].key)) most = std::max(most, n);
  EXPECT_GT(most, 8u) << "a part went more often than its count of tries";
}

// The farm's API asks to be left alone (429 or 503, Retry-After 2, a body
// that is not JSON or none at all) more often than a file has tries: the
// file waits as long as the farm asks each time, and goes when it answers.
TEST_F(FarmAwayTest, TheFarmAskingToWaitIsWaitedOutAsItAsksWhateverItsBody) {
  const struct {
    const char* name;
    int status;
    const char* body;
  } cases[] = {{"429 empty", 429, ""}, {"503 page", 503, "<html>busy</html>"}};
  constexpr int kRefusals = 12;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = std::string("ask-") + std::to_string(c.status) + ".bin";
    auto files = std::vector{spec(name, dir_.write(name, 2000, 5))};
    farm().add_fault({{"path", "/uploads/sign-batch"},
                      {"status", c.status},
                      {"body", c.body},
                      {"retry_after", 2},
                      {"count", kRefusals}});
    auto clock = std::make_shared<ManualClock>();
    clock->advance_on_sleep();
    auto run = engine(files, user_tuning(clock));
    auto done = up::run_project_upload(*run->orch, files);
    EXPECT_EQ(done.state.kind, RunKind::complete) << done.failed_reason.value_or("");
    EXPECT_EQ(object_meta(files[0].key)["crc32"], up::checksum_text(crc_of_file(files[0].source_path)));
    std::size_t asked_waits = 0;
    for (auto slept : clock->slept()) asked_waits += slept >= 2s ? 1 : 0;
    EXPECT_GE(asked_waits, std::size_t{kRefusals}) << "a try went before the wait the farm asked for";
    farm().control_ok("DELETE", "/faults");
  }
}

// Storage busy for good: the run waits the patience out on its clock, then
// stops with the files left to send again, and says the farm was away.
TEST_F(FarmAwayTest, AFarmAwayPastThePatienceStopsTheRunAsAway) {
  auto files = files_of(20, 2000, "gone-f");
  farm().add_fault(
      {{"server", "s3"}, {"method", "PUT"}, {"path_prefix", "/pmf-emu-bucket/" + prefix_ + "/gone-"}, {"status", 503}});
  auto clock = std::make_shared<ManualClock>();
  clock->advance_on_sleep();
  const auto start = clock->now();
  auto run = engine(files, user_tuning(clock));
  auto done = up::run_project_upload(*run->orch, files);
  EXPECT_GE(clock->now() - start, pmf::transport::kAwayPatience) << "it gave up before the patience ran out";
  for (const auto& [key, out] : done.outcomes) EXPECT_EQ(out.kind, up::FileOutcome::Kind::unsent) << key;
  EXPECT_EQ(done.failed_reason, "transfers.storage-busy");
  EXPECT_EQ(run->last_event().failed_reason, "transfers.storage-busy");
  EXPECT_EQ(stored_under("gone-"), 0u);
  // Unsent, not given up: the ledger keeps every file for the next send.
  for (const auto& f : files) {
    auto row = store_->select_upload_job(f.key);
    ASSERT_TRUE(row) << f.key;
    EXPECT_EQ(row->state, pmf::state::UploadJobState::unsent) << f.key;
  }
}
