// Uploads on a slow line: the farm emulator reads storage PUT bodies at a
// shared rate (every connection together), as a studio's uplink carries
// them. At 2, 4 and 20 Mbit/s, one file of 48 MiB (multipart, 16 MiB
// parts) and a folder of 200 files of 256 KiB (single PUTs) go through the
// engine as a starter builds it, and the file once more at 20 Mbit/s with
// each connection held to 7 Mbit/s. Each row gives the engine's time against
// the line's own (bytes / rate), the PUTs against the bodies planned (a
// body cut and sent again shows), the stalls counted, and how far the rate
// and the time left the progress showed at 25, 50 and 75 % of the run were
// from the line's rate and from the time the run then still took.
//
// Then the rows of the failures seen on such a line: 2 000 files of
// 256 KiB at 20 Mbit/s; a 150 MiB file paused after 6 s at 5 MB/s (what
// storage still received 2 s after the pause, and whether Resume finished
// it byte-exact); a 48 MiB file at 2 Mbit/s whose uploading process is
// killed with SIGKILL at 30 % (the bytes sent again by the resume, in
// parts). The machine's load average is printed with the rows: the line,
// not the machine, should set the pace, but a loaded machine is said so.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_rows.hpp"
#include "support/farm_emulator_process.hpp"
#include "transfer_clients.hpp"
#include "transport/upload/engine.hpp"
#include "transport/upload/farm_api.hpp"
#include "transport/upload/integrity.hpp"

namespace fs = std::filesystem;
namespace up = pmf::transport::upload;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kChildEnv = "PMF_SLOW_LINE_CHILD";
constexpr double kMbit = 1e6 / 8;

std::string load_average() {
  return pmf::bench::load_averages() + " on " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores";
}

struct Timed {
  double at;
  pmf::transport::ProgressEvent e;
};

// One engine run as a starter builds it, with its own client, ledger and
// budget; the progress messages are kept with their times.
struct EngineRun {
  std::shared_ptr<up::MultipartUploader> uploader;
  std::unique_ptr<up::UploadOrchestrator> orch;
  std::vector<up::UploadFileSpec> specs;
  std::unique_ptr<pmf::util::sync::Semaphore> sem = std::make_unique<pmf::util::sync::Semaphore>(2048);
  std::shared_ptr<std::vector<Timed>> events = std::make_shared<std::vector<Timed>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<pmf::util::sync::Watch<bool>> pause = std::make_shared<pmf::util::sync::Watch<bool>>(false);
  std::unique_ptr<pmf::transport::upload::SharedLeaseRegistry> leases =
      std::make_unique<pmf::transport::upload::SharedLeaseRegistry>();
  std::unique_ptr<up::SharedLeaseHolder> holder;
  std::uint64_t bytes = 0;
  std::size_t bodies = 0;
  Clock::time_point started = Clock::now();
};

std::unique_ptr<EngineRun> build_run(const std::string& api_base, const std::string& token,
                                     const std::vector<fs::path>& paths, const std::string& prefix,
                                     const fs::path& ledger) {
  auto run = std::make_unique<EngineRun>();
  auto api = up::bearer_upload_api(pmf::util::http::build_upload_http_client(), api_base, token);
  auto store = pmf::state::ResumeStore::open(ledger.string());
  auto budget = std::make_shared<up::ByteBudget>(*run->sem);
  run->holder = up::join_shared_lease(*run->leases, prefix, "");
  run->uploader = up::new_multipart_client(api, prefix, run->holder->cell(), run->holder->project_lock());
  for (const auto& p : paths) {
    up::UploadFileSpec s;
    s.key = prefix + "/" + p.filename().string();
    s.source_path = p.string();
    s.rel = p.filename().string();
    s.size = fs::file_size(p);
    s.part_size = up::plan_part_size(s.size);
    run->bytes += s.size;
    run->bodies += up::part_count(s.size, s.part_size);
    up::register_part_source(*run->uploader, s.key, {s.source_path, s.part_size});
    run->specs.push_back(std::move(s));
  }
  auto events = run->events;
  auto mu = run->mu;
  auto started = std::make_shared<Clock::time_point>(Clock::now());
  auto progress = pmf::transport::new_progress_emitter(
      [events, mu, started](const pmf::transport::ProgressEvent& e) {
        std::lock_guard l(*mu);
        events->push_back({std::chrono::duration<double>(Clock::now() - *started).count(), e});
      },
      run->bytes, static_cast<std::uint32_t>(run->specs.size()));
  run->orch = up::new_upload_orchestrator(run->uploader, api, budget, store, progress, prefix, run->holder->cell(),
                                          up::UploadTuning{.retry = {.clock = pmf::platform::system_clock()}});
  up::with_own_pause(*run->orch, run->pause);
  run->started = *started;
  return run;
}

