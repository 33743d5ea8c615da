// Memory over many plug-in submissions: the application (pmf-harness serve,
// a child process, its page server unused but for the sign-in) signed in to
// the farm emulator takes plug-in submissions through its bridge one after
// the other, each a Maya scene of its own with its files manifest (two
// small files, one render job). Its resident set is read after every 50;
// the figure is its growth per 50 over the second half of the run, beside
// the first half's (a store that keeps something per submission grows at
// the same pace in both halves).
//
// In rounds (PMF_BENCH_ROUNDS, at least 3), each with a farm and an
// application of its own.
// Usage: submission_memory [submissions per round (default 1000)]. PMF_BENCH_WRAP
// prefixes the child's command (heaptrack -o FILE, valgrind
// --tool=massif ...), to find what it keeps.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_rows.hpp"
#include "serve_app.hpp"
#include "support/bridge_client.hpp"
#include "support/farm_emulator_process.hpp"
#include "support/run_folder.hpp"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int kStep = 50;
// What the second half may grow per kStep: a store that keeps something of
// every submission (2.8 MB per 50 were seen, 0.5 MiB here with the page's
// messages kept) grows as fast there as in the first, or faster; one that
// levels grows less, the database's page cache still filling.
constexpr double kLevelGoalMib = 0.2;

// The resident set of a process, in MiB (VmRSS); 0 when it cannot be read.
double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// A Maya scene of its own with its sidecars (the manifest road); answers
// the scene's path.
std::string scene(const fs::path& dir, int n) {
  const fs::path root = dir / ("shot" + std::to_string(n));
  auto put = [&](const std::string& rel, const std::string& text) {
    auto p = root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  };
  const std::string sid = "bench-sid-" + std::to_string(n);
  const std::string scene = put("proj/shot.mb", "maya binary " + std::to_string(n));
  const std::string tex = put("proj/tex/a.png", "pixels " + std::to_string(n));
  json info{{"generated_at", "t1"}, {"software", "Maya2024"}, {"submission_id", sid}};
  json files{{"generated_at", "t1"},
             {"submission_id", sid},
             {"project_files",
              {{{"path_local", scene}, {"path_server", "proj/shot.mb"}},
               {{"path_local", tex}, {"path_server", "proj/tex/a.png"}}}}};
  put("proj/shot_scene_info.json", info.dump());
  put("proj/shot_files.json", files.dump());
  return scene;
}

}  // namespace

// A folder of one round's own, removed with everything in it.
struct ScratchDir {
  fs::path path;
  ScratchDir() { path = pmf::test::temp_folder("pmf-bench-submissions"); }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// One round: a fresh farm and application, `total` submissions.
struct Round {
  double first = 0, second = 0;  // RSS growth per kStep over each half, MiB
  double end = 0;                // RSS after the last, MiB
  int failed = 0;
};

Round run_round(const fs::path& dir, int total) {
  Round out;
  std::vector<double> rss;
  pmf::test::FarmEmulatorProcess farm({.demo = true, .extra_args = {}});
  pmf::bench::ServeApp app(dir / "home", farm);
  auto in = app.call("auth_login", {{"username", "demo"}, {"password", "demo-password"}, {"remember", false}});
  if (!in.value("ok", false)) throw std::runtime_error("sign-in failed: " + in.dump());
  const auto bridge = pmf::test::BridgeClient::from_data_dir((dir / "home" / "data" / "PloverManticDesktop").string());
  rss.push_back(rss_mib(app.pid()));
  const auto t0 = pmf::bench::Clock::now();
  for (int n = 1; n <= total; ++n) {
    auto r = bridge.submit(scene(dir / "scenes", n), "maya");
    if (r.status != 200 || r.json().value("status", "") != "ok") {
      if (++out.failed <= 3) std::fprintf(stderr, "submission %d: %d %s\n", n, r.status, r.body.c_str());
    }
    if (n % kStep == 0) {
      rss.push_back(rss_mib(app.pid()));
      std::printf("  %4d submissions: RSS %.1f MiB (%+.2f) after %.0f s\n", n, rss.back(),
                  rss.back() - rss[rss.size() - 2], pmf::bench::secs_since(t0));
      std::fflush(stdout);
    }
  }
  // The first step holds the first allocations of every part: the halves
  // start after it.
  const std::size_t steps = rss.size() - 1, half = steps / 2;
  if (steps < 4) throw std::runtime_error("too few submissions for two halves");
  out.first = (rss[half] - rss[1]) / double(half - 1);
  out.second = (rss[steps] - rss[half]) / double(steps - half);
  out.end = rss.back();
  return out;
}

int run(int total) {
  ::setenv("PMF_TEST_BINARY_DIR", PMF_BENCH_BINARY_DIR, 0);
  std::printf("submission_memory: %d plug-in submissions per round, one after the other; load %s\n", total,
              pmf::bench::load_averages().c_str());
  std::vector<double> first, second, loads;
  int failed = 0;
  double end = 0;
  for (std::uint64_t r = 0; r < pmf::bench::bench_rounds(); ++r) {
    const Round got = run_round(ScratchDir().path, total);
    loads.push_back(pmf::bench::load_now());
    std::printf(
        "  round %llu: RSS growth per %d submissions %.3f MiB over the first half, %.3f over the second;"
        " %.1f MiB after the last; load %.1f\n",
        static_cast<unsigned long long>(r + 1), kStep, got.first, got.second, got.end, loads.back());
    // Growth of 0 MiB (or less) is a figure too: counted from 1 KiB.
    first.push_back(std::max(got.first, 1.0 / 1024));
    second.push_back(std::max(got.second, 1.0 / 1024));
    failed = std::max(failed, got.failed);
    end = std::max(end, got.end);
  }
  pmf::bench::GoalTable goals;
  const std::string row = std::to_string(total) + " plug-in submissions";
  goals.add(row, "RSS growth per 50, first half, MiB", pmf::bench::round_figures(first, loads), 0,
            pmf::bench::GoalTable::Kind::information);
  goals.add(row, "RSS growth per 50, second half, MiB", pmf::bench::round_figures(second, loads), kLevelGoalMib);
  goals.add_value(row, "RSS after the last, largest round, MiB", end, 0, true,
                  pmf::bench::GoalTable::Kind::information);
  goals.add_value(row, "failed submissions, worst round", failed, 0, true);
  goals.print("memory over many submissions");
  // A missed growth goal is the table's to tell; a failed submission means
  // the rows measured something else.
  return failed > 0 ? 1 : 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc > 1 ? std::atoi(argv[1]) : 1000);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "submission_memory: %s\n", e.what());
    return 1;
  }
}
