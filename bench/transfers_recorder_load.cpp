// 200 transfers reporting at 10 Hz: database writes and change events per
// second must stay within the coalescing bounds (one progress UPDATE per row
// per 2 s, one event per 250 ms), in rounds (PMF_BENCH_ROUNDS) that share
// the seconds. Usage: transfers_recorder_load [seconds]
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench_rows.hpp"
#include "state/app_settings.hpp"
#include "state/download_store.hpp"
#include "state/pool.hpp"
#include "state/sqlite.hpp"
#include "support/run_folder.hpp"
#include "transfers/handle.hpp"

using namespace pmf;
using namespace std::chrono;

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int rows = 200;
  std::filesystem::path dir = pmf::test::temp_folder("pmf-bench-rec");
  std::string db = (dir / "resume.sqlite3").string();
  auto settings = state::AppSettingsStore::open(db);
  auto downloads = state::DownloadStore::open(db);
  settings.ui_v2_cached().store(state::kUiV2On);
  auto store = state::TransfersStore::open(db, true, 0);
  // The trigger has to be in place before the store is moved into the recorder. SQLite fires it
  // once for each changed row whose UPDATE names bytes_done, even if the value stays the same, so
  // one statement over 200 rows counts as 200 writes.
  store.pool().with([](state::Connection& c) {
    c.exec_batch(
        "CREATE TABLE bench_writes (at REAL);"
        "CREATE TRIGGER bench_count AFTER UPDATE OF bytes_done ON transfers BEGIN "
        "INSERT INTO bench_writes VALUES (julianday('now')); END;");
  });
  auto rec = transfers::TransfersRecorder::start(std::move(store), transfers::RecorderMode::on, settings, downloads);
  std::atomic<long> events{0};
  // Counts one per ChangedIds event, however many ids it carries; other kinds of event are left
  // out of the figure.
  rec.set_event_sink([&](const transfers::RecorderEvent& e) {
    if (std::holds_alternative<transfers::ChangedIds>(e)) ++events;
  });
  transfers::set_session_owner(rec, "1", false);
  std::vector<transfers::TransferHandle> handles;
  for (int i = 0; i < rows; ++i) {
    transfers::StartRow r;
    r.engine_id = "job-" + std::to_string(i);
    handles.push_back(transfers::begin_transfer(rec, r, "1", std::nullopt));
    transfers::set_transfer_totals(handles.back(), 1'000'000'000, 10);
  }
  // Gives the writes and events of starting the rows time to settle before the first round takes
  // its baselines.
  std::this_thread::sleep_for(milliseconds(500));
  const std::uint64_t rounds = pmf::bench::bench_rounds();
  std::uint64_t done = 0;
  auto res = pmf::bench::repeat_rounds("recorder", rounds, [&] {
    // Each round counts from an empty table, so UPDATEs that landed after the previous round's
    // count are dropped too. The event counter is not reset, only read before and after.
    rec.store()->pool().with([](state::Connection& c) { c.execute("DELETE FROM bench_writes"); });
    long events_before = events.load();
    auto t0 = steady_clock::now();
    long reports = 0;
    // Dividing by a double keeps the fraction: 10 s in 3 rounds gives 3.33 s each, where whole
    // seconds would give 3.
    while (steady_clock::now() - t0 < seconds * 1s / double(rounds)) {
      // Carries on across rounds, so the reported bytes never go back. At about ten passes a
      // second, 60 s reaches some 60 MB, far below the total of 1 GB.
      done += 100'000;
      for (auto& h : handles) {
        transfers::TransferReport p;
        p.bytes_completed = done;
        p.total_bytes = 1'000'000'000;
        p.total_files = 10;
        p.current_file = "f.bin";
        transfers::report_transfer_progress(h, p);
        ++reports;
      }
      std::this_thread::sleep_for(100ms);
    }
    // The bounds use the time measured, as the last pass may overrun the round's share. For 20 s
    // they allow 200 * (10 + 1) = 2200 UPDATEs and 20 * 4 + 1 = 81 events.
    double secs = duration<double>(steady_clock::now() - t0).count();
    auto writes = rec.store()->pool().with([](state::Connection& c) {
      auto q = c.query("SELECT COUNT(*) FROM bench_writes");
      return q.next()->i64_at(0);
    });
    long ev = events.load() - events_before;
    // One write per row per 2 s and one event per 250 ms, plus the first of each.
    return std::map<std::string, double>{
        {"reports/s", double(reports) / secs},
        {"UPDATEs/s", double(writes) / secs},
        {"UPDATEs/bound", double(writes) / (rows * (secs / 2.0 + 1))},
        {"events/s", double(ev) / secs},
        {"events/bound", double(ev) / (secs * 4 + 1)},
    };
  });
  std::printf("recorder load: %d rows, %d s in %llu rounds, %.0f reports/s (medians)\n", rows, seconds,
              (unsigned long long)rounds, res["reports/s"].median);
  // The bound printed here is the steady rate without the first write of each row, so a 20 s round
  // may show up to 110/s against 100/s and still meet its goal.
  std::printf("  progress UPDATEs: %.1f/s (bound %.1f/s = rows / 2 s)\n", res["UPDATEs/s"].median, rows / 2.0);
  std::printf("  transfers-changed events: %.2f/s (bound 4/s)\n", res["events/s"].median);
  pmf::bench::GoalTable goals;
  const std::string row = std::to_string(rows) + " transfers at 10 Hz";
  // Every round must hold: a bound is a ceiling, not a typical figure.
  goals.add(row, "progress UPDATEs / bound", res["UPDATEs/bound"], 1.0, pmf::bench::GoalTable::Kind::every_round);
  goals.add(row, "change events / bound", res["events/bound"], 1.0, pmf::bench::GoalTable::Kind::every_round);
  goals.print("the transfers recorder load");
  const bool ok = goals.all_met();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
