// The small shared building blocks: CRC and its combination, checksum text, backoff,
// byte budget, part pacer, pause gate, progress throttle, part plan, signed-header test,
// schedule order and the shared-lease registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/run_folder.hpp"
#include "transport/signed_url.hpp"
#include "transport/upload/engine.hpp"
#include "transport/upload/integrity.hpp"
#include "transport/upload/part_pacer.hpp"
#include "util/error.hpp"

namespace up = pmf::transport::upload;
using namespace std::chrono_literals;

TEST(UploadCrc, StandardCheckValueCombineAndText) {
  std::string digits = "123456789";
  EXPECT_EQ(up::crc32_update(0, digits.data(), digits.size()), 0xCBF43926u);
  EXPECT_EQ(up::checksum_text(0), "AAAAAA==");
  EXPECT_EQ(up::checksum_text(0xCBF43926u), "y/Q5Jg==");
  // Combining the pieces gives the CRC of the whole, empty pieces anywhere.
  std::string a = "hello, ", b = "multipart world";
  std::uint32_t whole = up::crc32_update(0, (a + b).data(), a.size() + b.size());
  std::vector<up::CrcPiece> pieces = {{0, 0},
                                      {up::crc32_update(0, a.data(), a.size()), a.size()},
                                      {0, 0},
                                      {up::crc32_update(0, b.data(), b.size()), b.size()}};
  EXPECT_EQ(up::crc32_combine_parts(pieces), whole);
  EXPECT_EQ(up::crc32_combine_parts({}), 0u);
}

TEST(UploadCrc, RangeOfAFileAndMissingFile) {
  std::string path = (pmf::test::run_folder() / "crc_digits").string();
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fputs("123456789", f);
    std::fclose(f);
  }
  EXPECT_EQ(up::read_part_crc(path, 0, 9), 0xCBF43926u);
  std::string mid = "34567";
  EXPECT_EQ(up::read_part_crc(path, 2, 5), up::crc32_update(0, mid.data(), mid.size()));
  // A range past the end gives the CRC of what exists.
  EXPECT_EQ(up::read_part_crc(path, 2, 100), up::crc32_update(0, "3456789", 7));
  EXPECT_THROW(up::read_part_crc(path + ".none", 0, 1), std::system_error);
  std::filesystem::remove(path);
}

// Long ranges are hashed in two or four pieces at once: the CRC is the
// range's, wherever in the range the file ends.
TEST(UploadCrc, LongRangesGiveTheCrcOfTheBytesThere) {
  std::string bytes(36u << 20, '\0');
  std::mt19937_64 gen(5);
  for (auto& c : bytes) c = static_cast<char>(gen());
  std::string path = (pmf::test::run_folder() / "crc_long").string();
  std::ofstream(path, std::ios::binary) << bytes;
  struct Case {
    std::uint64_t offset, length;
  };
  for (const Case& c : std::vector<Case>{{0, 12u << 20},          // two halves
                                         {3, (10u << 20) + 1},    // two halves, an odd length
                                         {26u << 20, 16u << 20},  // ends in the second half
                                         {0, 36u << 20},          // the whole file in quarters
                                         {3, (34u << 20) + 1},    // quarters, an odd length
                                         {1u << 20, 48u << 20},   // ends in the third quarter
                                         {20u << 20, 40u << 20},  // ends in the second quarter
                                         {0, 160u << 20}}) {      // ends in the first quarter
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    std::string_view there = std::string_view(bytes).substr(c.offset, c.length);
    EXPECT_EQ(up::read_part_crc(path, c.offset, c.length), up::crc32_update(0, there.data(), there.size()));
  }
  std::filesystem::remove(path);
}

TEST(UploadBackoff, StaysWithinTheCappedCeiling) {
  struct Case {
    std::uint64_t base, max;
    std::uint32_t attempt;
    std::uint64_t ceiling;
  };
  for (const Case& c : std::vector<Case>{{50, 20000, 1, 50},
                                         {50, 20000, 4, 400},
                                         {50, 20000, 10, 20000},
                                         {UINT64_MAX / 2, 777, 3, 777},
                                         {50, 20000, 0, 50}}) {
    for (int i = 0; i < 50; ++i) EXPECT_LE(up::backoff_delay(c.base, c.max, c.attempt).count(), c.ceiling);
  }
}

