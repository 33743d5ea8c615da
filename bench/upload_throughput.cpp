// Upload throughput on loopback against the farm emulator, each row's
// clients in interleaved rounds (PMF_BENCH_ROUNDS, at least 3):
// (a) a project of 2000 files of 64 KiB and four of 256 MiB through the
//     engine as a starter builds it, against the same files PUT by parallel
//     curl to presigned URLs and copied by rclone;
// (b) 20 000 tiny files through the upload command, the application's own
//     path (its one database pool shared with the history, the ledger rows of
//     every file), against curl and rclone on the same files;
// (c) the CRC-32 read path against a bare copy out of the page cache;
// (d) a selection of 100 000 tiny files started through the page's IPC
//     (pmf-harness serve, the call in pieces as the page sends it) and
//     uploaded, against curl and rclone on the same files.
// The emulator keeps its data in RAM (/dev/shm) when there is room, so disk
// writeback does not set the pace; the files stay in the usual temp folder
// (page cache: on this kind of VM tmpfs reads are several times slower).
// The disk is synced before each client; each client's objects are deleted
// after it. The emulator's own ceiling is measured apart.
//
// PMF_BENCH_ONLY=a, b, c or d runs one row; PMF_BENCH_TINY_FILES (20000)
// shrinks (b), PMF_BENCH_SELECTION_FILES (100000) (d); PMF_BENCH_SPLIT also
// times (a)'s small and large files apart.
#include <fcntl.h>
#include <httplib.h>
#include <isa-l/crc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "account/account_commands.hpp"
#include "auth/keychain.hpp"
#include "bench_rows.hpp"
#include "command/ipc_protocol.hpp"
#include "context/app_context.hpp"
#include "platform/credential_store.hpp"
#include "serve_app.hpp"
#include "state/pool.hpp"
#include "support/farm_emulator_process.hpp"
#include "transfer_clients.hpp"
#include "transfer_commands/upload/upload_start.hpp"
#include "transport/upload/engine.hpp"
#include "transport/upload/farm_api.hpp"
#include "transport/upload/integrity.hpp"
#include "util/http/client.hpp"

namespace fs = std::filesystem;
namespace up = pmf::transport::upload;
namespace b = pmf::bench;
using json = nlohmann::json;

namespace {

class QuietChannel final : public pmf::command::ipc::PageChannel {
 public:
  std::uint64_t id() const override { return 1; }
  bool send_text(std::string) override { return true; }
};

std::size_t objects_under(const pmf::test::FarmEmulatorProcess& farm, const std::string& prefix) {
  return farm.control_ok("GET", "/objects?prefix=" + prefix)["objects"].size();
}

// The emulator's own count of the requests it took since its list was last
// cleared.
double farm_requests(const pmf::test::FarmEmulatorProcess& farm) {
  return farm.control_ok("GET", "/requests/counts")["total"].get<double>();
}

// The engine's wall time over curl's with the time its URLs took to sign
// (one sign-batch call before its clock started), round by round.
b::RoundRatio over_signed_curl(const std::vector<b::Row>& engine, const std::vector<b::Row>& curl) {
  std::vector<double> v, loads;
  for (std::size_t i = 0; i < std::min(engine.size(), curl.size()); ++i) {
    const b::Row &e = engine[i], &c = curl[i];
    const bool measured = e.secs > 0 && c.secs > 0 && c.sign_secs >= 0;
    v.push_back(measured ? e.secs / (c.secs + c.sign_secs) : -1);
    loads.push_back(std::max(e.load, c.load));
  }
  return b::round_figures(v, loads);
}

// One figure of each round of a client, divided by `per` (files).
b::RoundRatio per_round(const std::vector<b::Row>& rows, double b::Row::*field, double per) {
  std::vector<double> v, loads;
  for (const auto& r : rows) {
    v.push_back(r.*field >= 0 ? r.*field / per : -1);
    loads.push_back(r.load);
  }
  return b::round_figures(v, loads);
}

// The tiny files' run through the upload command: a context of its own (a
// fresh database, so every file is a first upload), signed in, started as
// the page starts it, timed until the run is no longer registered. Reports
// how many callers waited for a database connection, sampled every 10 ms.
struct AppUpload {
  const pmf::test::FarmEmulatorProcess& farm;
  fs::path work;
  int runs = 0;

