// What a run's progress messages claim: the rate of the bytes that move, a
// wait told as a wait, a fresh rate after a pause, bytes that never pass the
// total or reach it before the files do, and a time left from what remains.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/progress.hpp"

namespace {

using pmf::transport::ProgressEmitter;
using pmf::transport::ProgressEvent;
using namespace std::chrono_literals;

struct Clocked {
  std::vector<ProgressEvent> sent;
  ProgressEmitter::Clock::time_point t = ProgressEmitter::Clock::now();
  ProgressEmitter em;
  Clocked(std::uint64_t total, std::uint32_t files)
      : em([this](const ProgressEvent& e) { sent.push_back(e); }, total, files) {
    em.now = [this] { return t; };
  }
  const ProgressEvent& at(std::chrono::milliseconds later) {
    t += later;
    em.emit_progress(true);
    return sent.back();
  }
};

// Files that end within the throttle's 100 ms share a message; the one held
// back goes with the ticker's first call after the window, so the last count
// is never left unsaid while nothing else moves.
TEST(ProgressFigures, FilesEndingTogetherShareAMessageAndTheLastCountIsTold) {
  Clocked c(0, 500);
  for (int i = 0; i < 500; ++i) {
    c.t += 1ms;
    c.em.files_ended();
  }
  ASSERT_EQ(c.sent.size(), 5u) << "one message each 100 ms";
  EXPECT_EQ(c.sent.back().files_completed, 401u);
  c.em.tick();
  EXPECT_EQ(c.sent.size(), 5u) << "within the window";
  c.t += 1ms;
  c.em.tick();
  ASSERT_EQ(c.sent.size(), 6u);
  EXPECT_EQ(c.sent.back().files_completed, 500u);
  c.t += 200ms;
  c.em.tick();
  EXPECT_EQ(c.sent.size(), 6u) << "nothing owed, not quiet for a second";
}

TEST(ProgressFigures, ARateWithoutNewBytesDecaysThenTheRunWaits) {
  Clocked c(100'000'000, 1);
  for (int i = 0; i < 6; ++i) {
    c.em.bytes_done += 500'000;
    c.at(500ms);
  }
  double last = c.sent.back().bytes_per_sec;
  ASSERT_NEAR(last, 1'000'000, 100);  // the first window opens a moment before the seam's clock
  // The farm stops answering: the ticks that follow carry no new bytes.
  const auto wait_after =
      std::chrono::duration_cast<std::chrono::seconds>(pmf::transport::RateEta::kWaitingAfter).count();
  for (int s = 1; s < wait_after; ++s) {
    const auto& e = c.at(1000ms);
    EXPECT_LT(e.bytes_per_sec, last) << "second " << s << " of the stall";
    EXPECT_GT(e.bytes_per_sec, 0) << "second " << s << " of the stall";
    last = e.bytes_per_sec;
  }
  const auto& waiting = c.at(1000ms);
  EXPECT_EQ(waiting.bytes_per_sec, 0) << "seconds without a byte: waiting, not a frozen speed";
  EXPECT_EQ(waiting.eta_seconds, -1);
  EXPECT_FALSE(waiting.finished);
  const auto& still = c.at(80'000ms);
  EXPECT_EQ(still.bytes_per_sec, 0);
  // Bytes move again: the rate comes from the new window alone, not from
  // the minutes spent waiting.
  c.em.bytes_done += 1'000;
  c.at(10ms);
  c.em.bytes_done += 2'000'000;
  const auto& back = c.at(1000ms);
  EXPECT_NEAR(back.bytes_per_sec, 2'000'000, 1);
}

TEST(ProgressFigures, TheRateStartsAfreshOnResume) {
  Clocked c(100'000'000, 1);
  std::atomic<bool> paused{false};
  c.em.set_pause_probe([&] { return paused.load(); });
  for (int i = 0; i < 4; ++i) {
    c.em.bytes_done += 4'000'000;
    c.at(1000ms);
  }
  ASSERT_NEAR(c.sent.back().bytes_per_sec, 4'000'000, 100);
  paused = true;
  // Parts already in flight still land while the run is paused.
  c.em.bytes_done += 1'000'000;
  const auto& held = c.at(300ms);
  EXPECT_EQ(held.bytes_per_sec, 0);
  EXPECT_EQ(held.eta_seconds, -1);
  c.at(2000ms);
  paused = false;
  c.at(50ms);  // the first message after Resume opens the new window
  c.em.bytes_done += 1'000'000;
  const auto& fresh = c.at(1000ms);
  EXPECT_NEAR(fresh.bytes_per_sec, 1'000'000, 1) << "the rate of before the pause, or the pause itself, leaks in";
  EXPECT_NEAR(fresh.eta_seconds, (100'000'000.0 - 18'000'000) / 1'000'000, 1e-6);
}

TEST(ProgressFigures, BytesStayWithinTheTotalAndShortOfItWhileFilesRemain) {
  struct Case {
    std::uint64_t bytes;
    std::uint64_t files;
    std::uint64_t shown;
  };
  // 3 files of 1000 bytes in all.
  for (const Case& k : std::vector<Case>{{400, 0, 400},
                                         {1000, 2, 999},  // every byte up, the last file not taken yet
                                         {1000, 3, 1000},
                                         {1800, 2, 999},  // a retry counted a file twice
                                         {1800, 3, 1000}}) {
    ProgressEmitter em({}, 1000, 3);
    em.bytes_done = k.bytes;
    em.files_done = k.files;
    EXPECT_EQ(em.snapshot().bytes_completed, k.shown) << k.bytes << " bytes, " << k.files << " files";
  }
  // Zero bytes in all: nothing to hold back.
  ProgressEmitter empty({}, 0, 2);
  EXPECT_EQ(empty.snapshot().bytes_completed, 0u);
}

TEST(ProgressFigures, TimeLeftCountsTheFilesLeftToo) {
  // 20 files, the bytes almost all in the first: the last small files take
  // their round trips whatever their size.
  Clocked c(10'019'000, 20);
  c.em.bytes_done = 10'000'000;
  c.em.files_done = 1;
  c.at(2000ms);
  for (int i = 0; i < 9; ++i) {
    c.em.bytes_done += 1000;
    c.em.files_done += 1;
    c.at(1000ms);
  }
  const auto& e = c.sent.back();
  ASSERT_GT(e.bytes_per_sec, 1);
  // Files ending a second apart, 10 left: about 10 s, not the 0 s the bytes alone give.
  EXPECT_NEAR(e.eta_seconds, 10.0, 0.5);
}

// A slow line carries a few files at a time, which share it and end
// together: 20 files of one second of the line each end after 20 s, the
// next 20 after 40 s. The files in flight are in the bytes left, and the
// pace of the files to come is that of the recent ends: the seconds since
// the last batch ended are no pace of its own.
TEST(ProgressFigures, TimeLeftIsTheLinesWhileFilesShareIt) {
  constexpr std::uint64_t kFile = 250'000;  // a second of the line
  constexpr int kFiles = 200, kAtOnce = 20;
  Clocked c(kFiles * kFile, kFiles);
  c.em.rate_from_wire();
  struct Body {
    std::unique_ptr<ProgressEmitter::MovingFile> file;
    std::unique_ptr<ProgressEmitter::Sending> sending;
    std::uint64_t carried = 0;
  };
  std::vector<Body> flight;
  int started = 0;
  auto refill = [&] {
    while (flight.size() < kAtOnce && started < kFiles) {
      flight.push_back({std::make_unique<ProgressEmitter::MovingFile>(c.em, "f" + std::to_string(started++)),
                        std::make_unique<ProgressEmitter::Sending>(c.em), 0});
    }
  };
  refill();
  double worst = 0;
  for (int s = 1; s <= 60; ++s) {
    for (auto& b : flight) b.sending->sent(b.carried += kFile / kAtOnce);
    std::erase_if(flight, [&](Body& b) {
      if (b.carried < kFile) return false;
      b.sending->landed(kFile);
      c.em.files_done += 1;
      return true;
    });
    refill();
    const auto& e = c.at(1000ms);
    const double truth = double(kFiles - s) * kFile / 250'000;
    if (s < 15) continue;
    worst = std::max(worst, std::abs(e.eta_seconds - truth) / truth);
    EXPECT_NEAR(e.bytes_per_sec, 250'000, 2'500) << "second " << s;
  }
  EXPECT_LT(worst, 0.1) << "the time left strays from what the line needs";
}

TEST(ProgressFigures, BytesOnTheirWayCountAsCarriedAndGoBackWhenCut) {
  Clocked c(80'000'000, 2);
  c.em.rate_from_wire();
  {
    ProgressEmitter::Sending part(c.em);
    for (int i = 1; i <= 4; ++i) {
      part.sent(i * 1'000'000);
      c.at(1000ms);
    }
    const auto& e = c.sent.back();
    EXPECT_EQ(e.bytes_completed, 4'000'000u) << "the bar stood still while the line carried the part";
    EXPECT_NEAR(e.bytes_per_sec, 1'000'000, 100);
    EXPECT_NEAR(e.eta_seconds, 76.0, 1e-3);
    part.sent(0);  // the transport sends the body again from its start
    part.sent(500'000);
    EXPECT_EQ(c.at(100ms).bytes_completed, 500'000u);
  }
  // The part was cut: its bytes are taken back, from the rate too: storage
  // took nothing, so no speed and no time left are told.
  const auto& after = c.at(1000ms);
  EXPECT_EQ(after.bytes_completed, 0u);
  EXPECT_EQ(after.bytes_per_sec, 0);
  EXPECT_EQ(after.eta_seconds, -1);
  // Storage takes a body: its bytes count once, as done.
  {
    ProgressEmitter::Sending part(c.em);
    part.sent(3'000'000);
    part.landed(3'000'000);
  }
  EXPECT_EQ(c.at(1000ms).bytes_completed, 3'000'000u);
  EXPECT_EQ(c.em.bytes_done.load(), 3'000'000u);
}

// Storage that refuses every body took nothing, however fast the line
// carried it: no rate and no time left, while the run retries, while it
// says it waits, and in the message that ends it failed.
TEST(ProgressFigures, BodiesStorageRefusedClaimNoSpeedNorTimeLeft) {
  Clocked c(80'000'000, 2);
  c.em.rate_from_wire();
  bool waiting = false;
  c.em.set_waiting_probe([&] { return waiting; });
  auto refused_body = [&] {
    ProgressEmitter::Sending part(c.em);
    for (int i = 1; i <= 4; ++i) {
      part.sent(i * 2'000'000);
      c.at(300ms);
    }
  };
  for (int round = 0; round < 5; ++round) refused_body();
  const auto& retrying = c.at(100ms);
  EXPECT_EQ(retrying.bytes_per_sec, 0) << "bodies storage refused were told as speed";
  EXPECT_EQ(retrying.eta_seconds, -1);
  // A body on its way while the run waits for storage claims nothing either.
  waiting = true;
  {
    ProgressEmitter::Sending part(c.em);
    part.sent(3'000'000);
    const auto& e = c.at(1000ms);
    EXPECT_TRUE(e.waiting);
    EXPECT_EQ(e.bytes_per_sec, 0) << "a waiting run told a speed";
    EXPECT_EQ(e.eta_seconds, -1) << "a waiting run told a time left";
  }
  // Storage takes bodies again: the rate is what it took.
  waiting = false;
  for (int i = 0; i < 6; ++i) {
    ProgressEmitter::Sending part(c.em);
    part.sent(1'000'000);
    c.at(1000ms);
    part.landed(1'000'000);
  }
  EXPECT_NEAR(c.at(0ms).bytes_per_sec, 1'000'000, 1000);
  c.em.set_run_status(pmf::transport::UploadOutcome::failed, 0, 2, "transfers.storage-busy", {});
  const auto& last = c.sent.back();
  EXPECT_TRUE(last.finished);
  EXPECT_EQ(last.eta_seconds, -1) << "a failed run still told a time left";
  EXPECT_EQ(last.bytes_per_sec, 0);
}

TEST(ProgressFigures, AStalledRunStillSpeaksAndStopsWhenFinished) {
  std::mutex mu;
  std::vector<ProgressEvent> sent;
  auto em = pmf::transport::new_progress_emitter(
      [&](const ProgressEvent& e) {
        std::lock_guard l(mu);
        sent.push_back(e);
      },
      1000, 1);
  auto count = [&] {
    std::lock_guard l(mu);
    return sent.size();
  };
  // Nothing moves and nobody calls the emitter: the ticker does.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (count() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_GE(count(), 2u) << "a run that moves nothing sends nothing";
  em->set_run_status(pmf::transport::UploadOutcome::complete, 0, 0, std::nullopt, {});
  std::size_t at_end = count();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count(), at_end) << "a finished run speaks after its last message";
  em.reset();
}

}  // namespace