TEST(UploadBudget, PermitsAndClampAndCounters) {
  pmf::util::sync::Semaphore sem(2048);
  up::ByteBudget budget(sem);
  struct Case {
    std::uint64_t bytes, permits;
  };
  for (const Case& c :
       std::vector<Case>{{0, 1}, {1 << 20, 1}, {(1 << 20) + 1, 2}, {16ull << 20, 16}, {5ull << 30, 2048}}) {
    auto lease = up::acquire_byte_budget(budget, c.bytes);
    EXPECT_EQ(lease.permits(), c.permits) << c.bytes;
    EXPECT_EQ(budget.bytes_in_flight.load(), c.bytes);
  }
  EXPECT_EQ(budget.bytes_in_flight.load(), 0u);
  EXPECT_EQ(budget.peak_in_flight.load(), 5ull << 30);
  // With everything held, a 1-permit request waits until a lease ends.
  auto all = std::make_unique<up::BudgetLease>(up::acquire_byte_budget(budget, 2048ull << 20));
  auto waiter = std::async(std::launch::async, [&] { return up::acquire_byte_budget(budget, 1).permits(); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  all.reset();
  EXPECT_EQ(waiter.get(), 1u);
}

// The pacer on a clock of its own: before a rate is measured the opening
// bytes of whole files may be in flight, and a part waits beside another
// body; then what the measured rate carries within the
// horizon; one body always; time with no body on the wire does not lower
// the rate, and a body sent again counts again. A line that carries many
// bytes at once is measured at once. Bodies go in the order they asked: a
// small one that would fit waits behind a large one that does not.
TEST(UploadPartPacer, BodiesInFlightFollowTheMeasuredRate) {
  up::PartPacer p;
  auto clock = std::make_shared<std::atomic<std::int64_t>>(0);  // ms
  p.now = [clock] { return up::PartPacer::Clock::time_point(std::chrono::milliseconds(clock->load())); };
  p.horizon = 10s;
  p.opening_bytes = 100;
  p.least_measured_bytes = 1000;
  p.window = 60s;  // the whole test
  using Body = up::PartPacer::Body;
  auto ask = [&](std::uint64_t length, std::stop_source& stop, Body body = Body::file) {
    return std::async(std::launch::async,
                      [&p, length, body, t = stop.get_token()] { return p.admit(length, t, body); });
  };
  auto admitted_now = [&](std::uint64_t length, Body body = Body::file) {
    std::stop_source stop;
    auto fut = ask(length, stop, body);
    bool now = fut.wait_for(600ms) == std::future_status::ready;
    if (!now) stop.request_stop();
    return std::make_pair(now, fut.get());
  };
  // Larger than the opening bytes: alone, it goes.
  auto [first_now, first] = admitted_now(500);
  ASSERT_TRUE(first_now && first);
  first.reset();
  auto [a_now, a] = admitted_now(60);
  ASSERT_TRUE(a_now && a);
  EXPECT_FALSE(admitted_now(60).first) << "120 in flight is beyond the opening 100";
  EXPECT_TRUE(admitted_now(30).first) << "90 in flight is within the opening 100";
  EXPECT_FALSE(admitted_now(30, Body::part).first) << "a part went beside another body before the measure";
  EXPECT_EQ(p.rate(), 0) << "nothing measured yet";
  // 50 bytes carried in 2 s on the wire: 25 B/s, 250 within the horizon.
  a->attempt_started();
  a->on_wire(10);
  EXPECT_EQ(p.rate(), 0);
  clock->store(2000);
  a->on_wire(50);
  EXPECT_DOUBLE_EQ(p.rate(), 25);
  auto [b_now, b] = admitted_now(60);
  ASSERT_TRUE(b_now && b);
  EXPECT_FALSE(admitted_now(200).first) << "320 in flight is beyond 250";
  // 3 s with nothing on the wire leave the rate as it was.
  a->attempt_ended();
  clock->store(5000);
  EXPECT_DOUBLE_EQ(p.rate(), 25);
  // 30 bytes, then sent again from its start (a dead connection) and 20
  // more: 50 more bytes in 2 s more.
  a->attempt_started();
  a->on_wire(30);
  a->on_wire(0);
  clock->store(7000);
  a->on_wire(20);
  a->attempt_ended();
  EXPECT_DOUBLE_EQ(p.rate(), 25);
  EXPECT_EQ(p.bytes_in_flight(), 120u);
  // In order: 300 cannot fit beside 120, and 10, which could, waits behind it.
  std::stop_source s300, s10;
  auto large = ask(300, s300);
  std::this_thread::sleep_for(50ms);
  auto small = ask(10, s10);
  EXPECT_EQ(small.wait_for(600ms), std::future_status::timeout) << "a later small body went first";
  a.reset();
  b.reset();
  auto l = large.get();
  ASSERT_TRUE(l) << "alone, the large body goes";
  EXPECT_EQ(small.wait_for(600ms), std::future_status::timeout) << "310 in flight is beyond 250";
  l.reset();
  EXPECT_TRUE(small.get());
  EXPECT_EQ(p.bytes_in_flight(), 0u);
  // A stopped wait gives no slot.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(p.admit(1000, stop.get_token()));
  // Many bytes in a moment measure a fast line at once.
  up::PartPacer fast;
  fast.now = p.now;
  fast.least_measured_bytes = 1000;
  auto f = fast.admit(5000, {});
  f->attempt_started();
  clock->store(7010);
  f->on_wire(2000);
  EXPECT_DOUBLE_EQ(fast.rate(), 200'000);
}

// Many bodies wait while a few are in flight. An admission or a release
// calls the body at the front of the line alone: a waiting body is woken
// when it is its turn, not at every move of the line (every waiter once woke
// at each, took the lock and found it was not its turn). Bodies far below
// the horizon do not wait for the line's first measure.
TEST(UploadPartPacer, AnAdmissionWakesOnlyTheBodyWhoseTurnItIs) {
  constexpr int kBodies = 32, kRounds = 4;
  {
    SCOPED_TRACE("1 KiB bodies before any measure");
    up::PartPacer p;
    std::vector<std::optional<up::PartPacer::Slot>> held;
    for (int i = 0; i < kBodies; ++i) {
      std::stop_source stop;
      auto fut = std::async(std::launch::async,
                            [&p, t = stop.get_token()] { return p.admit(1024, t, up::PartPacer::Body::file); });
      if (fut.wait_for(10s) != std::future_status::ready) stop.request_stop();
      held.push_back(fut.get());
      ASSERT_TRUE(held.back()) << "body " << i << " waited for the line's measure";
    }
  }
  up::PartPacer p;
  p.opening_bytes = 4 * 100;
  std::atomic<int> at_once{0}, most{0}, admitted{0};
  std::vector<std::thread> bodies;
  for (int i = 0; i < kBodies; ++i)
    bodies.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        auto slot = p.admit(100, {}, up::PartPacer::Body::file);
        if (!slot) return;
        ++admitted;
        const int now = ++at_once;
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(1ms);
        --at_once;
      }
    });
  for (auto& b : bodies) b.join();
  EXPECT_EQ(admitted.load(), kBodies * kRounds);
  EXPECT_LE(most.load(), 4) << "more bodies at once than the opening bytes hold";
  EXPECT_EQ(p.bytes_in_flight(), 0u);
  // The front may be called and find the line still full: once an admission.
  EXPECT_LE(p.idle_wakes(), std::uint64_t(kBodies * kRounds)) << "waiting bodies woken out of their turn";
}