struct Figures {
  double secs = 0, line_secs = 0;
  std::size_t puts = 0, bodies = 0;
  std::uint32_t stalls = 0;
  std::string state;
  double rate_err[3] = {NAN, NAN, NAN}, eta_err[3] = {NAN, NAN, NAN};
};

std::size_t storage_puts(const pmf::test::FarmEmulatorProcess& farm, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& r : farm.requests("", "PUT"))
    if (r["server"] == "s3" && r["path"].get<std::string>().find("/" + prefix + "/") != std::string::npos) ++n;
  return n;
}

// The message nearest to each quarter of the run, set against the line.
void judge(Figures& f, const std::vector<Timed>& events, double line_rate) {
  for (int q = 0; q < 3; ++q) {
    const double at = f.secs * (q + 1) / 4;
    const Timed* best = nullptr;
    for (const auto& t : events)
      if (!t.e.finished && (!best || std::abs(t.at - at) < std::abs(best->at - at))) best = &t;
    if (!best) continue;
    f.rate_err[q] = best->e.bytes_per_sec / line_rate - 1;
    const double truth = f.secs - best->at;
    f.eta_err[q] = best->e.eta_seconds < 0 ? NAN : best->e.eta_seconds / truth - 1;
  }
}

struct Bench {
  pmf::test::FarmEmulatorProcess& farm;
  std::string token;
  fs::path root;

  void line(double rate, double per_connection = 0) {
    farm.control_ok("POST", "/storage/put-rate",
                    {{"shared_bytes_per_sec", rate}, {"per_connection_bytes_per_sec", per_connection}});
  }
  void no_line() { farm.control_ok("POST", "/storage/put-rate", json::object()); }
  std::uint64_t bytes_read() const {
    return farm.control_ok("GET", "/storage/put-rate")["bytes_read"].get<std::uint64_t>();
  }

  Figures upload(const std::vector<fs::path>& paths, const std::string& prefix, double rate,
                 double per_connection = 0) {
    farm.control_ok("DELETE", "/requests");
    line(rate, per_connection);
    auto run = build_run(farm.api_base(), token, paths, prefix, root / (prefix.substr(6) + "-ledger.sqlite3"));
    Figures f;
    auto result = up::run_project_upload(*run->orch, run->specs);
    f.secs = std::chrono::duration<double>(Clock::now() - run->started).count();
    no_line();
    f.line_secs = double(run->bytes) / rate;
    f.bodies = run->bodies;
    f.puts = storage_puts(farm, prefix);
    f.state = up::debug_text(result.state);
    std::lock_guard l(*run->mu);
    f.stalls = run->events->empty() ? 0 : run->events->back().e.stalls;
    judge(f, *run->events, rate);
    return f;
  }
};

void print_row(const char* name, double mbit, const Figures& f) {
  auto pct = [](double v) {
    return std::isnan(v) ? std::string("  —  ") : std::to_string(int(std::lround(v * 100))) + " %";
  };
  std::printf(
      "  %-14s %4.0f Mbit/s  %8.1f s / line %8.1f s = %.3f  %zu PUTs for %zu bodies  stalls %u  "
      "rate err %s %s %s  time-left err %s %s %s  (%s)\n",
      name, mbit, f.secs, f.line_secs, f.secs / f.line_secs, f.puts, f.bodies, f.stalls, pct(f.rate_err[0]).c_str(),
      pct(f.rate_err[1]).c_str(), pct(f.rate_err[2]).c_str(), pct(f.eta_err[0]).c_str(), pct(f.eta_err[1]).c_str(),
      pct(f.eta_err[2]).c_str(), f.state.c_str());
}

