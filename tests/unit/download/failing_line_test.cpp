// Downloads on a failing line: a chunk whose answer fails for a passing
// reason goes again before its file fails; an object that changed size
// since it was listed starts over as storage lists it now, once, instead
// of being fetched whole again and again; a resume asks for free space
// only for the bytes it still has to write.
#include <future>
#include <thread>

#include "command/cmd_error.hpp"
#include "command/code_text.hpp"
#include "download_fixture.hpp"
#include "support/manual_clock.hpp"

namespace pmf::transport::download::test {
namespace {

using Fx = DownloadFixture;

TEST_F(Fx, AChunkThatFailsGoesAgainBeforeTheFileFails) {
  struct Case {
    std::string name;
    nlohmann::json fault;  // storage fault of the object's GETs, or null
    nlohmann::json quirk;  // read quirk, or null
    FileOutcome want;
    std::size_t least_gets, most_gets;
    std::string first_error;
  };
  // Four chunks of 256 KiB.
  const std::vector<Case> cases = {
      {"busy-once", {{"status", 503}, {"count", 1}}, nullptr, FileOutcome::done, 5, 5, ""},
      {"cut-once", {{"cut", true}, {"count", 1}}, nullptr, FileOutcome::done, 5, 5, ""},
      // A few rounds, each of the chunks not done yet, then the file is left resumable.
      {"busy-always", {{"status", 503}}, nullptr, FileOutcome::unfinished, 8, 32, "transfers.storage-busy"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    farm_->control_ok("DELETE", "/faults");
    farm_->control_ok("DELETE", "/objects/read-quirks");
    farm_->control_ok("DELETE", "/requests");
    std::string key = "u1001/chunks/" + c.name + ".bin";
    std::string body = random_bytes(1 << 20, 400 + n);
    auto s = seed(key, body);
    disturb(key, c.fault, c.quirk);
    auto ctx = make_run("job-chunks-" + std::to_string(n++));
    auto summary = run_download({entry_of(key, s, true)}, *ctx);
    ASSERT_EQ(summary.results.size(), 1u);
    EXPECT_EQ(summary.results[0].second, c.want);
    EXPECT_GE(s3_gets(c.name + ".bin"), c.least_gets);
    EXPECT_LE(s3_gets(c.name + ".bin"), c.most_gets);
    EXPECT_EQ(pmf::command::log_code(ctx->first_error), c.first_error);
    auto path = dest() / relative_key(key, "u1001/");
    if (c.want == FileOutcome::done) {
      EXPECT_EQ(read_all(path), body);
    }
  }
}

// A file whose GET failed, and a ranged file whose chunk round failed, wait
// their back-off on the run's clock: nothing is fetched again until that
// clock has moved the whole wait, then the file goes and is whole.
TEST_F(Fx, ABackOffWaitsOnTheRunsClockThenGoes) {
  struct Case {
    const char* name;
    bool ranged;
    std::size_t gets_before;  // the GETs of the failed attempt or round
  };
  // Four chunks of 256 KiB when ranged.
  const std::vector<Case> cases = {{"single", false, 1}, {"ranged", true, 4}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    farm_->control_ok("DELETE", "/faults");
    farm_->control_ok("DELETE", "/requests");
    std::string key = std::string("u1001/backoff/") + c.name + ".bin";
    std::string body = random_bytes(1 << 20, 700 + n);
    auto s = seed(key, body);
    disturb(key, {{"status", 503}, {"count", 1}}, nullptr);
    auto clock = std::make_shared<pmf::test::ManualClock>();
    auto tuning = fast_tuning();
    tuning.retry.clock = clock;
    tuning.retry.base_ms = 1000;
    tuning.retry.jitter = [] { return std::uint64_t{1000}; };  // the first wait's longest end
    auto ctx = make_run("job-backoff-" + std::to_string(n++), tuning);
    auto fut = std::async(std::launch::async, [&] { return run_download({entry_of(key, s, c.ranged)}, *ctx); });
    ASSERT_TRUE(clock->wait_for_sleepers(1)) << "the back-off did not wait on the run's clock";
    clock->advance(std::chrono::milliseconds(999));
    EXPECT_TRUE(clock->wait_for_sleepers(1, std::chrono::seconds(0))) << "the back-off ended before its time";
    EXPECT_EQ(s3_gets(std::string(c.name) + ".bin"), c.gets_before);
    EXPECT_NE(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    clock->advance(std::chrono::milliseconds(1));
    auto summary = fut.get();
    ASSERT_EQ(summary.results.size(), 1u);
    EXPECT_EQ(summary.results[0].second, FileOutcome::done) << pmf::command::log_code(ctx->first_error);
    EXPECT_EQ(read_all(dest() / relative_key(key, "u1001/")), body);
    EXPECT_EQ(s3_gets(std::string(c.name) + ".bin"), c.gets_before + 1);
    EXPECT_EQ(clock->slept(), std::vector<pmf::test::ManualClock::duration>{std::chrono::milliseconds(1000)});
  }
}

// The farm's signing answers 500 with a page that is not JSON, more often
// than a file has tries: each file waits for it with its back-off on the
// run's clock (no try goes without a wait) and is whole once it signs.
TEST_F(Fx, ASigningStormIsWaitedOutWithBackOff) {
  constexpr std::size_t kRefusals = 12;
  for (bool ranged : {false, true}) {
    SCOPED_TRACE(ranged ? "ranged" : "single");
    farm_->control_ok("DELETE", "/faults");
    farm_->control_ok("DELETE", "/requests");
    std::string key = std::string("u1001/storm/") + (ranged ? "ranged" : "single") + ".bin";
    std::string body = random_bytes(600'000, ranged ? 81 : 82);
    auto s = seed(key, body);
    farm_->add_fault(
        {{"path", "/downloads/sign-batch"}, {"status", 500}, {"body", "<html>upstream</html>"}, {"count", kRefusals}});
    auto clock = std::make_shared<pmf::test::ManualClock>();
    clock->advance_on_sleep();
    auto tuning = fast_tuning();
    tuning.retry = pmf::transport::user_retry_policy(clock);
    tuning.range_chunk = 256 * 1024;
    tuning.piece_bytes = 64 * 1024;
    auto summary = run({entry_of(key, s, ranged)}, std::string("job-storm-") + (ranged ? "r" : "s"), tuning);
    ASSERT_EQ(summary.results.size(), 1u);
    EXPECT_EQ(summary.results[0].second, FileOutcome::done);
    EXPECT_TRUE(read_all(dest() / relative_key(key, "u1001/")) == body) << "the file is not whole";
    const auto signs = farm_->requests("/downloads/sign-batch", "POST").size();
    EXPECT_LE(signs, kRefusals + 1) << "signed more often than the storm made it";
    // The presign's refusal has no wait of its own; every later one has.
    EXPECT_GE(clock->slept().size(), signs - 2) << "a sign call went without a back-off";
  }
}

// While a file waits out its back-off, its run says what it waits for:
// storage that answered 503 to the GET, or the farm whose signing answered
// 500.
TEST_F(Fx, AWaitingRunNamesWhatItWaitsFor) {
  struct Case {
    const char* name;
    bool storage;
  };
  int n = 0;
  for (const auto& c : {Case{"storage", true}, Case{"farm", false}}) {
    SCOPED_TRACE(c.name);
    farm_->control_ok("DELETE", "/faults");
    std::string key = std::string("u1001/waits-for/") + c.name + ".bin";
    std::string body = random_bytes(100'000, 90 + n);
    auto s = seed(key, body);
    if (c.storage)
      disturb(key, {{"status", 503}, {"count", 1}}, nullptr);
    else
      farm_->add_fault({{"path", "/downloads/sign-batch"}, {"status", 500}, {"body", "<html/>"}, {"count", 1}});
    auto clock = std::make_shared<pmf::test::ManualClock>();
    auto tuning = fast_tuning();
    tuning.retry = pmf::transport::user_retry_policy(clock);
    tuning.retry.base_ms = 1000;
    tuning.retry.jitter = [] { return std::uint64_t{1000}; };
    auto ctx = make_run("job-waits-for-" + std::to_string(n++), tuning);
    auto fut = std::async(std::launch::async, [&] { return run_download({entry_of(key, s)}, *ctx); });
    ASSERT_TRUE(clock->wait_for_sleepers(1)) << "the file did not wait";
    const auto told = ctx->progress->snapshot();
    EXPECT_TRUE(told.waiting);
    EXPECT_EQ(told.waiting_storage, c.storage);
    clock->advance(std::chrono::milliseconds(1000));
    auto summary = fut.get();
    ASSERT_EQ(summary.results.size(), 1u);
    EXPECT_EQ(summary.results[0].second, FileOutcome::done);
  }
}

// Listed at 600 000 bytes and begun (300 000 on disk), the object is now
// another size: its file starts over once, from what storage lists now,
// the ledger keeps the new size for any later resume, and the run's total
// follows it, so the run ends with every byte it holds counted.
TEST_F(Fx, AnObjectThatChangedSizeStartsOverAsListedNow) {
  struct Case {
    const char* name;
    bool ranged;
    std::size_t now;  // bytes the object holds now
  };
  const std::vector<Case> cases = {
      {"single-shrunk", false, 400'000}, {"single-grown", false, 800'000}, {"ranged-shrunk", true, 400'000}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    farm_->control_ok("DELETE", "/requests");
    std::string key = std::string("u1001/resized/") + c.name + ".bin";
    const std::string job = "job-resized-" + std::to_string(n);
    std::string listed_body = random_bytes(600'000, 500 + n);
    auto listed = seed(key, listed_body);
    left_in_progress(job, key, listed, listed_body.substr(0, 300'000), 300'000);
    std::string body = random_bytes(c.now, 600 + n++);
    seed(key, body);
    events_.clear();
    auto ctx = make_run(job, fast_tuning(), "u1001/", {600'000, 1});
    auto summary = run_download({entry_of(key, listed, c.ranged)}, *ctx);
    ASSERT_EQ(summary.results.size(), 1u);
    EXPECT_EQ(summary.results[0].second, FileOutcome::done) << pmf::command::log_code(ctx->first_error);
    EXPECT_EQ(read_all(dest() / relative_key(key, "u1001/")), body);
    EXPECT_LE(s3_gets(std::string(c.name) + ".bin"), 3u) << "the object was fetched again and again";
    auto row = store_->select_download_file(job, key);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->expected_size, static_cast<std::int64_t>(c.now));
    ASSERT_FALSE(events_.empty());
    const ProgressEvent& last = events_.back();
    EXPECT_TRUE(last.finished);
    EXPECT_EQ(last.total_bytes, c.now);
    EXPECT_EQ(last.bytes_completed, c.now);
    // Once the file starts over, the bar never shows more than the new total.
    for (const auto& e : events_) EXPECT_LE(e.bytes_completed, e.total_bytes);
  }
}

// The download folder deleted, or replaced by a file, while a file is on
// its way: the run names that local cause, never the farm, and the file is
// left to go on once the folder is mended.
TEST_F(Fx, AFolderThatWentAwayIsToldAsALocalCause) {
  struct Case {
    const char* name;
    bool replaced_by_file;
    const char* reason;
  };
  const Case cases[] = {{"deleted", false, "downloads.dest-gone"}, {"a-file", true, "downloads.dest-not-folder"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    farm_->control_ok("DELETE", "/requests");
    farm_->control_ok("DELETE", "/objects/read-quirks");
    std::filesystem::create_directories(dest());
    const std::string job = "job-gone-" + std::to_string(n);
    std::string key = std::string("u1001/gone/") + c.name + "/a.bin";
    auto s = seed(key, random_bytes(300'000, 800 + n++));
    // The first answer holds half way until released.
    quirk({{"key", key}, {"stall_after", 150'000}, {"stall_ms", 0}, {"count", 1}});
    auto ctx = make_run(job);
    auto fut = std::async(std::launch::async, [&] { return run_download({entry_of(key, s)}, *ctx); });
    for (int i = 0; i < 500 && s3_gets(std::string(c.name) + "/a.bin") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::filesystem::remove_all(dest());
    if (c.replaced_by_file) std::ofstream(dest()) << "not a folder";
    farm_->control_ok("POST", "/release-hangs");
    auto summary = fut.get();
    ASSERT_EQ(summary.results.size(), 1u);
    EXPECT_EQ(summary.results[0].second, FileOutcome::unfinished);
    EXPECT_EQ(pmf::command::log_code(ctx->first_error), c.reason);
    auto row = store_->select_download_file(job, key);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->is(state::DownloadFileState::in_progress)) << state::download_file_state_text(row->state);
    std::filesystem::remove_all(dest());
  }
}

// The free-space check counts the bytes still to write: a folder already
// here needs none, a large file whose ".part" file holds its whole size
// needs none; a file never begun needs its size and 5 %.
TEST_F(Fx, AResumeNeedsSpaceOnlyForWhatIsLeft) {
  struct Case {
    const char* name;
    bool begun_whole;  // the ".part" file holds every byte (preallocated)
    bool done;         // the file is in place and its row done
    bool refused;
  };
  const std::vector<Case> cases = {{"never begun", false, false, true},
                                   {"a preallocated part", true, false, false},
                                   {"already here", false, true, false}};
  set_free_space_probe([](const std::filesystem::path&) { return std::optional<std::uint64_t>(100'000); });
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job = "job-space-" + std::to_string(n);
    std::string key = "u1001/space" + std::to_string(n++) + "/big.bin";
    std::string body = random_bytes(600'000, 700 + n);
    auto s = seed(key, body);
    store_->upsert_download_job(job, "u1001/", dest().string());
    if (c.begun_whole) left_in_progress(job, key, s, body, 0);
    if (c.done) {
      left_in_progress(job, key, s, "", 0);
      auto final_path = dest() / relative_key(key, "u1001/");
      std::filesystem::remove(part_path_for(final_path));
      std::ofstream(final_path, std::ios::binary) << body;
      store_->update_download_file_state(store_->select_download_file(job, key)->id.value(),
                                         state::DownloadFileState::done);
    }
    std::promise<RunSummary> ended;
    try {
      start_job(job, dest(), {entry_of(key, s)}, [&](const RunSummary& r) { ended.set_value(r); });
      EXPECT_FALSE(c.refused) << "started with too little space";
    } catch (const command::CmdError& e) {
      EXPECT_TRUE(c.refused) << e.message;
      EXPECT_EQ(e.code, pmf::command::Code::downloads_disk_full);
      EXPECT_EQ(e.message, "need ~630000 bytes (with 5% headroom) but only 100000 free on the target volume");
      continue;
    }
    auto fut = ended.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(fut.get().complete);
    EXPECT_EQ(read_all(dest() / relative_key(key, "u1001/")), body);
  }
}

}  // namespace
}  // namespace pmf::transport::download::test