// Bodies larger than the line carries within the horizon, on a clock of the
// test's own: one more goes once the first went a while alone, and more
// follow while the rate rises with each one added, as on a line whose every
// connection is held below the line's rate; on a line that one connection
// fills the rate does not rise, no third goes, and once one of the two ends
// the line goes back to one.
TEST(UploadPartPacer, BodiesBeyondTheHorizonGoWhileEachAddsToTheRate) {
  struct Case {
    const char* name;
    bool each_connection_held;  // else the bodies on the wire share 100 B/s
    std::vector<bool> goes;     // a further body asks after each second
  };
  const std::vector<Case> cases = {{"each connection held to 100 B/s", true, {true, true, true}},
                                   {"a line of 100 B/s", false, {true, false, false}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    up::PartPacer p;
    auto clock = std::make_shared<std::atomic<std::int64_t>>(0);  // ms
    p.now = [clock] { return up::PartPacer::Clock::time_point(std::chrono::milliseconds(clock->load())); };
    p.horizon = 1s;
    p.least_measured_bytes = 1 << 30;
    p.alone_before_more = 1s;
    std::vector<std::optional<up::PartPacer::Slot>> slots;
    std::vector<std::uint64_t> carried;
    auto ask = [&] {
      std::stop_source stop;
      auto fut = std::async(std::launch::async, [&p, t = stop.get_token()] { return p.admit(1000, t); });
      if (fut.wait_for(600ms) != std::future_status::ready) stop.request_stop();
      auto slot = fut.get();
      if (!slot) return false;
      slot->attempt_started();
      slots.push_back(std::move(slot));
      carried.push_back(0);
      return true;
    };
    ASSERT_TRUE(ask());
    auto carry = [&](std::uint64_t secs) {
      clock->fetch_add(static_cast<std::int64_t>(secs) * 1000);
      for (std::size_t b = 0; b < slots.size(); ++b) {
        carried[b] += secs * (c.each_connection_held ? 100 : 100 / slots.size());
        slots[b]->on_wire(carried[b]);
      }
    };
    for (std::size_t s = 0; s < c.goes.size(); ++s) {
      SCOPED_TRACE("second " + std::to_string(s + 1));
      carry(1);
      EXPECT_EQ(ask(), c.goes[s]);
    }
    if (c.each_connection_held) continue;
    carry(10);
    EXPECT_FALSE(ask()) << "no rise, yet a third went";
    slots.front().reset();
    EXPECT_FALSE(ask()) << "one connection fills the line, yet two went again";
  }
}

TEST(UploadPauseGate, BothSwitchesCancelAndResume) {
  pmf::util::sync::Watch<bool> global(false), own(false);
  std::stop_source cancel;
  EXPECT_FALSE(up::wait_if_paused(global, own, cancel.get_token()));
  {
    std::stop_source c2;
    c2.request_stop();
    EXPECT_TRUE(up::wait_if_paused(global, own, c2.get_token()));
  }
  // Global paused, own paused too: a resume of global leaves the waiter on own;
  // global paused again meanwhile makes it wait on global after own clears.
  global.set(true);
  own.set(true);
  auto waiter = std::async(std::launch::async, [&] { return up::wait_if_paused(global, own, cancel.get_token()); });
  EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout);
  global.set(false);
  EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout);
  global.set(true);
  own.set(false);
  EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout);
  global.set(false);
  EXPECT_FALSE(waiter.get());
  // A cancel while paused ends the wait at once.
  global.set(true);
  auto start = std::chrono::steady_clock::now();
  auto cancelled = std::async(std::launch::async, [&] { return up::wait_if_paused(global, own, cancel.get_token()); });
  std::this_thread::sleep_for(20ms);
  cancel.request_stop();
  EXPECT_TRUE(cancelled.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(UploadProgress, ThrottleForceRateAndJson) {
  std::vector<pmf::transport::ProgressEvent> got;
  pmf::transport::ProgressEmitter e([&](const pmf::transport::ProgressEvent& ev) { got.push_back(ev); }, 1000, 3);
  e.emit_progress(false);
  EXPECT_EQ(got.back().bytes_per_sec, 0);
  EXPECT_EQ(got.back().eta_seconds, -1);
  e.emit_progress(false);
  EXPECT_EQ(got.size(), 1u) << "two unforced calls within 100 ms send one event";
  e.emit_progress(true);
  EXPECT_EQ(got.size(), 2u);
  e.set_run_status(pmf::transport::UploadOutcome::partial, 1, 2, std::string("net.unreachable"),
                   {{"k1", std::string("unsent")}, {"k2", std::string("Vanished")}});
  auto j = pmf::transport::to_json(got.back());
  EXPECT_EQ(j.dump(),
            R"({"bytesCompleted":0,"totalBytes":1000,"filesCompleted":0,"totalFiles":3,"etaSeconds":-1.0,)"
            R"("bytesPerSec":0.0,"currentFile":"","finished":true,"outcome":"partial","skipped":1,"failed":2,)"
            R"("failedReason":"net.unreachable","omittedKeys":[{"key":"k1","reason":"unsent"},)"
            R"({"key":"k2","reason":"Vanished"}],"stalls":0,"waiting":false,"waitingStorage":false})");
  EXPECT_EQ(pmf::transport::outcome_text(static_cast<pmf::transport::UploadOutcome>(9)), "in-flight");
}

// File tasks emit from many threads at once; a picture taken earlier
// must never reach the sink after a later one, or the last count
// shown stays below the real one while nothing else happens (a paused run).
TEST(UploadProgress, ConcurrentEmitsReachTheSinkInOrder) {
  constexpr int kThreads = 8, kFiles = 400;
  std::mutex mu;
  std::vector<std::uint32_t> seen;
  pmf::transport::ProgressEmitter e(
      [&](const pmf::transport::ProgressEvent& ev) {
        std::lock_guard l(mu);
        seen.push_back(ev.files_completed);
      },
      0, kThreads * kFiles);
  std::vector<std::thread> lanes;
  for (int t = 0; t < kThreads; ++t)
    lanes.emplace_back([&] {
      for (int i = 0; i < kFiles; ++i) {
        e.files_done.fetch_add(1);
        e.emit_progress(true);
      }
    });
  for (auto& l : lanes) l.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "a stale count was sent after a newer one";
  EXPECT_EQ(seen.back(), static_cast<std::uint32_t>(kThreads * kFiles));
}

// Files that end while a slow sink sends a message do not each wait for a
// message of their own behind every other: the pictures taken meanwhile go
// as one, the newest, once the sink is free. Still one send at a time, and
// every thread returns once its count or a later one was sent.
TEST(UploadProgress, FilesEndingWhileTheSinkIsBusyShareOneMessage) {
  constexpr int kThreads = 16;
  std::mutex mu;
  std::vector<std::uint32_t> seen;
  std::atomic<int> in_sink{0}, most_in_sink{0};
  pmf::transport::ProgressEmitter* emitter = nullptr;
  pmf::transport::ProgressEmitter e(
      [&](const pmf::transport::ProgressEvent& ev) {
        most_in_sink = std::max(most_in_sink.load(), ++in_sink);
        // The first send lasts until every file has ended.
        while (emitter->files_done.load() < kThreads) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(100ms);
        {
          std::lock_guard l(mu);
          seen.push_back(ev.files_completed);
        }
        --in_sink;
      },
      0, kThreads + 1);
  emitter = &e;
  std::vector<std::thread> files;
  for (int t = 0; t < kThreads; ++t)
    files.emplace_back([&] {
      const auto mine = e.files_done.fetch_add(1) + 1;
      e.emit_progress(true);
      std::lock_guard l(mu);
      EXPECT_GE(seen.empty() ? 0u : seen.back(), mine) << "returned before its count was sent";
    });
  for (auto& f : files) f.join();
  EXPECT_EQ(most_in_sink.load(), 1);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), std::uint32_t(kThreads));
  EXPECT_LE(seen.size(), 3u) << "each ended file waited for a message of its own";
}

