// What the start's database check (PRAGMA quick_check, beside the building of
// the HTTP clients) adds to the context's start on a database of 100 000
// upload ledger rows: the start with the check against the start without it,
// interleaved, in one run; the time the check adds is held against its
// limit in the goals table. Usage: start_check [rows] [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench_rows.hpp"
#include "context/app_context.hpp"
#include "state/db_health.hpp"
#include "state/schema.hpp"
#include "state/sqlite.hpp"
#include "support/run_folder.hpp"

using namespace pmf;
using Clock = std::chrono::steady_clock;

namespace {

void write_ledger(const std::string& db, int rows) {
  state::ConnectOptions o;
  o.path = db;
  auto c = state::Connection::open(o);
  c->exec_batch(state::kSchemaScript);
  state::Transaction tx(*c);
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    c->execute(
        "INSERT INTO upload_jobs (project_prefix, key, upload_id, part_size, total_size, source_path, source_size, "
        "source_mtime, state) VALUES (?, ?, ?, 8388608, 123456789, ?, 123456789, 1700000000, 'uploading')",
        "plovermantic_1_pmfspaces/proj-x/", "plovermantic_1_pmfspaces/proj-x/renders/shot_" + n + ".exr",
        "upl-0123456789abcdef0123456789abcdef-" + n, "/home/user/projects/proj-x/renders/shot_" + n + ".exr");
  }
  tx.commit();
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double start_ms(const std::string& db, bool check) {
  context::InitOptions options;
  options.health.quick_check = check;
  const auto t0 = Clock::now();
  auto ctx =
      context::init_app_context("https://api.example/api/v2", db, nullptr, pmf::platform::system_clock(), options);
  const double ms = millis(Clock::now() - t0);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  const std::filesystem::path dir = pmf::test::temp_folder("pmf-bench-start");
  const std::string db = (dir / "resume.sqlite3").string();
  write_ledger(db, rows);
  start_ms(db, true);  // the file in the page cache, as after any earlier start
  std::vector<double> with_check, without, check_alone, added, loads;
  for (int r = 0; r < rounds; ++r) {
    with_check.push_back(start_ms(db, true));
    without.push_back(start_ms(db, false));
    added.push_back(with_check.back() - without.back());
    loads.push_back(bench::load_now());
    state::HealthOptions h;
    h.today = "bench";
    const auto t0 = Clock::now();
    (void)state::check_database(db, h);
    check_alone.push_back(millis(Clock::now() - t0));
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  const double on = median(with_check), off = median(without);
  std::printf("start_check rows=%d rounds=%d size_mb=%.1f load=%.1f/%.1f/%.1f\n", rows, rounds,
              static_cast<double>(std::filesystem::file_size(db)) / 1e6, load[0], load[1], load[2]);
  std::printf("  context start without check: %.1f ms (median)\n", off);
  std::printf("  context start with check:    %.1f ms (median), ratio %.2f, added %.1f ms\n", on, on / off, on - off);
  std::printf("  quick_check alone:           %.1f ms (median)\n", median(check_alone));
  std::filesystem::remove_all(dir);
  // A round's difference may fall below 0 in the noise, which round_figures
  // would count as a failed round.
  const auto [best, worst] = std::minmax_element(added.begin(), added.end());
  bench::GoalTable goals;
  const std::string row = "context start, " + std::to_string(rows) + " ledger rows";
  goals.add(row, "ms the database check adds to the start",
            bench::RoundRatio{median(added), *best, *worst, added.size(), median(loads)}, 100);
  goals.add(row, "start with the check / without", bench::round_figures({on / off}, {median(loads)}), 0,
            bench::GoalTable::Kind::information);
  goals.print("the start's database check");
  return 0;
}
