// An upload as a studio line sees it, against the emulator: storage that
// goes quiet, an answer cut and sent again, a pause and a resume. What the
// progress messages said on the way must hold: bytes never above the total,
// never all of them while a file is left, a wait told as a wait, the pause
// without a speed, and 100 % at the end. A paused run whose last parts were
// already in flight waits for Resume before the farm is asked to take it.
#include <future>
#include <mutex>
#include <thread>

#include "support/progress_checks.hpp"
#include "upload_test_util.hpp"

using namespace pmf::test;
using namespace std::chrono_literals;
using RunKind = up::UploadRunState::Kind;

namespace {

std::vector<pmf::transport::ProgressEvent> copy_events(const TestRun& run) {
  std::lock_guard l(*run.events_mu);
  return *run.events;
}

// Every byte of the run's bodies carried by the line: the figures show all
// but the last byte, which waits for the file's end.
bool all_carried(const TestRun& run, std::uint64_t total) {
  return run.orch->progress->snapshot().bytes_completed + 1 >= total;
}

template <class Pred>
void wait_until(Pred pred, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) FAIL() << "waited in vain";
    std::this_thread::sleep_for(5ms);
  }
}

TEST_F(UploadTest, ProgressMessagesTellTheTruthThroughStallCutAndPause) {
  constexpr std::uint64_t kPart = 256 * 1024, kParts = 12;
  auto files = std::vector{spec("story.bin", dir_.write("story.bin", kPart * kParts, 3), kPart)};
  const std::string path = "/pmf-emu-bucket/" + prefix_ + "/";
  // The first part's answer is held back for 7 s, the next one is cut.
  farm().add_fault({{"server", "s3"}, {"method", "PUT"}, {"path_prefix", path}, {"delay_ms", 7000}, {"count", 1}});
  farm().add_fault({{"server", "s3"}, {"method", "PUT"}, {"path_prefix", path}, {"cut", true}, {"count", 1}});
  auto tuning = fast_tuning();
  tuning.part_concurrency = 1;
  auto run = engine(files, tuning);
  auto mine = std::make_shared<pmf::util::sync::Watch<bool>>(false);
  up::with_own_pause(*run->orch, mine);
  auto fut = std::async(std::launch::async, [&] { return up::run_project_upload(*run->orch, files); });

  wait_until([&] { return run->orch->progress->bytes_done.load() >= 4 * kPart; });
  mine->set(true);
  std::size_t paused_from = copy_events(*run).size();
  std::this_thread::sleep_for(2500ms);
  std::size_t paused_to = copy_events(*run).size();
  EXPECT_EQ(fut.wait_for(0ms), std::future_status::timeout);
  mine->set(false);
  auto result = fut.get();
  ASSERT_EQ(result.state.kind, RunKind::complete) << result.failed_reason.value_or("");
  EXPECT_GE(count_requests(farm(), "PUT", "/story.bin"), kParts + 1) << "the cut part was sent again";

  auto events = copy_events(*run);
  ASSERT_GT(paused_to, paused_from + 1) << "a paused run still speaks";
  expect_truthful(events);
  bool waited = false;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    SCOPED_TRACE(i);
    // Once the pause had surely reached the emitter (its next message).
    if (i > paused_from && i < paused_to) {
      EXPECT_EQ(e.bytes_per_sec, 0) << "a speed while paused";
    }
    if (i < paused_from && !e.finished && e.bytes_per_sec == 0 && e.eta_seconds == -1 && e.stalls == 0) waited = true;
  }
  EXPECT_TRUE(waited) << "the held answer was never told as a wait";
}

TEST_F(UploadTest, APausedRunWhosePartsWereInFlightWaitsForResume) {
  constexpr std::uint64_t kPart = 64 * 1024, kParts = 5;
  auto files = std::vector{spec("all.bin", dir_.write("all.bin", kPart * kParts, 4), kPart)};
  // Every part goes at once and storage takes a while to answer each.
  farm().add_fault(
      {{"server", "s3"}, {"method", "PUT"}, {"path_prefix", "/pmf-emu-bucket/" + prefix_ + "/"}, {"delay_ms", 2000}});
  auto tuning = fast_tuning();
  tuning.part_concurrency = kParts;
  auto run = engine(files, tuning);
  auto mine = std::make_shared<pmf::util::sync::Watch<bool>>(false);
  up::with_own_pause(*run->orch, mine);
  auto fut = std::async(std::launch::async, [&] { return up::run_project_upload(*run->orch, files); });
  farm().wait_for_requests("PUT", "/all.bin", kParts);
  // Paused once the line has carried every body: those wait for their
  // answers through the pause (a body still on its way would be cut).
  wait_until([&] { return all_carried(*run, kPart * kParts); });
  mine->set(true);
  // The parts land, the file is put together; the farm is not asked to
  // take the upload while it is paused.
  wait_until([&] { return run->orch->progress->files_done.load() == 1; });
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(fut.wait_for(0ms), std::future_status::timeout) << "the paused run finished by itself";
  EXPECT_EQ(count_requests(farm(), "POST", "/uploads/complete"), 0u);
  EXPECT_FALSE(run->last_event().finished);
  mine->set(false);
  auto result = fut.get();
  EXPECT_EQ(result.state.kind, RunKind::complete);
  EXPECT_EQ(run->last_event().bytes_completed, kPart * kParts);
  EXPECT_EQ(count_requests(farm(), "PUT", "/all.bin"), kParts) << "a body carried whole was cut by the pause";

  // Cancelled while it waits: it ends cancelled, not as a failure.
  farm().control_ok("DELETE", "/faults");
  auto again = std::vector{spec("second.bin", dir_.write("second.bin", kPart * 2, 5), kPart)};
  auto run2 = engine(again, tuning);
  auto held = std::make_shared<pmf::util::sync::Watch<bool>>(false);
  up::with_own_pause(*run2->orch, held);
  farm().add_fault(
      {{"server", "s3"}, {"method", "PUT"}, {"path_prefix", "/pmf-emu-bucket/" + prefix_ + "/"}, {"delay_ms", 2000}});
  auto fut2 = std::async(std::launch::async, [&] { return up::run_project_upload(*run2->orch, again); });
  farm().wait_for_requests("PUT", "/second.bin", 2);
  wait_until([&] { return all_carried(*run2, kPart * 2); });
  held->set(true);
  wait_until([&] { return run2->orch->progress->files_done.load() == 1; });
  run2->orch->cancel.request_stop();
  auto r2 = fut2.get();
  EXPECT_EQ(r2.state.kind, RunKind::incomplete_retryable);
  EXPECT_EQ(r2.failed_reason, "cancelled");
  farm().control_ok("DELETE", "/faults");
}

}  // namespace