// A file that ends while another thread sends a message goes on to its
// next file at once: the sender takes its count along before it stops, so
// the last message still holds every file.
TEST(UploadProgress, AFileEndingWhileTheSinkIsBusyDoesNotWaitForIt) {
  std::mutex mu;
  std::condition_variable cv;
  bool in_sink = false, let_go = false;
  std::vector<std::uint32_t> seen;
  pmf::transport::ProgressEmitter e(
      [&](const pmf::transport::ProgressEvent& ev) {
        std::unique_lock l(mu);
        seen.push_back(ev.files_completed);
        in_sink = true;
        cv.notify_all();
        cv.wait(l, [&] { return let_go; });
      },
      0, 2);
  auto t = pmf::transport::ProgressEmitter::Clock::now();
  e.now = [&] { return t; };
  e.files_done.fetch_add(1);
  std::thread sender([&] { e.emit_progress(true); });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return in_sink; });
    t += 200ms;  // past the throttle
  }
  auto ended = std::async(std::launch::async, [&] { e.files_ended(); });
  const bool returned = ended.wait_for(30s) == std::future_status::ready;
  {
    std::lock_guard l(mu);
    let_go = true;
  }
  cv.notify_all();
  sender.join();
  ended.get();
  EXPECT_TRUE(returned) << "the ended file waited for the sink";
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2}));
}