// The child of the kill row: uploads until killed.
int child_main(const json& a) {
  auto run = build_run(a["api_base"], a["token"], {fs::path(a["path"].get<std::string>())}, a["prefix"], a["db"]);
  up::run_project_upload(*run->orch, run->specs);
  return 7;  // never reached: the parent kills first
}

// A 150 MiB file at 5 MB/s, paused after 6 s: how much storage still
// received from 2 s after the pause, and whether Resume finished it.
void pause_row(Bench& b, const fs::path& file) {
  constexpr double kRate = 5e6;
  b.farm.control_ok("DELETE", "/requests");
  b.line(kRate);
  auto run = build_run(b.farm.api_base(), b.token, {file}, "u1001/slow-pause", b.root / "pause-ledger.sqlite3");
  auto fut = std::async(std::launch::async, [&] { return up::run_project_upload(*run->orch, run->specs); });
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const std::uint64_t at_pause = b.bytes_read();
  run->pause->set(true);
  auto paused = Clock::now();
  std::uint64_t last = at_pause;
  double still_moving = 0;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::uint64_t now = b.bytes_read();
    if (now != last) still_moving = std::chrono::duration<double>(Clock::now() - paused).count();
    last = now;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::uint64_t at_two = b.bytes_read();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::uint64_t later = b.bytes_read();
  const auto held = run->orch->progress->snapshot();
  run->pause->set(false);
  auto result = fut.get();
  b.no_line();
  const std::string key = run->specs[0].key;
  json meta = b.farm.control_ok("GET", "/objects?prefix=" + key);
  std::string crc;
  for (const auto& o : meta["objects"])
    if (o["key"] == key) crc = o.value("crc32", "");
  const bool exact = crc == up::checksum_text(up::read_part_crc(file.string(), 0, fs::file_size(file)));
  std::printf(
      "  pause 150 MiB at 5 MB/s after 6 s: bodies stopped %.1f s after the pause; storage received %llu "
      "bytes after it, %llu from 2 s on; shown %llu of %llu while paused; %zu PUTs for %zu parts; "
      "Resume: %s, byte-exact %s\n",
      still_moving, static_cast<unsigned long long>(last - at_pause), static_cast<unsigned long long>(later - at_two),
      static_cast<unsigned long long>(held.bytes_completed), static_cast<unsigned long long>(held.total_bytes),
      storage_puts(b.farm, "u1001/slow-pause"), run->bodies, up::debug_text(result.state).c_str(),
      exact ? "yes" : "NO");
}

// A 48 MiB file at 2 Mbit/s whose process is killed at 30 %: the bytes the
// resume sent again, against one part.
void kill_row(Bench& b, const fs::path& file) {
  const double rate = 2 * kMbit;
  b.farm.control_ok("DELETE", "/requests");
  b.line(rate);
  const fs::path db = b.root / "kill-ledger.sqlite3";
  json arg = {{"api_base", b.farm.api_base()},
              {"token", b.token},
              {"path", file.string()},
              {"prefix", "u1001/slow-kill"},
              {"db", db.string()}};
  std::string own = std::string(kChildEnv) + "=" + arg.dump();
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(own.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  char* argv[] = {exe.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
    std::printf("  kill row: the child could not be started\n");
    return;
  }
  const std::uint64_t size = fs::file_size(file);
  while (b.bytes_read() < size * 3 / 10) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  const std::uint64_t at_kill = b.bytes_read();
  auto run = build_run(b.farm.api_base(), b.token, {file}, "u1001/slow-kill", db);
  auto result = up::run_project_upload(*run->orch, run->specs);
  const std::uint64_t all = b.bytes_read();
  b.no_line();
  const std::uint64_t part = run->specs[0].part_size;
  std::printf(
      "  kill 48 MiB at 2 Mbit/s at 30 %% (%llu bytes read): sent again %llu bytes = %.2f parts of %llu; "
      "resume %s\n",
      static_cast<unsigned long long>(at_kill), static_cast<unsigned long long>(all - size),
      double(all - size) / double(part), static_cast<unsigned long long>(part), up::debug_text(result.state).c_str());
}

}  // namespace

