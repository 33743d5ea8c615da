// A download as a studio line sees it, against the emulator: storage that
// goes quiet, an answer cut whose resume is answered with the whole object
// again, a pause and a resume, and a file left half done by an earlier run.
// What the progress messages said must hold: bytes never above the total,
// never all of them while a file is left, a wait told as a wait, no speed
// while paused, and 100 % at the end.
#include <thread>

#include "download_fixture.hpp"
#include "support/progress_checks.hpp"
#include "transport/download/safe_path.hpp"

namespace pmf::transport::download::test {
namespace {

using namespace std::chrono_literals;
using Fx = DownloadFixture;
using pmf::test::expect_truthful;

struct Story {
  std::mutex mu;
  std::vector<ProgressEvent> events;
  std::vector<ProgressEvent> copy() {
    std::lock_guard l(mu);
    return events;
  }
};

TEST_F(Fx, ProgressMessagesTellTheTruthThroughStallCutAndPause) {
  const std::string quiet = "u1001/story/quiet.bin", cut = "u1001/story/cut.bin", big = "u1001/story/big.bin";
  std::string b1 = random_bytes(500'000, 61), b2 = random_bytes(600'000, 62), b3 = random_bytes(3'000'000, 63);
  auto s1 = seed(quiet, b1), s2 = seed(cut, b2), s3 = seed(big, b3);
  // Quiet for 7 s after 100 kB, then the answer ends short.
  quirk({{"key", quiet}, {"stall_after", 100'000}, {"stall_ms", 7000}, {"count", 1}});
  // Cut after 200 kB; the resume's Range is ignored and the whole object comes again.
  quirk({{"key", cut}, {"cut_after", 200'000}, {"ignore_range", true}, {"count", 1}});
  const std::uint64_t total = b1.size() + b2.size() + b3.size();
  Story story;
  auto progress = new_progress_emitter(
      [&story](const ProgressEvent& e) {
        std::lock_guard l(story.mu);
        story.events.push_back(e);
      },
      total, 3);
  store_->upsert_download_job("job-story", "u1001/", dest().string());
  auto signer = new_download_signer(api_, *http_, pmf::platform::system_clock());
  signer->timeout = std::chrono::seconds(20);
  auto tuning = fast_tuning();
  // One file after the other (the largest first), in both lanes: the quiet one goes alone.
  tuning.parallel = 1;
  tuning.single_stream_parallel = 1;
  auto run = build_run_context(signer, budget_, *store_, progress, "job-story", "u1001/", dest(), tuning);
  auto pause = std::make_shared<util::sync::Watch<bool>>(false);
  run->job_pause = pause;
  follow_pauses(*run);

  std::thread t([&] { run_download({entry_of(quiet, s1), entry_of(cut, s2), entry_of(big, s3)}, *run); });
  // The big file is going: hold it a while.
  auto end = std::chrono::steady_clock::now() + 60s;
  while (progress->bytes_done.load() < 500'000 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  pause->set(true);
  std::size_t paused_from = story.copy().size();
  std::this_thread::sleep_for(2500ms);
  std::size_t paused_to = story.copy().size();
  pause->set(false);
  t.join();

  EXPECT_EQ(read_all(dest() / "story/quiet.bin"), b1);
  EXPECT_EQ(read_all(dest() / "story/cut.bin"), b2);
  EXPECT_EQ(read_all(dest() / "story/big.bin"), b3);
  auto events = story.copy();
  expect_truthful(events);
  ASSERT_GT(paused_to, paused_from + 1) << "a paused run still speaks";
  bool waited = false;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (i > paused_from && i < paused_to) {
      EXPECT_EQ(e.bytes_per_sec, 0) << "a speed while paused, message " << i;
    }
    // The quiet file's wait (it goes last, being the smallest).
    if (e.files_completed == 2 && !e.finished && e.bytes_per_sec == 0 && e.eta_seconds == -1) waited = true;
  }
  EXPECT_TRUE(waited) << "the quiet storage was never told as a wait";
}

// A file left half done by an earlier run: what is on disk counts, so the
// run that finishes it ends at 100 %, not at the share it fetched itself.
TEST_F(Fx, AResumedFileEndsAtTheWholeOfItsBytes) {
  const std::string key = "u1001/again/half.bin";
  std::string body = random_bytes(1'000'000, 64);
  auto s = seed(key, body);
  store_->upsert_download_job("job-again", "u1001/", dest().string());
  left_in_progress("job-again", key, s, body.substr(0, 400'000), 400'000);
  Story story;
  auto progress = std::make_shared<ProgressEmitter>(
      [&story](const ProgressEvent& e) {
        std::lock_guard l(story.mu);
        story.events.push_back(e);
      },
      body.size(), 1);
  auto run = build_run_context(new_download_signer(api_, *http_, pmf::platform::system_clock()), budget_, *store_,
                               progress, "job-again", "u1001/", dest(), fast_tuning());
  auto summary = run_download({entry_of(key, s)}, *run);
  EXPECT_TRUE(summary.complete);
  EXPECT_EQ(read_all(dest() / "again/half.bin"), body);
  expect_truthful(story.copy());
}

// What a resumed run finds on disk counts as done, never as speed: while
// storage gives nothing, a run that found megabytes in place shows no rate
// and no time left drawn from them.
TEST_F(Fx, BytesFoundOnDiskCountWithoutASpeed) {
  const std::string found = "u1001/found/big.bin", stalled = "u1001/found/next.bin";
  std::string b1 = random_bytes(3'000'000, 65), b2 = random_bytes(200'000, 66);
  auto s1 = seed(found, b1), s2 = seed(stalled, b2);
  store_->upsert_download_job("job-found", "u1001/", dest().string());
  left_in_progress("job-found", found, s1, b1, static_cast<std::int64_t>(b1.size()));
  farm_->add_fault(
      {{"server", "s3"}, {"method", "GET"}, {"path_prefix", "/pmf-emu-bucket/" + stalled}, {"hang", true}});
  Story story;
  auto progress = new_progress_emitter(
      [&story](const ProgressEvent& e) {
        std::lock_guard l(story.mu);
        story.events.push_back(e);
      },
      b1.size() + b2.size(), 2);
  auto run = build_run_context(new_download_signer(api_, *http_, pmf::platform::system_clock()), budget_, *store_,
                               progress, "job-found", "u1001/", dest(), fast_tuning());
  std::thread t([&] { run_download({entry_of(found, s1), entry_of(stalled, s2)}, *run); });
  auto end = std::chrono::steady_clock::now() + 30s;
  while (progress->files_done.load() < 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  // A few of the emitter's own messages while nothing moves.
  std::this_thread::sleep_for(2500ms);
  run->cancelled.request_stop();
  farm_->control_ok("DELETE", "/faults");
  t.join();
  ASSERT_EQ(progress->files_done.load(), 1u) << "the file on disk was not taken as done";
  int judged = 0;
  for (const auto& e : story.copy()) {
    if (e.finished || e.bytes_completed < b1.size()) continue;
    ++judged;
    EXPECT_EQ(e.bytes_per_sec, 0) << "bytes found on disk told as speed";
  }
  EXPECT_GE(judged, 2);
}

}  // namespace
}  // namespace pmf::transport::download::test