TEST(UploadPlan, PartSizeRuleAndCounts) {
  struct Case {
    std::uint64_t size, part_size;
    std::uint32_t parts;
  };
  for (const Case& c : std::vector<Case>{{0, 16777216, 1},
                                         {1, 16777216, 1},
                                         {16777216, 16777216, 1},
                                         {16777217, 16777216, 2},
                                         {104857600, 16777216, 7},
                                         {159383552000, 16777216, 9500},
                                         {159383552001, 33554432, 4751},
                                         {1099511627776, 134217728, 8192},
                                         {51002736640001, 5368709120, 9501}}) {
    EXPECT_EQ(up::plan_part_size(c.size), c.part_size) << c.size;
    EXPECT_EQ(up::part_count(c.size, c.part_size), c.parts) << c.size;
  }
  auto range = up::part_range(7, 16777216, 104857600);
  EXPECT_EQ(range.first, 100663296u);
  EXPECT_EQ(range.second, 4194304u);
}

TEST(UploadSignedHeaders, ChecksumHeaderIsSignedOnlyWhenListed) {
  struct Case {
    const char* url;
    bool signs;
  };
  for (const Case& c :
       std::vector<Case>{{"https://s/b/k?X-Amz-Date=1&X-Amz-SignedHeaders=host", false},
                         {"https://s/b/k?X-Amz-SignedHeaders=host%3Bx-amz-checksum-crc32&X-Amz-Signature=ab", true},
                         {"https://s/b/k?X-Amz-SignedHeaders=host%3bx-amz-checksum-crc32", true},
                         {"https://s/b/k?X-Amz-SignedHeaders=HOST;X-AMZ-CHECKSUM-CRC32", true},
                         {"https://s/b/k?x-amz-signedheaders=host%3Bx-amz-checksum-crc32", false},
                         {"https://s/b/k?X-Amz-SignedHeaders=host%3Bx-amz-checksum-crc32c", false},
                         {"https://s/b/k", false}}) {
    EXPECT_EQ(pmf::transport::url_signs_header(c.url, "x-amz-checksum-crc32"), c.signs) << c.url;
  }
}

