// Uploads on a slow line: the farm emulator reads storage PUT bodies at a
// shared 20 Mbit/s (every connection together), as a home uplink carries
// them. One file of 256 MiB (multipart, 16 MiB parts) and a folder of 200
// files of 1 MiB (single PUTs) go through the engine as a starter builds it;
// each row's time is set against the line's own limit, bytes / rate. Every
// part must go once (none cut and sent again) and no stall may be counted.
// The machine's load average is printed with the rows: the line, not the
// machine, should set the pace, but a loaded machine is said so. The two
// rows go in interleaved rounds (PMF_BENCH_ROUNDS, at least 3).
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_rows.hpp"
#include "transfer_clients.hpp"
#include "support/farm_emulator_process.hpp"
#include "transport/upload/engine.hpp"

namespace fs = std::filesystem;
namespace up = pmf::transport::upload;
using json = nlohmann::json;

namespace {

constexpr double kLineBytesPerSec = 20e6 / 8;  // 20 Mbit/s

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen + " on " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores";
}

struct Outcome {
  double secs = 0;
  std::uint64_t bytes = 0;
  std::size_t puts = 0, parts = 0;
  std::uint32_t stalls = 0;
  int peak_parts = 0;
  std::string state;
};

}  // namespace

int main() {
  ::setenv("PMF_TEST_BINARY_DIR", PMF_BENCH_BINARY_DIR, 0);
  pmf::test::FarmEmulatorProcess farm(pmf::test::FarmEmulatorProcess::Options{.demo = true, .extra_args = {}});
  ::setenv("PMF_EXTRA_CA_FILE", farm.ca_file().c_str(), 1);

  fs::path root = fs::temp_directory_path() / ("pmf-bench-slow-" + std::to_string(::getpid()));
  fs::create_directories(root / "large");
  fs::create_directories(root / "small");
  std::mt19937_64 gen(7);
  std::vector<fs::path> large{root / "large" / "scene.bin"}, small;
  pmf::bench::write_random_file(large[0], 256ULL << 20, gen);
  for (int i = 0; i < 200; ++i) {
    small.push_back(root / "small" / ("frame-" + std::to_string(i) + ".bin"));
    pmf::bench::write_random_file(small.back(), 1ULL << 20, gen);
  }

  auto cli = farm.api_client();
  auto login = cli->Post("/api/v2/auth/credentials", json{{"username", "demo"}, {"password", "demo-password"}}.dump(),
                         "application/json");
  std::string token = json::parse(login->body)["data"]["token"];

  auto engine_run = [&](const std::vector<fs::path>& paths, const std::string& prefix) {
    Outcome out;
    farm.control_ok("DELETE", "/requests");
    farm.control_ok("POST", "/storage/put-rate", {{"shared_bytes_per_sec", kLineBytesPerSec}});
    // The run's client is its own: its connections are opened to the slow storage.
    auto run = pmf::bench::run_upload_engine(farm.api_base(), token, paths, prefix,
                                             root / (prefix.substr(6) + "-ledger.sqlite3"));
    out.secs = run.secs;
    out.bytes = run.bytes;
    out.parts = run.puts_planned;
    out.stalls = run.stalls;
    out.state = up::debug_text(run.state);
    json pace = farm.control_ok("GET", "/storage/put-rate");
    out.peak_parts = pace["peak_reading"].get<int>();
    farm.control_ok("POST", "/storage/put-rate", json::object());
    for (const auto& r : farm.requests("", "PUT"))
      if (r["server"] == "s3" && r["path"].get<std::string>().find("/" + prefix + "/") != std::string::npos) ++out.puts;
    return out;
  };

  std::printf("line: storage PUT bodies read at a shared %.0f Mbit/s (%.2f MB/s)\n", kLineBytesPerSec * 8 / 1e6,
              kLineBytesPerSec / 1e6);
  std::printf("load before: %s\n", load_average().c_str());
  namespace b = pmf::bench;
  bool sound = true;
  int runs = 0;
  auto row = [&](const char* name, const std::vector<fs::path>& paths, const char* what) {
    const std::string prefix = "u1001/slow-" + std::string(what) + "-" + std::to_string(++runs);
    Outcome o = engine_run(paths, prefix);
    b::delete_prefix(farm, token, prefix);
    double line_secs = double(o.bytes) / kLineBytesPerSec;
    std::printf(
        "  %-16s %8.2f s  line limit %8.2f s  ratio %.3f  %zu PUTs for %zu parts  stalls %u  "
        "peak PUT bodies at once %d  (%s)\n",
        name, o.secs, line_secs, o.secs / line_secs, o.puts, o.parts, o.stalls, o.peak_parts, o.state.c_str());
    sound = sound && o.puts == o.parts && o.stalls == 0 && o.state == "Complete";
    return o.secs / line_secs;
  };
  std::printf("\nupload on a 20 Mbit/s line (engine time / (bytes / rate))\n");
  auto res = b::repeat_rounds("slow line", b::bench_rounds(), [&] {
    return std::map<std::string, double>{{"1 x 256 MiB", row("1 x 256 MiB", large, "large")},
                                         {"200 x 1 MiB", row("200 x 1 MiB", small, "small")}};
  });
  std::printf("load after: %s\n", load_average().c_str());
  b::GoalTable goals;
  goals.add("1 x 256 MiB at 20 Mbit/s", "engine / line limit", res["1 x 256 MiB"], 1.1);
  goals.add("200 x 1 MiB at 20 Mbit/s", "engine / line limit", res["200 x 1 MiB"], 1.1);
  goals.print("the slow line");
  std::printf("every part sent once, no stall, every run complete: %s\n", sound ? "yes" : "NO");
  std::error_code ec;
  fs::remove_all(root, ec);
  return sound ? 0 : 1;
}
