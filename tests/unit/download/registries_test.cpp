// Pure parts of the run: transfer ids, progress throttle and rate, pause
// switches, destination leases, reason texts.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "state/sqlite.hpp"
#include "transport/download/dest_lock.hpp"
#include "transport/download/errors.hpp"
#include "transport/download/run_context.hpp"
#include "transport/download/transfer_ids.hpp"
#include "transport/pause_switches.hpp"

namespace pmf::transport::download {
namespace {

TEST(TransferIds, HashParseDescribeAndCheck) {
  EXPECT_EQ(transfer_id_hash("abc", ""), "fold-fc17bb83ee075471");
  EXPECT_EQ(transfer_id_hash("a", "bc"), "fold-ab40f6820d40b523");
  EXPECT_EQ(transfer_id_hash("", ""), "fold-af63bd4c8601b7df");
  for (const char* bad :
       {"out-0", "out-007", "out-+5", "out-1234567890123456789", "", "fold-ABCDEF0123456789", "fold-abc", "job-1"})
    EXPECT_FALSE(parse_transfer_id(bad)) << bad;
  ASSERT_TRUE(parse_transfer_id("out-7"));
  EXPECT_EQ(parse_transfer_id("out-7")->number, 7);
  EXPECT_TRUE(parse_transfer_id("fold-0123456789abcdef"));

  auto t = describe_download_target("u7/PloverManticOutput/123/", "/dl/123_scene");
  EXPECT_EQ(t.kind, "output");
  EXPECT_EQ(t.backend_job, 123);
  EXPECT_EQ(t.label, "scene");
  t = describe_download_target("u7/PloverManticOutput/123/", "/dl/frames");
  EXPECT_EQ(t.label, "123");
  t = describe_download_target("u7/PloverManticOutput/myscene/", "/dl/123_myscene");
  EXPECT_EQ(t.backend_job, 123);
  EXPECT_EQ(t.label, "myscene");
  EXPECT_FALSE(check_transfer_id(*parse_transfer_id("out-123"), "out-123", t, "u7/PloverManticOutput/myscene/",
                                 "/dl/123_myscene"));
  auto ok = describe_download_target("u7/PloverManticOutput/123/", "/dl/x");
  EXPECT_TRUE(check_transfer_id(*parse_transfer_id("out-123"), "out-123", ok, "u7/PloverManticOutput/123/", "/dl/x"));
  t = describe_download_target("u7/renders/", "/dl");
  EXPECT_EQ(t.kind, "folder");
  EXPECT_EQ(t.label, "renders");
  std::string id = transfer_id_hash("u7/a/", "/dl");
  EXPECT_TRUE(check_transfer_id(*parse_transfer_id(id), id, t, "u7/a/", "/dl"));
  EXPECT_FALSE(check_transfer_id(*parse_transfer_id(id), id, t, "u7/a", "/dl"));
}

TEST(ProgressEmitter, ThrottleRateAndTerminalStatus) {
  std::vector<ProgressEvent> sent;
  ProgressEmitter em([&](const ProgressEvent& e) { sent.push_back(e); }, 10'000'000, 3);
  auto t0 = ProgressEmitter::Clock::now();
  auto now = t0;
  em.now = [&] { return now; };
  em.emit_progress(false);  // the first call always sends
  now += std::chrono::milliseconds(50);
  em.emit_progress(false);  // throttled
  em.emit_progress(true);   // forced
  ASSERT_EQ(sent.size(), 2u);

  constexpr double kRoom = 0.01;
  ProgressEmitter rate([&](const ProgressEvent& e) { sent.push_back(e); }, 10'000'000, 1);
  auto base = ProgressEmitter::Clock::now();
  rate.now = [&] { return base; };
  rate.emit_progress(true);  // at the start: no window yet, the rate stays 0
  EXPECT_EQ(sent.back().bytes_per_sec, 0);
  base += std::chrono::seconds(2);
  rate.bytes_done = 1'000'000;
  rate.emit_progress(true);
  // The window runs from the emitter's creation, on the real clock a moment
  // before `base`: a hundredth of each rate is room for a loaded or sanitized
  // machine, and well below the differences the checks tell apart.
  EXPECT_NEAR(sent.back().bytes_per_sec, 500'000, 500'000 * kRoom);
  base += std::chrono::seconds(1);
  rate.emit_progress(true);
  EXPECT_NEAR(sent.back().bytes_per_sec, 1'000'000.0 / 3, 1'000'000.0 / 3 * kRoom);
  // Small files ending a few milliseconds apart force messages with no new
  // bytes: the rate stays that of the whole window, not of a near-empty one.
  for (int i = 0; i < 20; ++i) {
    base += std::chrono::milliseconds(3);
    rate.emit_progress(true);
  }
  const double held = sent.back().bytes_per_sec;
  EXPECT_NEAR(held, 1'000'000.0 / 3.06, 1'000'000.0 / 3.06 * kRoom);
  EXPECT_NEAR(sent.back().eta_seconds, 9'000'000.0 / held, 1e-6);
  // A burst counts over the window, not over the 40 ms since the last message.
  base += std::chrono::milliseconds(40);
  rate.bytes_done = 1'350'000;
  rate.emit_progress(true);
  EXPECT_NEAR(sent.back().bytes_per_sec, 1'350'000.0 / 3.1, 1'350'000.0 / 3.1 * kRoom);
  // Once the window has passed them, the first seconds no longer count.
  for (int i = 0; i < 5; ++i) {
    base += std::chrono::seconds(1);
    rate.bytes_done += 400'000;
    rate.emit_progress(true);
  }
  EXPECT_NEAR(sent.back().bytes_per_sec, 2'350'000.0 / 5.1, 2'350'000.0 / 5.1 * kRoom);

  em.set_run_status(UploadOutcome::partial, 0, 2, std::string("net.unreachable"), {});
  EXPECT_TRUE(sent.back().finished);
  EXPECT_EQ(sent.back().failed_reason, "net.unreachable");
  // The next job of a resume starts in flight again.
  em.clear_run_status();
  em.emit_progress(true);
  EXPECT_FALSE(sent.back().finished);
  EXPECT_EQ(sent.back().outcome, UploadOutcome::in_flight);
  EXPECT_FALSE(sent.back().failed_reason);
  em.sub_bytes(5);  // never below zero
  EXPECT_EQ(em.bytes_done.load(), 0u);
}

// The run names the file that is moving: a small file that starts and ends
// while a large one goes on hands the name back to the large one.
TEST(ProgressEmitter, CurrentFileIsTheLatestStillMoving) {
  ProgressEmitter em({}, 100, 3);
  auto current = [&] { return em.snapshot().current_file; };
  EXPECT_EQ(current(), "");
  {
    auto big = em.moving_file("big/sim_A.vdb");
    EXPECT_EQ(current(), "big/sim_A.vdb");
    {
      auto small = em.moving_file("big/a.txt");
      auto other = em.moving_file("big/b.txt");
      EXPECT_EQ(current(), "big/b.txt");
    }
    EXPECT_EQ(current(), "big/sim_A.vdb");
    std::optional<ProgressEmitter::MovingFile> c;
    c.emplace(em, "big/c.txt");
    {
      auto d = em.moving_file("big/d.txt");
      c.reset();  // an earlier file ending does not take the name from the later one
      EXPECT_EQ(current(), "big/d.txt");
    }
    EXPECT_EQ(current(), "big/sim_A.vdb");
  }
  // Nothing moves any more: the last name stays.
  EXPECT_FALSE(current().empty());
}

// A file whose body is on the line names the run over every file started
// later that waits for the line: a large file's parts name it, not the small
// files queued behind them.
TEST(ProgressEmitter, CurrentFileIsTheOneOnTheLine) {
  ProgressEmitter em({}, 100, 3);
  auto current = [&] { return em.snapshot().current_file; };
  auto big = em.moving_file("big/sim_A.vdb");
  auto queued = em.moving_file("big/a.txt");
  EXPECT_EQ(current(), "big/a.txt") << "nothing on the line: the latest started";
  {
    ProgressEmitter::Sending part(em, "big/sim_A.vdb");
    EXPECT_EQ(current(), "big/sim_A.vdb");
    {
      ProgressEmitter::Sending small(em, "big/a.txt");
      EXPECT_EQ(current(), "big/a.txt");
    }
    EXPECT_EQ(current(), "big/sim_A.vdb");
  }
}

TEST(PauseSwitchRegistry, UsersAndKind) {
  auto reg = std::make_shared<PauseSwitchRegistry>();
  {
    auto a = PauseSwitchRegistry::acquire(reg, pmf::transport::TransferFamily::download, "job-1");
    auto b = PauseSwitchRegistry::acquire(reg, pmf::transport::TransferFamily::upload, "job-1");
    EXPECT_EQ(reg->find("job-1")->users, 2u);
    EXPECT_EQ(reg->find("job-1")->kind, pmf::transport::TransferFamily::download);
    EXPECT_EQ(a.sw(), b.sw());
    EXPECT_FALSE(reg->set_paused("job-1", pmf::transport::TransferFamily::upload, true));  // another family
    EXPECT_TRUE(reg->set_paused("job-1", pmf::transport::TransferFamily::download, true));
    EXPECT_TRUE(a.sw()->get());
  }
  EXPECT_FALSE(reg->find("job-1"));
}

TEST(DestLock, OverlapsHoldersCallbacksAndIds) {
  auto reg = std::make_shared<DestLockRegistry>();
  auto root = std::filesystem::temp_directory_path() / ("pmf-lock-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "frames");
  auto first = lock_destination({}, root / "frames", "job-1", reg);
  ASSERT_TRUE(std::holds_alternative<DestLease>(first));
  EXPECT_EQ(std::get<DestLease>(first).id(), 1u);
  struct Case {
    std::filesystem::path folder;
    std::string holder;
    bool granted;
  };
  for (const Case& c : std::initializer_list<Case>{{root / "frames", "job-2", false},
                                                   {root / "FRAMES" / "." / "x" / "..", "job-2", false},
                                                   {root / "frames" / "job7" / "new", "job-2", false},
                                                   {root, "job-2", false},
                                                   {root / "frames2", "job-1", false},
                                                   {root / "frames2", "job-2", true}}) {
    auto r = lock_destination({}, c.folder, c.holder, reg);
    EXPECT_EQ(std::holds_alternative<DestLease>(r), c.granted) << c.folder << " " << c.holder;
    if (auto* refused = std::get_if<DestRefused>(&r)) {
      EXPECT_EQ(refused->holder, "job-1");
    }
  }
  int calls = 0, dropped = 0;
  lock_destination([&] { ++calls; }, root / "frames", "auto-1", reg);
  lock_destination([&] { ++dropped; }, root / "frames", "auto-1", reg);
  std::variant<DestLease, DestRefused> again;
  lock_destination(
      [&] {
        ++calls;
        again = lock_destination({}, root / "frames", "auto-2", reg);
      },
      root / "frames", "auto-2", reg);
  std::get<DestLease>(first).release();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(dropped, 0);
  ASSERT_TRUE(std::holds_alternative<DestLease>(again));
  EXPECT_GT(std::get<DestLease>(again).id(), 2u);  // ids are never reused
  std::filesystem::remove_all(root);
}

// `inner` as the cause of a failure that says `outer`.
std::exception_ptr nested(auto inner, std::string outer) {
  try {
    try {
      throw inner;
    } catch (...) {
      std::throw_with_nested(util::Error(outer));
    }
  } catch (...) {
    return std::current_exception();
  }
}

TEST(DownloadErrors, ReasonTexts) {
  auto as_ptr = [](auto e) { return std::make_exception_ptr(e); };
  EXPECT_EQ(classify_download_error(nested(std::system_error(ENOSPC, std::generic_category(), "write"), "copy")),
            "downloads.disk-full");
  EXPECT_EQ(classify_download_error(as_ptr(std::system_error(EDQUOT, std::generic_category(), "write"))),
            "downloads.disk-full");
  EXPECT_EQ(classify_download_error(as_ptr(std::system_error(EACCES, std::generic_category(), "open"))),
            "downloads.dest-denied");
  EXPECT_EQ(classify_download_error(as_ptr(std::system_error(EROFS, std::generic_category(), "open"))),
            "downloads.dest-read-only");
  // Every other refusal of this machine's file system is its own, never the farm's.
  for (auto [err, code] : {std::pair{ENOENT, "downloads.dest-gone"}, std::pair{ENOTDIR, "downloads.dest-not-folder"},
                           std::pair{EIO, "downloads.dest-error"}, std::pair{ENAMETOOLONG, "downloads.dest-error"}}) {
    EXPECT_EQ(classify_download_error(nested(std::system_error(err, std::generic_category(), "open"), "a")), code);
    // Raised as its kind where the call failed, and read as such beneath context.
    std::exception_ptr raised;
    try {
      try {
        throw_local_failure(err, "open /dl/a.part");
      } catch (...) {
        std::throw_with_nested(util::Error("attempt 1"));
      }
    } catch (...) {
      raised = std::current_exception();
    }
    EXPECT_EQ(classify_download_error(raised), code);
    EXPECT_TRUE(fails_the_file(raised));
    EXPECT_TRUE(is_local(raised_failure(raised).value_or(Failure::unreachable)));
  }
  // The ledger's writes on a full data folder: SQLite's words, the data's disk.
  EXPECT_EQ(classify_download_error(nested(state::DbError(SQLITE_FULL, "database or disk is full"), "mark done")),
            "transfers.data-disk-full");
  EXPECT_EQ(classify_download_error(as_ptr(TimedOut("no body bytes for 60s"))), "downloads.timed-out");
  EXPECT_EQ(classify_download_error(as_ptr(FetchError(FetchClass::permanent, 403, "GET k → 403 Forbidden"))),
            "downloads.refused");
  EXPECT_EQ(classify_download_error(as_ptr(FetchError(FetchClass::transient, 503, "GET k → 503"))),
            "downloads.storage-error");
  EXPECT_EQ(classify_download_error(as_ptr(TransferError(Failure::integrity, "integrity mismatch: k"))),
            "downloads.integrity");
  EXPECT_EQ(classify_download_error(as_ptr(FetchError(FetchClass::transient, std::nullopt, "GET k → reset"))),
            "net.unreachable");
  EXPECT_EQ(FetchError(FetchClass::transient, 503, "m").display(), "Transient fetch error (status Some(503)): m");
  EXPECT_TRUE(is_cancelled_error(nested(Cancelled(), "attempt")));
}

// A failure the engine raised is read by its type wherever it sits in the
// chain, never by its words: the old text of a changed object, raised as a
// plain fetch error, is no changed object.
TEST(DownloadErrors, FailuresTheEngineRaisedAreReadByTheirType) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::optional<Failure> raised;
    bool file_fails;
    const char* reason;
  };
  const Case cases[] = {
      {"changed, under context",
       nested(TransferError(Failure::object_changed, "GET k \u2192 object changed during download"), "chunk 2"),
       Failure::object_changed, true, "net.unreachable"},
      {"integrity", std::make_exception_ptr(TransferError(Failure::integrity, "integrity mismatch: k")),
       Failure::integrity, true, "downloads.integrity"},
      {"timed out, typed", nested(TransferError(Failure::timed_out, "GET k"), "attempt 1"), Failure::timed_out, false,
       "downloads.timed-out"},
      {"the words alone",
       std::make_exception_ptr(
           FetchError(FetchClass::transient, std::nullopt, "GET k \u2192 object changed during download")),
       std::nullopt, false, "net.unreachable"},
      {"a busy storage", std::make_exception_ptr(FetchError(FetchClass::transient, 503, "GET k \u2192 503")),
       std::nullopt, false, "downloads.storage-error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raised_failure(c.error), c.raised);
    EXPECT_EQ(fails_the_file(c.error), c.file_fails);
    EXPECT_EQ(classify_download_error(c.error), c.reason);
  }
}

}  // namespace
}  // namespace pmf::transport::download