TEST(UploadSchedule, LargestFirstStableOnTies) {
  std::vector<up::UploadFileSpec> files;
  for (std::uint64_t s : {5, 9, 9, 1}) {
    up::UploadFileSpec f;
    f.key = std::to_string(files.size());
    f.size = s;
    files.push_back(f);
  }
  std::string order;
  for (const auto& f : up::schedule_order(files)) order += f.key;
  EXPECT_EQ(order, "1203");
}

TEST(UploadSharedLease, NestingCountsAndFreshEntryAfterLastLeaves) {
  pmf::transport::upload::SharedLeaseRegistry reg;
  auto a = pmf::transport::upload::join_shared_lease(reg, "p/", "p/a");
  EXPECT_FALSE(a->nested());
  EXPECT_TRUE(a->is_sole_lease_holder());
  struct Case {
    const char* sub;
    bool nested;
  };
  for (const Case& c : std::vector<Case>{{"p/a/b", true}, {"p/ab", false}, {"p/a", true}, {"p", true}, {"", false}}) {
    auto b = pmf::transport::upload::join_shared_lease(reg, "p/", c.sub);
    EXPECT_EQ(b->nested(), c.nested) << c.sub;
    EXPECT_EQ(b->cell(), a->cell()) << "one cell per project";
    EXPECT_FALSE(a->is_sole_lease_holder());
  }
  EXPECT_TRUE(a->is_sole_lease_holder());
  a->cell()->set("tok");
  a.reset();
  EXPECT_TRUE(reg.lock()->empty());
  auto fresh = pmf::transport::upload::join_shared_lease(reg, "p/", "");
  EXPECT_FALSE(fresh->cell()->get()) << "a new entry never sees the old token";
}