  b::Row run(const json& entries, const std::string& prefix, std::size_t expected) {
    fs::path dir = work / ("app-" + std::to_string(++runs));
    fs::create_directories(dir);
    auto store = std::make_shared<pmf::auth::KeychainStore>(
        pmf::platform::make_file_credential_store((dir / "credentials").string()));
    auto ctx = pmf::context::init_app_context(farm.api_base(), (dir / "resume.sqlite3").string(), store,
                                              pmf::platform::system_clock());
    pmf::account::auth_login(*ctx, "demo", "demo-password", false);
    b::sync_disk();
    const b::CpuTimes cpu0 = b::rusage_cpu(RUSAGE_SELF);
    const double server0 = b::process_cpu_secs(farm.pid());
    const std::uint64_t lent0 = ctx->resume_store.pool().lent();
    farm.control_ok("DELETE", "/requests");
    std::atomic<bool> done{false};
    double waiting_sum = 0;
    std::size_t waiting_max = 0, samples = 0;
    std::thread sampler([&] {
      while (!done) {
        std::size_t w = ctx->resume_store.pool().waiting();
        waiting_sum += double(w);
        waiting_max = std::max(waiting_max, w);
        ++samples;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    auto t0 = b::Clock::now();
    pmf::transfer_commands::upload::start_upload_run(ctx, entries, std::nullopt, std::make_shared<QuietChannel>(),
                                                     nullptr);
    while (!ctx->running_uploads.lock()->empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    b::Row r{"engine", b::secs_since(t0), 0, ""};
    r.farm_requests = farm_requests(farm);
    done = true;
    sampler.join();
    const b::CpuTimes cpu1 = b::rusage_cpu(RUSAGE_SELF);
    r.cpu_secs = cpu1.total() - cpu0.total();
    r.sys_secs = cpu1.sys - cpu0.sys;
    // The sampler's own wakes (100 a second) are in it too.
    r.switches = cpu1.switches - cpu0.switches;
    r.voluntary_switches = cpu1.voluntary - cpu0.voluntary;
    r.server_cpu_secs = b::process_cpu_secs(farm.pid()) - server0;
    const double lent_per_file =
        double(ctx->resume_store.pool().lent() - lent0) / double(std::max<std::size_t>(expected, 1));
    char note[160];
    std::snprintf(note, sizeof note,
                  "upload command; database waiters mean %.1f, max %zu; connections lent %.2f a file",
                  samples ? waiting_sum / double(samples) : 0.0, waiting_max, lent_per_file);
    r.note = note;
    ctx.reset();
    std::size_t landed = objects_under(farm, prefix);
    if (landed != expected) {
      std::printf("  engine: %zu of %zu objects landed\n", landed, expected);
      r.secs = -1;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return r;
  }
};

// The selection's run through the page's IPC: an application of its own
// (a fresh data home, so every file is a first upload), signed in, the
// upload started as the page starts it and timed until the application
// lists the run no more. Notes how long the start took to answer.
struct PageUpload {
  const pmf::test::FarmEmulatorProcess& farm;
  fs::path work;
  int runs = 0;
  double peak_rss_mib = 0;

  static double vm_hwm_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
  }

  b::Row run(const json& entries, const std::string& prefix, std::size_t expected) {
    fs::path home = work / ("page-" + std::to_string(++runs));
    b::Row r{"page IPC", -1, 0, ""};
    {
      b::ServeApp app(home, farm);
      auto in = app.call("auth_login", {{"username", "demo"}, {"password", "demo-password"}, {"remember", false}});
      if (!in.value("ok", false)) {
        std::printf("  page IPC: sign-in failed: %s\n", in.dump().c_str());
        return r;
      }
      const json args = {{"entries", entries},
                         {"files", nullptr},
                         {"onProgress", pmf::command::ipc::channel_ref(1)},
                         {"onPrepare", pmf::command::ipc::channel_ref(2)}};
      b::sync_disk();
      const double app0 = b::process_cpu_secs(app.pid());
      const double server0 = b::process_cpu_secs(farm.pid());
      auto t0 = b::Clock::now();
      auto started = app.call("upload_start", args);
      const double answered = b::secs_since(t0);
      if (!started.value("ok", false)) {
        std::printf("  page IPC: upload_start refused: %.300s\n", started.dump().c_str());
        return r;
      }
      // The run is listed from its first progress until its end; one that
      // ends before it was ever seen has landed every file.
      const json job = started["value"]["job_id"];
      for (bool seen = false;;) {
        auto active = app.call("upload_active", json::object());
        bool listed = false;
        for (const auto& a : active.value("value", json::array())) listed = listed || a.value("jobId", json()) == job;
        if (listed) seen = true;
        if (!listed && (seen || objects_under(farm, prefix) == expected)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      r.secs = b::secs_since(t0);
      r.cpu_secs = b::process_cpu_secs(app.pid()) - app0;
      r.server_cpu_secs = b::process_cpu_secs(farm.pid()) - server0;
      r.rss_mib = vm_hwm_mib(app.pid());
      peak_rss_mib = std::max(peak_rss_mib, r.rss_mib);
      char note[96];
      std::snprintf(note, sizeof note, "upload_start answered in %.2f s", answered);
      r.note = note;
    }
    std::size_t landed = objects_under(farm, prefix);
    if (landed != expected) {
      std::printf("  page IPC: %zu of %zu objects landed\n", landed, expected);
      r.secs = -1;
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return r;
  }
};

// `n` files of 1 KiB of random bytes under `folder`, named <stem><i>.bin.
std::vector<fs::path> write_kib_files(const fs::path& folder, const std::string& stem, std::size_t n,
                                      std::mt19937_64& gen) {
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < n; ++i) {
    files.push_back(folder / (stem + std::to_string(i) + ".bin"));
    b::write_random_file(files.back(), 1024, gen);
  }
  return files;
}

// The page's selection of 1 KiB files under `folder`.
json kib_entries(const std::vector<fs::path>& files, const std::string& folder) {
  json entries = json::array();
  for (const auto& f : files)
    entries.push_back({{"path", f.string()}, {"rel", folder + "/" + f.filename().string()}, {"size", 1024}});
  return entries;
}

}  // namespace

int main() {
  ::setenv("PMF_TEST_BINARY_DIR", PMF_BENCH_BINARY_DIR, 0);
  const std::uint64_t rounds = b::bench_rounds();
  const std::string only = std::getenv("PMF_BENCH_ONLY") ? std::getenv("PMF_BENCH_ONLY") : "";
  const bool want_a = only.empty() || only == "a", want_b = only.empty() || only == "b",
             want_c = only.empty() || only == "c", want_d = only.empty() || only == "d";
  const std::size_t tiny_files = b::env_num("PMF_BENCH_TINY_FILES", 20000);
  const std::size_t selection_files = b::env_num("PMF_BENCH_SELECTION_FILES", 100000);
  const char* tmpdir = std::getenv("TMPDIR");
  std::string saved_tmpdir = tmpdir ? tmpdir : "";
  // The emulator's data folder in RAM when /dev/shm has room for two copies
  // of the project (each client's objects go once it is done).
  if (b::emulator_data_in_ram(3.0)) ::setenv("TMPDIR", "/dev/shm", 1);
  pmf::test::FarmEmulatorProcess farm(pmf::test::FarmEmulatorProcess::Options{.demo = true, .extra_args = {}});
  if (saved_tmpdir.empty())
    ::unsetenv("TMPDIR");
  else
    ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  ::setenv("PMF_EXTRA_CA_FILE", farm.ca_file().c_str(), 1);
  ::setenv("PMF_S3_ENDPOINT", farm.s3_endpoint().c_str(), 1);

  fs::path root = fs::temp_directory_path() / ("pmf-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "project");
  std::mt19937_64 gen(42);
  std::uint64_t total = 0;
  std::vector<fs::path> paths;
  if (want_a || want_c) {
    for (int i = 0; i < 2000 && want_a; ++i) {
      paths.push_back(root / "project" / ("small-" + std::to_string(i) + ".bin"));
      b::write_random_file(paths.back(), 64 * 1024, gen);
      total += 64 * 1024;
    }
    for (int i = 0; i < (want_a ? 4 : 1); ++i) {
      paths.push_back(root / "project" / ("large-" + std::to_string(i) + ".bin"));
      b::write_random_file(paths.back(), 256ull << 20, gen);
      total += 256ull << 20;
    }
    std::printf("project: %zu files, %.2f GiB in %s\n", paths.size(), double(total) / (1ull << 30), root.c_str());
  }

  const std::string token = b::sign_in_demo(farm);
  const std::string rc_env = b::rclone_env(farm, token);
  const bool have_rclone = std::system("command -v rclone > /dev/null") == 0;
  const std::string curl_put = "exec curl -s -S --fail --parallel --parallel-max 16 --cacert " + farm.ca_file();
  int runs = 0;  // a prefix of its own for every client run
  auto next = [&](const std::string& what) { return "u1001/" + what + "-" + std::to_string(++runs); };
  // A client's row with the server's CPU in it; its objects deleted after it.
  auto child_row = [&](const std::string& name, const std::string& cmd, const std::string& note,
                       const std::string& prefix) {
    b::sync_disk();
    farm.control_ok("DELETE", "/requests");
    const double server0 = b::process_cpu_secs(farm.pid());
    b::Row r = b::run_child(name, cmd, note);
    r.server_cpu_secs = b::process_cpu_secs(farm.pid()) - server0;
    r.farm_requests = farm_requests(farm);
    b::delete_prefix(farm, token, prefix);
    farm.control_ok("DELETE", "/requests");
    return r;
  };
  auto curl_client = [&](const std::vector<fs::path>& files) {
    return b::Client{"curl", [&] {
                       const std::string prefix = next("curl");
                       fs::path cfg = root / "curl.cfg";
                       const auto signing = b::Clock::now();
                       b::upload_presign_config(farm, token, files, prefix, cfg);
                       const double sign_secs = b::secs_since(signing);
                       const fs::path err = root / "curl.err";
                       b::Row r = child_row("curl", curl_put + " -K " + cfg.string() + " 2> " + err.string(),
                                            "--parallel-max 16, presigned PUTs", prefix);
                       r.sign_secs = sign_secs;
                       if (r.secs < 0) b::print_tail("curl", err, 5);
                       return r;
                     }};
  };
  // A 1 KiB selection sent by `runner` (the upload command or the page) into
  // a fresh folder, its objects and the farm's request count cleared after;
  // `call_bytes`, when given, takes the size of the selection's JSON.
  auto kib_client = [&](std::string name, std::string stem, const std::vector<fs::path>& files, auto& runner,
                        std::size_t* call_bytes) {
    return b::Client{std::move(name), [&, stem = std::move(stem), call_bytes] {
                       const std::string folder = next(stem).substr(6);
                       const json entries = kib_entries(files, folder);
                       if (call_bytes) *call_bytes = entries.dump().size();
                       b::Row r = runner.run(entries, "u1001/" + folder + "/", files.size());
                       b::delete_prefix(farm, token, "u1001/" + folder);
                       farm.control_ok("DELETE", "/requests");
                       return r;
                     }};
  };
  auto rclone_client = [&](const fs::path& folder) {
    return b::Client{"rclone", [&, folder] {
                       const std::string prefix = next("rclone");
                       return child_row("rclone", b::rclone_upload_cmd(rc_env, folder, prefix),
                                        "16 transfers, 16 MiB parts, no verification", prefix);
                     }};
  };

  b::GoalTable goals;

  // (a) The project through the engine as a starter builds it.
  if (want_a) {
    double peak = 0;
    std::vector<b::Client> clients = {{"engine",
                                       [&] {
                                         const std::string prefix = next("engine");
                                         b::sync_disk();
                                         b::reset_peak_rss();
                                         const double server0 = b::process_cpu_secs(farm.pid());
                                         const b::CpuTimes cpu0 = b::rusage_cpu(RUSAGE_SELF);
                                         auto run = b::run_upload_engine(farm.api_base(), token, paths, prefix,
                                                                         root / (prefix.substr(6) + "-ledger.sqlite3"));
                                         b::Row r{"engine", run.secs, b::peak_rss_mib(), up::debug_text(run.state)};
                                         const b::CpuTimes cpu1 = b::rusage_cpu(RUSAGE_SELF);
                                         r.cpu_secs = cpu1.total() - cpu0.total();
                                         r.sys_secs = cpu1.sys - cpu0.sys;
                                         r.server_cpu_secs = b::process_cpu_secs(farm.pid()) - server0;
                                         if (r.note != "Complete") r.secs = -1;
                                         peak = std::max(peak, r.rss_mib);
                                         b::delete_prefix(farm, token, prefix);
                                         farm.control_ok("DELETE", "/requests");
                                         return r;
                                       }},
                                      curl_client(paths)};
    if (have_rclone) clients.push_back(rclone_client(root / "project"));
    const std::string name = "(a) " + std::to_string(paths.size()) + " files, 1.12 GiB";
    std::printf("\n%s: %llu interleaved rounds\n", name.c_str(), (unsigned long long)rounds);
    b::RoundRows rr = b::run_rounds("(a)", clients, rounds);
    std::vector<b::Row> med;
    for (const char* c : {"engine", "curl", "rclone"})
      if (rr.count(c)) med.push_back(b::median_row(rr.at(c)));
    std::printf("%s, medians of the rounds\n", name.c_str());
    b::print_rows(med, double(total), double(paths.size()), {med.begin() + 1, med.end()});
    goals.add(name, "engine/curl", b::round_ratio(rr["engine"], rr["curl"]), 1.25);
    goals.add(name, "engine/rclone", b::round_ratio(rr["engine"], rr["rclone"]), 1.0);
    goals.add_value(name, "engine peak RSS MiB", peak, 400, peak > 0);

    // The emulator's own ceiling: 64 PUTs of one 16 MiB file at once (1 GiB),
    // so the client does little besides TLS.
    fs::path part = root / "ceiling-16MiB.bin";
    b::write_random_file(part, 16ull << 20, gen);
    std::vector<fs::path> same(64, part);
    json files = json::array();
    for (int i = 0; i < 64; ++i) files.push_back({{"key", "u1001/ceiling/" + std::to_string(i)}});
    auto cli = farm.api_client();
    auto r = cli->Post("/api/v2/uploads/sign-batch", {{"Authorization", "Bearer " + token}},
                       json{{"files", files}}.dump(), "application/json");
    std::vector<std::string> lines;
    for (const auto& u : json::parse(r->body)["data"]["urls"])
      lines.push_back("upload-file = \"" + part.string() + "\"\nurl = \"" + u["url"].get<std::string>() +
                      "\"\noutput = \"/dev/null\"\n");
    b::sync_disk();
    b::Row ceiling = b::run_child("server ceiling", b::ceiling_command("curl -s -S --fail --cacert " + farm.ca_file(),
                                                                       lines, (root / "ceiling.cfg").string()));
    fs::remove(part);
    b::delete_prefix(farm, token, "u1001/ceiling");
    if (ceiling.secs > 0)
      std::printf(
          "  server ceiling: %.1f MiB/s (64 PUTs of 16 MiB at once straight to the emulator, 8 curl "
          "processes), %.2fx the engine's median\n",
          1024.0 / ceiling.secs, (1024.0 / ceiling.secs) / (double(total) / 1048576.0 / med[0].secs));
    if (std::getenv("PMF_BENCH_SPLIT")) {
      std::vector<fs::path> small(paths.begin(), paths.begin() + 2000), large(paths.begin() + 2000, paths.end());
      auto s = b::run_upload_engine(farm.api_base(), token, small, "u1001/split-small", root / "split-small.sqlite3");
      auto l = b::run_upload_engine(farm.api_base(), token, large, "u1001/split-large", root / "split-large.sqlite3");
      std::printf("  engine split: 2000 small files %.2f s, 4 large files %.2f s\n", s.secs, l.secs);
    }
  }

  // (b) Many tiny files through the upload command.
  if (want_b) {
    fs::path tiny = root / "tiny";
    fs::create_directories(tiny);
    const std::vector<fs::path> files = write_kib_files(tiny, "t", tiny_files, gen);
    AppUpload app{farm, root};
    std::vector<b::Client> clients = {kib_client("engine", "tiny", files, app, nullptr), curl_client(files)};
    if (have_rclone) clients.push_back(rclone_client(tiny));
    const std::string name = "(b) " + std::to_string(tiny_files) + " x 1 KiB, upload command";
    std::printf("\n%s: %llu interleaved rounds\n", name.c_str(), (unsigned long long)rounds);
    b::RoundRows rr = b::run_rounds("(b)", clients, rounds);
    std::vector<b::Row> med;
    for (const char* c : {"engine", "curl", "rclone"})
      if (rr.count(c)) med.push_back(b::median_row(rr.at(c)));
    std::printf("%s, medians of the rounds\n", name.c_str());
    b::print_rows(med, double(tiny_files) * 1024, double(tiny_files), {med.begin() + 1, med.end()});
    goals.add(name, "engine/rclone", b::round_ratio(rr["engine"], rr["rclone"]), 1.0);
    goals.add(name, "engine/curl", b::round_ratio(rr["engine"], rr["curl"]), 1.25);
    goals.add(name, "engine/(curl + its signing)", over_signed_curl(rr["engine"], rr["curl"]), 1.0);
    // Client CPU a file against curl's in the same round (curl's URLs were
    // signed before its clock started), and what the farm is asked a file.
    std::vector<double> cpu_ratio, cpu_loads;
    for (std::size_t i = 0; i < std::min(rr["engine"].size(), rr["curl"].size()); ++i) {
      const b::Row &e = rr["engine"][i], &c = rr["curl"][i];
      cpu_ratio.push_back(e.cpu_secs > 0 && c.cpu_secs > 0 ? e.cpu_secs / c.cpu_secs : -1);
      cpu_loads.push_back(std::max(e.load, c.load));
    }
    goals.add(name, "engine client CPU a file / curl's", b::round_figures(cpu_ratio, cpu_loads), 1.3);
    const double files_n = double(tiny_files);
    goals.add(name, "engine context switches a file", per_round(rr["engine"], &b::Row::switches, files_n), 0.2);
    goals.add(name, "curl context switches a file (information)", per_round(rr["curl"], &b::Row::switches, files_n), 0,
              b::GoalTable::Kind::information);
    // Of them the waits: a busy machine's preemptions are the rest.
    goals.add(name, "engine voluntary switches a file (information)",
              per_round(rr["engine"], &b::Row::voluntary_switches, files_n), 0, b::GoalTable::Kind::information);
    goals.add(name, "curl voluntary switches a file (information)",
              per_round(rr["curl"], &b::Row::voluntary_switches, files_n), 0, b::GoalTable::Kind::information);
    goals.add(name, "engine client CPU ms a file (information)",
              per_round(rr["engine"], &b::Row::cpu_secs, files_n / 1000), 0, b::GoalTable::Kind::information);
    goals.add(name, "curl client CPU ms a file (information)", per_round(rr["curl"], &b::Row::cpu_secs, files_n / 1000),
              0, b::GoalTable::Kind::information);
    goals.add(name, "engine farm CPU ms a file (information)",
              per_round(rr["engine"], &b::Row::server_cpu_secs, files_n / 1000), 0, b::GoalTable::Kind::information);
    goals.add(name, "curl farm CPU ms a file (information)",
              per_round(rr["curl"], &b::Row::server_cpu_secs, files_n / 1000), 0, b::GoalTable::Kind::information);
    goals.add(name, "engine farm requests a file", per_round(rr["engine"], &b::Row::farm_requests, files_n), 1.1);
    std::vector<double> secs, loads;
    for (const auto& r : rr["engine"]) {
      secs.push_back(r.secs);
      loads.push_back(r.load);
    }
    goals.add(name, "engine seconds (information)", b::round_figures(secs, loads), 0, b::GoalTable::Kind::information);
  }

  // (c) CRC-32: the engine's read path (page cache) against a bare copy out
  // of the page cache into a buffer of the same size. Every read path that
  // hashes the bytes copies them out of the page cache first, so that copy,
  // not ISA-L on memory, is what it can come near; ISA-L raw is printed as
  // information.
  if (want_c) {
    const fs::path& file = paths.back();
    std::vector<unsigned char> buf(256ull << 20);
    std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(buf.data()), buf.size());
    bool same = true;
    auto res = b::repeat_rounds("(c)", rounds, [&] {
      auto t = b::Clock::now();
      std::uint32_t raw = 0;
      for (int r = 0; r < 4; ++r) raw = crc32_gzip_refl(0, buf.data(), buf.size());
      double raw_gbs = 4.0 * double(buf.size()) / b::secs_since(t) / 1e9;
      t = b::Clock::now();
      std::uint32_t eng = 0;
      for (int r = 0; r < 4; ++r) eng = up::read_part_crc(file.string(), 0, buf.size());
      double eng_gbs = 4.0 * double(buf.size()) / b::secs_since(t) / 1e9;
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      std::vector<unsigned char> piece(256 * 1024);
      t = b::Clock::now();
      for (int r = 0; r < 4; ++r)
        for (std::size_t at = 0; at < buf.size(); at += piece.size())
          if (::pread(fd, piece.data(), piece.size(), static_cast<off_t>(at)) <= 0) break;
      double copy_gbs = 4.0 * double(buf.size()) / b::secs_since(t) / 1e9;
      ::close(fd);
      same = same && raw == eng;
      return std::map<std::string, double>{{"raw GB/s", raw_gbs},
                                           {"read path GB/s", eng_gbs},
                                           {"copy GB/s", copy_gbs},
                                           {"path/copy", eng_gbs / copy_gbs}};
    });
    std::printf(
        "crc32: engine read path %.2f GB/s, page-cache copy alone %.2f GB/s, ISA-L raw on memory %.2f GB/s "
        "(medians)%s\n",
        res["read path GB/s"].median, res["copy GB/s"].median, res["raw GB/s"].median,
        same ? "" : "  CHECKSUM MISMATCH");
    goals.add("(c) crc32 read path", "read path / page-cache copy", same ? res["path/copy"] : b::RoundRatio{}, 0.9,
              b::GoalTable::Kind::at_least);
  }

  // (d) A selection far over one message, through the page's IPC.
  if (want_d) {
    fs::path picked = root / "selection";
    fs::create_directories(picked);
    const std::vector<fs::path> files = write_kib_files(picked, "s", selection_files, gen);
    PageUpload page{farm, root};
    std::size_t call_bytes = 0;
    std::vector<b::Client> clients = {kib_client("page IPC", "selection", files, page, &call_bytes),
                                      curl_client(files)};
    if (have_rclone) clients.push_back(rclone_client(picked));
    const std::string name = "(d) " + std::to_string(selection_files) + " x 1 KiB, started through the page IPC";
    std::printf("\n%s: %llu interleaved rounds\n", name.c_str(), (unsigned long long)rounds);
    b::RoundRows rr = b::run_rounds("(d)", clients, rounds);
    std::vector<b::Row> med;
    for (const char* c : {"page IPC", "curl", "rclone"})
      if (rr.count(c)) med.push_back(b::median_row(rr.at(c)));
    std::printf("%s, medians of the rounds; the selection's entries %.1f MiB of JSON\n", name.c_str(),
                double(call_bytes) / 1048576.0);
    b::print_rows(med, double(selection_files) * 1024, double(selection_files), {med.begin() + 1, med.end()});
    goals.add(name, "page IPC/curl", b::round_ratio(rr["page IPC"], rr["curl"]), 1.25);
    goals.add(name, "page IPC/(curl + its signing)", over_signed_curl(rr["page IPC"], rr["curl"]), 1.0);
    goals.add(name, "page IPC/rclone", b::round_ratio(rr["page IPC"], rr["rclone"]), 1.0);
    goals.add_value(name, "application peak RSS MiB", page.peak_rss_mib, 250, page.peak_rss_mib > 0);
    fs::remove_all(picked);
  }

  {
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf(
        "\nload average at the end: %.2f %.2f %.2f on %ld cores (CPU: client seconds, user + system, with "
        "the system part, + the emulator's)\n",
        load[0], load[1], load[2], ::sysconf(_SC_NPROCESSORS_ONLN));
  }
  goals.print("the upload benchmark");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