int main() {
  if (const char* child = std::getenv(kChildEnv)) return child_main(json::parse(child));
  ::setenv("PMF_TEST_BINARY_DIR", PMF_BENCH_BINARY_DIR, 0);
  pmf::test::FarmEmulatorProcess farm(pmf::test::FarmEmulatorProcess::Options{.demo = true, .extra_args = {}});
  ::setenv("PMF_EXTRA_CA_FILE", farm.ca_file().c_str(), 1);

  fs::path root = fs::temp_directory_path() / ("pmf-bench-slow-" + std::to_string(::getpid()));
  std::mt19937_64 gen(7);
  auto files_of = [&](const std::string& dir, int n, std::uint64_t size) {
    fs::create_directories(root / dir);
    std::vector<fs::path> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(root / dir / ("f-" + std::to_string(i) + ".bin"));
      pmf::bench::write_random_file(out.back(), size, gen);
    }
    return out;
  };
  const auto large = files_of("large", 1, 48ULL << 20);
  const auto small = files_of("small", 200, 256ULL << 10);

  auto cli = farm.api_client();
  auto login = cli->Post("/api/v2/auth/credentials", json{{"username", "demo"}, {"password", "demo-password"}}.dump(),
                         "application/json");
  Bench b{farm, json::parse(login->body)["data"]["token"], root};

  std::printf("line: storage PUT bodies read at a shared rate, every connection together\n");
  std::printf("load before: %s\n\n", load_average().c_str());
  bool sound = true;
  int n = 0;
  pmf::bench::GoalTable goals;
  auto goal = [&](const char* name, double mbit, const Figures& f, double most = 1.1) {
    const std::string row = std::string(name) + " at " + std::to_string(int(mbit)) + " Mbit/s";
    goals.add_value(row, "engine / line time", f.secs / f.line_secs, most, f.state == "Complete");
  };
  for (double mbit : {2.0, 4.0, 20.0}) {
    for (const auto& [name, paths] : {std::pair{"1 x 48 MiB", large}, std::pair{"200 x 256 KiB", small}}) {
      Figures f = b.upload(paths, "u1001/slow-" + std::to_string(n++), mbit * kMbit);
      print_row(name, mbit, f);
      goal(name, mbit, f);
      std::fflush(stdout);
      sound = sound && f.puts == f.bodies && f.stalls == 0 && f.state == "Complete";
    }
  }
  {
    // A line one connection cannot fill (a long path, a lossy line): the
    // file's three parts at once can.
    Figures f = b.upload(large, "u1001/slow-held", 20 * kMbit, 7 * kMbit);
    print_row("1 x 48 MiB, 7 Mbit/s a connection", 20, f);
    goal("1 x 48 MiB, 7 Mbit/s a connection", 20, f, 1.3);
    sound = sound && f.puts == f.bodies && f.stalls == 0 && f.state == "Complete";
    std::fflush(stdout);
  }
  std::printf("load: %s\n\n", load_average().c_str());
  const auto many = files_of("many", 2000, 256ULL << 10);
  Figures f = b.upload(many, "u1001/slow-many", 20 * kMbit);
  print_row("2000 x 256 KiB", 20, f);
  goal("2000 x 256 KiB", 20, f);
  sound = sound && f.puts == f.bodies && f.stalls == 0 && f.state == "Complete";
  fs::remove_all(root / "many");
  std::fflush(stdout);

  const auto paused = files_of("paused", 1, 150ULL << 20);
  pause_row(b, paused[0]);
  std::fflush(stdout);
  kill_row(b, large[0]);
  std::printf("load after: %s\n", load_average().c_str());
  goals.print("the slow line");
  std::printf("every body sent once, no stall, all complete: %s\n", sound ? "yes" : "NO");
  std::error_code ec;
  fs::remove_all(root, ec);
  return sound ? 0 : 1;
}