TEST(UploadOutcome, FirstFatalKeyStaysAndUntypedCounts) {
  pmf::transport::FirstFatalSlot slot;
  std::atomic<std::uint64_t> untyped{0};
  using pmf::command::Code;
  EXPECT_TRUE(up::record_file_error(slot, untyped, Code::net_unreachable).tolerable);
  EXPECT_FALSE(up::record_file_error(slot, untyped, Code::aws_bad_digest).tolerable);
  EXPECT_FALSE(up::record_file_error(slot, untyped, Code::auth_expired).tolerable);
  EXPECT_TRUE(up::record_file_error(slot, untyped, std::nullopt).tolerable);
  EXPECT_EQ(slot.get(), Code::aws_bad_digest);
  EXPECT_EQ(untyped.load(), 1u);
  EXPECT_EQ(up::strip_url_queries("PUT https://h/b/k?X-Amz-Signature=s3cr3t failed"), "PUT https://h/b/k failed");
}

// The poisoning rule counts storage's answers and the line's trouble the
// engine raised as it counts failures without a code; a farm's code of the
// same words (its client could not reach it) is the farm's and does not count.
TEST(UploadOutcome, StorageAndLineFailuresCountAsUntyped) {
  using pmf::transport::Failure;
  using pmf::transport::TransferError;
  auto under_context = [](auto inner) -> up::FileError {
    try {
      try {
        throw inner;
      } catch (...) {
        std::throw_with_nested(pmf::util::Error("part 2 PUT"));
      }
    } catch (const std::exception& e) {
      return up::file_error_of(e);
    }
    return {};
  };
  struct Case {
    const char* name;
    up::FileError error;
    std::optional<pmf::command::Code> code;
    bool counts;
  };
  using pmf::command::Code;
  const Case cases[] = {
      {"5xx", under_context(TransferError(Failure::storage_error, "500")), Code::transfers_storage_error, true},
      {"busy", under_context(TransferError(Failure::storage_busy, "503")), Code::transfers_storage_busy, true},
      {"refused", under_context(TransferError(Failure::refused, "404")), Code::transfers_refused, true},
      {"stalled", under_context(TransferError(Failure::timed_out, "stall")), Code::transfers_timed_out, true},
      {"storage unreachable", under_context(TransferError(Failure::unreachable, "reset")), Code::net_unreachable, true},
      {"farm unreachable", under_context(pmf::command::CmdError(pmf::command::Code::net_unreachable, "sign")),
       Code::net_unreachable, false},
      {"bad digest", under_context(TransferError(Failure::bad_digest, "400")), Code::aws_bad_digest, false},
      {"no code", under_context(pmf::util::Error("read part bytes")), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.code, c.code);
    EXPECT_EQ(c.error.counts_untyped, c.counts);
    pmf::transport::FirstFatalSlot slot;
    std::atomic<std::uint64_t> untyped{0};
    up::record_file_error(slot, untyped, c.error);
    EXPECT_EQ(untyped.load(), c.counts ? 1u : 0u);
  }
}
