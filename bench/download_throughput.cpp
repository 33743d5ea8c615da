// Download engine throughput on loopback against the farm emulator, with
// curl and rclone fetching the same objects as baselines:
// (a) one large object, ranged, 16 chunks in flight;
// (b) many small files on a quiet volume;
// (c) the same small files while a neighbour process writes and dirties
//     2 GiB on the same volume (started before each client, stopped after).
// Each row runs its clients in interleaved rounds (engine, curl, curl + sync,
// rclone, rclone + sync, each round starting one client further on), each
// from the same page cache: written back, dropped where this runs as root,
// and the emulator's objects read in again. A file the engine marks done
// is on stable storage; neither peer syncs, so each is held against the
// engine with a `sync` after it, and without one as information (the
// small-file rows keep curl without a sync as a goal too). The engine
// without its syncs is an information row. The goals are the median ratios
// over the rounds with their spread, printed as one table at the end.
//
// Beside each row, the disk's own limit in the same rounds: the same bytes
// written and synced with nothing of HTTP in it (one file by 4 threads at
// their offsets and one fdatasync; or each small file written and
// fdatasync'ed by one of 16 threads).
//
// PMF_BENCH_BIG_MIB (4096), PMF_BENCH_FILES (10000), PMF_BENCH_ROUNDS (5, at
// least 3; row (a) at least 5), PMF_BENCH_NEIGHBOUR_MIB (2048) shrink the run; PMF_BENCH_ONLY=a,
// b or c runs one row; PMF_BENCH_BASELINES=0 skips curl and rclone.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench_rows.hpp"
#include "transfer_clients.hpp"
#include "transport/download/file_io.hpp"
#include "transport/download/finisher.hpp"
#include "transport/download/ledger_writer.hpp"
#include "transport/download/orchestrator.hpp"

using namespace pmf::transport::download;
using pmf::transport::ProgressEvent;
namespace fs = std::filesystem;
namespace b = pmf::bench;

namespace {

struct SmallRowStats {
  std::uint64_t sign = 0, updates = 0, commits = 0, batches = 0;
  double drain = 0, sync_wall = 0, place = 0;
};

// Writes [from, to) of an open file in 512 KiB pieces; false on a failure.
bool write_span(int fd, std::uint64_t from, std::uint64_t to) {
  static const std::vector<char> piece = [] {
    std::vector<char> p(512 * 1024);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i * 131 + 7);
    return p;
  }();
  for (std::uint64_t at = from; at < to;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), to - at));
    const ssize_t w = ::pwrite(fd, piece.data(), n, static_cast<off_t>(at));
    if (w <= 0) return false;
    at += static_cast<std::uint64_t>(w);
  }
  return true;
}

// The disk's limit for one large file: `threads` threads write their share
// of it at their own offsets, then one fdatasync. Seconds, -1 on a failure.
double disk_limit_one_file(const fs::path& path, std::uint64_t bytes, unsigned threads) {
  auto t0 = b::Clock::now();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  std::atomic<bool> ok{true};
  {
    std::vector<std::jthread> writers;
    const std::uint64_t share = (bytes + threads - 1) / threads;
    for (unsigned t = 0; t < threads; ++t)
      writers.emplace_back([&, t] {
        const std::uint64_t from = std::min(bytes, share * t), to = std::min(bytes, share * (t + 1));
        if (!write_span(fd, from, to)) ok = false;
      });
  }
  if (::fdatasync(fd) != 0) ok = false;
  ::close(fd);
  return ok ? b::secs_since(t0) : -1;
}

// The disk's limit for many small files: `threads` threads each take the
// next file, write it whole and fdatasync it. Seconds, -1 on a failure.
double disk_limit_files(const fs::path& dir, std::uint64_t files, std::uint64_t size, unsigned threads) {
  auto t0 = b::Clock::now();
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> ok{true};
  {
    std::vector<std::jthread> writers;
    for (unsigned t = 0; t < threads; ++t)
      writers.emplace_back([&] {
        for (std::uint64_t i; ok && (i = next++) < files;) {
          const fs::path p = dir / ("f" + std::to_string(i) + ".bin");
          const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (fd < 0 || !write_span(fd, 0, size) || ::fdatasync(fd) != 0) ok = false;
          if (fd >= 0) ::close(fd);
        }
      });
  }
  return ok ? b::secs_since(t0) : -1;
}

}  // namespace

int main() {
  const std::uint64_t big = b::env_num("PMF_BENCH_BIG_MIB", 4096) * 1024 * 1024;
  const std::uint64_t files = b::env_num("PMF_BENCH_FILES", 10000);
  const std::uint64_t rounds = b::bench_rounds(5);
  const std::uint64_t neighbour_bytes = b::env_num("PMF_BENCH_NEIGHBOUR_MIB", 2048) << 20;
  const std::uint64_t small = 256 * 1024;
  const std::string only = std::getenv("PMF_BENCH_ONLY") ? std::getenv("PMF_BENCH_ONLY") : "";
  const bool want_a = only.empty() || only == "a", want_b = only.empty() || only == "b",
             want_c = only.empty() || only == "c";
  const bool baselines = b::env_num("PMF_BENCH_BASELINES", 1) != 0;
  pmf::test::FarmEmulatorProcess farm({.demo = true, .extra_args = {}});
  ::setenv("PMF_EXTRA_CA_FILE", farm.ca_file().c_str(), 1);
  const std::string token = b::sign_in_demo(farm);
  fs::path work = fs::temp_directory_path() / ("pmf-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);

  std::printf("generating objects: %llu MiB, %llu x 256 KiB\n", want_a ? (unsigned long long)(big >> 20) : 0ULL,
              want_b || want_c ? (unsigned long long)files : 0ULL);
  nlohmann::json gen = {{"etag", ""}};
  if (want_a) {
    auto g = b::generate_object(farm, "u1001/bench/big/big.bin", big);
    if (!g) return 1;
    gen = *g;
  }
  std::vector<DownloadEntry> small_manifest;
  for (std::uint64_t i = 0; i < (want_b || want_c ? files : 0); ++i) {
    std::string key = "u1001/bench/small/f" + std::to_string(i) + ".bin";
    auto g = farm.control_ok("POST", "/objects/generate", {{"key", key}, {"size", small}, {"seed", i + 2}});
    small_manifest.push_back(make_entry(key, g["etag"], small));
  }
  DownloadEntry big_entry = make_entry("u1001/bench/big/big.bin", gen["etag"], big);
  big_entry.is_ranged = true;

  b::DownloadEngine eng(farm, token, work / "ledger.db");
  {
    auto t0 = b::Clock::now();
    const std::string& key = want_a ? big_entry.key : small_manifest[0].key;
    for (int i = 0; i < 50; ++i) eng.sign_api().sign_download_batch({key}, nullptr);
    std::printf("one signing call: %.1f ms\n", b::secs_since(t0) * 1000 / 50);
  }
  // Before every client: the same page cache, the emulator's objects in it.
  bool dropped = false;
  auto settle = [&] {
    dropped = b::settle_page_cache();
    b::warm_folder(farm.data_dir());
    // The emulator keeps a record of every request: each client starts
    // from an empty one.
    farm.control_ok("DELETE", "/requests");
  };
  settle();
  b::say_page_cache_state(dropped);
  std::printf("the emulator's objects are read in again after each drop, so it serves them from memory\n");

  // A baseline's row with the server's CPU in it.
  auto client_row = [&](const std::string& name, const std::string& cmd, const std::string& note) {
    const double server0 = b::process_cpu_secs(farm.pid());
    b::Row r = b::run_child(name, cmd, note);
    r.server_cpu_secs = b::process_cpu_secs(farm.pid()) - server0;
    return r;
  };
  const std::string curl = b::curl_base(farm);
  const std::string rc_env = b::rclone_env(farm, token);
  int runs = 0;  // distinct job ids and folders for every run
  auto next = [&](const std::string& what) { return what + "-" + std::to_string(++runs); };
  std::uint64_t storage_requests = 0;  // of the engine's runs of small files
  // What each engine round of the row at hand waited on, printed after the rounds.
  std::vector<std::string> round_notes;
  // The seconds of wall each engine round's finisher spent syncing, for the row at hand.
  std::vector<double> engine_sync_secs;
  auto say_round_notes = [&](const char* row) {
    for (std::size_t i = 0; i < round_notes.size(); ++i)
      std::printf("  %s, round %zu, engine: %s\n", row, i + 1, round_notes[i].c_str());
    round_notes.clear();
  };
  auto engine_client = [&](const std::vector<DownloadEntry>& m, b::Neighbour* busy) {
    return b::Client{"engine", [&, busy] {
                       settle();
                       if (busy) busy->start();
                       std::string job = next("bench");
                       const double sync0 = FileFinisher::sync_wall_secs();
                       b::Row r = eng.row("engine", job, m, work / job);
                       if (busy) busy->stop();
                       char syncs[64];
                       std::snprintf(syncs, sizeof syncs, "finisher syncing %.2f s of wall",
                                     FileFinisher::sync_wall_secs() - sync0);
                       round_notes.push_back(syncs);
                       engine_sync_secs.push_back(FileFinisher::sync_wall_secs() - sync0);
                       storage_requests += farm.control_ok("GET", "/requests?server=s3")["requests"].size();
                       return r;
                     }};
  };
  auto curl_files_client = [&](const std::vector<DownloadEntry>& m, b::Neighbour* busy, bool then_sync) {
    const std::string name = then_sync ? "curl + sync" : "curl";
    return b::Client{name, [&, busy, then_sync, name] {
                       fs::path dest = work / next("curl"), cfg = dest.string() + ".cfg";
                       fs::create_directories(dest);
                       eng.presign_config(m, dest, cfg);
                       settle();
                       if (busy) busy->start();
                       b::Row r = client_row(name,
                                             (then_sync ? "" : "exec ") + curl + " --parallel --parallel-max 16 -K " +
                                                 cfg.string() + " 2>/dev/null" + (then_sync ? " && sync" : ""),
                                             then_sync ? "--parallel-max 16, then sync" : "--parallel-max 16, no sync");
                       if (busy) busy->stop();
                       fs::remove_all(dest);
                       fs::remove(cfg);
                       return r;
                     }};
  };
  auto curl_ranged_client = [&](bool then_sync) {
    const std::string name = then_sync ? "curl + sync" : "curl";
    return b::Client{name, [&, then_sync, name] {
                       fs::path dest = work / next("curl");
                       fs::create_directories(dest);
                       std::string cmd =
                           b::curl_ranged_cmd(curl, eng.presigned_url(big_entry.key), dest / "big.bin", big, 16);
                       if (then_sync) cmd = "(" + cmd + ") && sync";
                       settle();
                       b::Row r = client_row(name, cmd,
                                             then_sync ? "16 ranged streams into one file, then sync"
                                                       : "16 ranged streams into one file, no sync");
                       fs::remove_all(dest);
                       return r;
                     }};
  };
  auto rclone_client = [&](const std::string& from, bool then_sync, b::Neighbour* busy) {
    const std::string name = then_sync ? "rclone + sync" : "rclone";
    return b::Client{
        name, [&, from, then_sync, busy, name] {
          fs::path dest = work / next("rclone");
          settle();
          if (busy) busy->start();
          b::Row r = client_row(
              name, b::rclone_download_cmd(rc_env, from, dest, dest.string() + ".log") + (then_sync ? " && sync" : ""),
              then_sync ? "rclone copy, then sync" : "16 transfers, no sync, no verification");
          if (busy) busy->stop();
          if (r.secs < 0) {
            std::fflush(stdout);
            (void)std::system(("tail -3 " + dest.string() + ".log").c_str());
          }
          fs::remove_all(dest);
          fs::remove(dest.string() + ".log");
          return r;
        }};
  };
  // The disk's own limit for a row's bytes, timed as a client of its rounds.
  const std::string disk = "disk limit";
  auto disk_client = [&](const std::string& note, b::Neighbour* busy, std::function<double(const fs::path&)> write) {
    return b::Client{disk, [&, note, busy, write] {
                       fs::path dest = work / next("disk");
                       fs::create_directories(dest);
                       settle();
                       if (busy) busy->start();
                       const b::CpuTimes cpu0 = b::rusage_cpu(RUSAGE_SELF);
                       b::Row r{disk, write(dest), 0, note};
                       const b::CpuTimes cpu1 = b::rusage_cpu(RUSAGE_SELF);
                       if (busy) busy->stop();
                       r.cpu_secs = cpu1.total() - cpu0.total();
                       r.sys_secs = cpu1.sys - cpu0.sys;
                       fs::remove_all(dest);
                       return r;
                     }};
  };
  // The server alone: 64 GETs at once, bodies dropped.
  auto ceiling = [&](const std::vector<std::pair<std::string, std::string>>& ranges, std::uint64_t bytes,
                     double& server_cpu) {
    std::vector<std::string> lines;
    for (const auto& [url, range] : ranges)
      lines.push_back("url = \"" + url + "\"\n" + (range.empty() ? "" : "range = " + range + "\n") +
                      "output = \"/dev/null\"\n");
    settle();
    b::Row r = client_row("server ceiling", b::ceiling_command(curl, lines, (work / "ceiling.cfg").string()), "");
    server_cpu = r.server_cpu_secs;
    return r.secs > 0 ? double(bytes) / r.secs / 1048576.0 : -1.0;
  };
  auto say_ceiling = [](double mibs, double cpu, const char* what) {
    std::printf("  server ceiling %.0f MiB/s, server CPU %.1f s (%s in 8 curl processes, bodies dropped)\n", mibs, cpu,
                what);
  };

  auto secs_of = [](const std::vector<b::Row>& rows) {
    std::vector<double> v;
    for (const auto& r : rows) v.push_back(r.secs);
    return v;
  };
  auto loads_of = [](const std::vector<b::Row>& rows) {
    std::vector<double> v;
    for (const auto& r : rows) v.push_back(r.load);
    return v;
  };
  b::GoalTable goals;
  double peak = 0;
  const std::vector<std::string> order = {"engine", "curl", "curl + sync", "rclone", "rclone + sync", disk};
  auto report = [&](const std::string& title, const b::RoundRows& rr, double bytes, double n_files,
                    const std::vector<b::Row>& extra) {
    std::printf("%s\n", title.c_str());
    std::vector<b::Row> med, base;
    for (const auto& name : order)
      if (rr.count(name)) med.push_back(b::median_row(rr.at(name)));
    for (std::size_t i = 1; i < med.size(); ++i) base.push_back(med[i]);
    std::vector<b::Row> all = med;
    all.insert(all.end(), extra.begin(), extra.end());
    b::print_rows(all, bytes, n_files, base);
  };
  auto small_goals = [&](const std::string& row, const b::RoundRows& rr) {
    const auto& e = rr.at("engine");
    auto get = [&](const std::string& n) { return rr.count(n) ? rr.at(n) : std::vector<b::Row>{}; };
    goals.add(row, "engine/(rclone + sync)", b::round_ratio(e, get("rclone + sync")), 1.0);
    goals.add(row, "engine/(curl + sync)", b::round_ratio(e, get("curl + sync")), 1.0);
    goals.add(row, "engine/curl (no sync)", b::round_ratio(e, get("curl")), 1.0);
    goals.add(row, "engine/rclone (no sync)", b::round_ratio(e, get("rclone")), 1.0, b::GoalTable::Kind::information);
    goals.add(row, "engine/(disk limit: 16 threads write + fdatasync a file)", b::round_ratio(e, get(disk)), 1.3);
    goals.add(row, "engine rounds' spread about their median", b::round_spread(e), 0.25);
    goals.add(row, "disk limit rounds' spread about their median", b::round_spread(get(disk)), 0.25,
              b::GoalTable::Kind::information);
    std::vector<double> loads;
    for (const auto& r : e) loads.push_back(r.load);
    goals.add(row, "engine's own syncing, s of wall (its finisher)", b::round_figures(engine_sync_secs, loads), 0,
              b::GoalTable::Kind::information);
    for (const auto& r : e) peak = std::max(peak, r.rss_mib);
  };

  // (a) One large object.
  if (want_a) {
    // Each engine round says what its workers waited on, so a slow round
    // tells where its time went.
    std::vector<b::Client> clients = {
        {"engine", [&] {
           settle();
           std::string job = next("bench-a");
           const FileCallSecs f0 = file_call_secs();
           const ChunkWaitSecs c0 = chunk_wait_secs();
           b::Row r = eng.row("engine", job, {big_entry}, work / job);
           const FileCallSecs f1 = file_call_secs();
           const ChunkWaitSecs c1 = chunk_wait_secs();
           char waits[200];
           std::snprintf(waits, sizeof waits,
                         "waited (s, summed over workers): budget %.2f, on their writes "
                         "%.2f, writes %.2f, chunk syncs %.2f, last sync %.2f, "
                         "allocate %.2f",
                         c1.budget - c0.budget, c1.write_turn - c0.write_turn, f1.writes - f0.writes,
                         (f1.syncs - f0.syncs) - (f1.final_syncs - f0.final_syncs), f1.final_syncs - f0.final_syncs,
                         f1.preallocate - f0.preallocate);
           round_notes.push_back(waits);
           return r;
         }}};
    clients.push_back(disk_client("4 threads pwrite their quarters of one file, then fdatasync", nullptr,
                                  [&](const fs::path& dest) { return disk_limit_one_file(dest / "big.bin", big, 4); }));
    if (baselines) {
      clients.push_back(curl_ranged_client(false));
      clients.push_back(curl_ranged_client(true));
      clients.push_back(rclone_client("u1001/bench/big", false, nullptr));
      clients.push_back(rclone_client("u1001/bench/big", true, nullptr));
    }
    // Fewer rounds say nothing of a row whose disk swings as this one's does.
    const std::uint64_t rounds_a = std::max<std::uint64_t>(rounds, 5);
    std::printf("\n(a) 1 x %llu MiB, ranged, 16 chunks in flight: %llu interleaved rounds\n",
                (unsigned long long)(big >> 20), (unsigned long long)rounds_a);
    b::RoundRows rr = b::run_rounds("(a)", clients, rounds_a, true);
    say_round_notes("(a)");
    settle();
    std::string job = next("bench-a");
    b::Row nosync = eng.row("engine, syncs off", job, {big_entry}, work / job, false);

    // Resume cost: stop the large download at half its bytes (what a kill
    // leaves: done chunks in the ledger, the chunks in flight lost), then finish.
    const std::string rjob = next("bench-r");
    std::atomic<bool> half{false};
    eng.run(rjob, {big_entry}, work / rjob, [&](const ProgressEvent& e) {
      if (!half && e.bytes_completed >= big / 2) {
        half = true;
        eng.cancels().lock()->at(rjob).request_stop();
      }
    });
    std::uint64_t done_at_stop = 0;
    auto row = eng.store().select_download_file(rjob, big_entry.key);
    for (const auto& c : eng.store().select_download_chunks(*row->id))
      if (c.state == pmf::state::DownloadChunkState::done) done_at_stop += static_cast<std::uint64_t>(c.length);
    settle();
    const std::uint64_t read0 = recheck_bytes_read();
    auto t0 = b::Clock::now();
    eng.run(rjob, {big_entry}, work / rjob);
    double resume_secs = b::secs_since(t0);
    const std::uint64_t reread = recheck_bytes_read() - read0;
    fs::remove_all(work / rjob);

    double ceiling_a = -1, ceiling_cpu_a = -1;
    if (baselines) {
      std::string url = eng.presigned_url(big_entry.key);
      std::vector<std::pair<std::string, std::string>> ranges;
      std::uint64_t step = (big + 63) / 64;
      for (std::uint64_t at = 0; at < big; at += step)
        ranges.emplace_back(url, std::to_string(at) + "-" + std::to_string(std::min(big, at + step) - 1));
      ceiling_a = ceiling(ranges, big, ceiling_cpu_a);
    }
    report("(a) 1 x " + std::to_string(big >> 20) + " MiB, medians of the rounds", rr, double(big), 1.0, {nosync});
    say_ceiling(ceiling_a, ceiling_cpu_a, "64 ranged GETs at once");
    std::printf(
        "  resume after a stop at 50%%: %.2f s to finish, %llu MiB re-read from disk of %llu MiB done at the stop\n",
        resume_secs, (unsigned long long)(reread >> 20), (unsigned long long)(done_at_stop >> 20));
    const std::string name = "(a) 1 x " + std::to_string(big >> 20) + " MiB";
    // The disk's own time swings several-fold between busy rounds: the
    // median is the goal, the worst round only a bound.
    goals.add(name, "engine/(rclone + sync)", b::round_ratio(rr["engine"], rr["rclone + sync"]), 0.9);
    goals.add(name, "engine/(rclone + sync), every round", b::round_ratio(rr["engine"], rr["rclone + sync"]), 1.1,
              b::GoalTable::Kind::every_round);
    goals.add(name, "engine/(disk limit: 4 threads pwrite + fdatasync), every round",
              b::round_ratio(rr["engine"], rr[disk]), 1.3, b::GoalTable::Kind::every_round);
    goals.add(name, "disk limit, s", b::round_figures(secs_of(rr[disk]), loads_of(rr[disk])), 0,
              b::GoalTable::Kind::information);
    goals.add(name, "engine/(curl + sync)", b::round_ratio(rr["engine"], rr["curl + sync"]), 1.0);
    goals.add(name, "engine/curl (no sync)", b::round_ratio(rr["engine"], rr["curl"]), 1.25,
              b::GoalTable::Kind::information);
    goals.add(name, "engine/rclone (no sync)", b::round_ratio(rr["engine"], rr["rclone"]), 1.0,
              b::GoalTable::Kind::information);
    goals.add_value(name, "resume: MiB re-read after a stop", double(reread >> 20), 0, true);
    for (const auto& r : rr["engine"]) peak = std::max(peak, r.rss_mib);
  }

  // (b) and (c): many small files, quiet and busy.
  for (bool busy : {false, true}) {
    if (busy ? !want_c : !want_b) continue;
    std::unique_ptr<b::Neighbour> neighbour;
    if (busy) neighbour = std::make_unique<b::Neighbour>(work, neighbour_bytes);
    b::Neighbour* nb = neighbour.get();
    const std::string name =
        std::string(busy ? "(c)" : "(b)") + " " + std::to_string(files) + " x 256 KiB" + (busy ? ", busy" : ", quiet");
    std::vector<b::Client> clients = {engine_client(small_manifest, nb)};
    clients.push_back(disk_client("16 threads each write a file and fdatasync it", nb,
                                  [&](const fs::path& dest) { return disk_limit_files(dest, files, small, 16); }));
    if (baselines) {
      clients.push_back(curl_files_client(small_manifest, nb, false));
      clients.push_back(curl_files_client(small_manifest, nb, true));
      clients.push_back(rclone_client("u1001/bench/small", false, nb));
      clients.push_back(rclone_client("u1001/bench/small", true, nb));
    }
    std::printf("\n%s: %llu interleaved rounds%s\n", name.c_str(), (unsigned long long)rounds,
                busy ? (", a neighbour writes and dirties " + std::to_string(neighbour_bytes >> 20) +
                        " MiB on the same volume beside each client")
                           .c_str()
                     : "");
    const std::uint64_t calls0 = eng.sign_api().calls;
    storage_requests = 0;
    const auto ledger0 = LedgerWriter::totals();
    const std::uint64_t batches0 = FileFinisher::batches();
    const double drain0 = FileFinisher::drain_wait_secs();
    const double sync0 = FileFinisher::sync_wall_secs();
    const double place0 = FileFinisher::place_secs();
    engine_sync_secs.clear();
    b::RoundRows rr = b::run_rounds(busy ? "(c)" : "(b)", clients, rounds, true);
    say_round_notes(busy ? "(c)" : "(b)");
    SmallRowStats st;
    st.sign = eng.sign_api().calls - calls0;
    st.updates = LedgerWriter::totals().statements - ledger0.statements;
    st.commits = LedgerWriter::totals().commits - ledger0.commits;
    st.batches = FileFinisher::batches() - batches0;
    st.drain = FileFinisher::drain_wait_secs() - drain0;
    st.sync_wall = FileFinisher::sync_wall_secs() - sync0;
    st.place = FileFinisher::place_secs() - place0;
    settle();
    if (nb) nb->start();
    std::string job = next("bench-b");
    b::Row nosync = eng.row("engine, syncs off", job, small_manifest, work / job, false);
    if (nb) nb->stop();
    double ceiling_b = -1, ceiling_cpu_b = -1;
    if (baselines && !busy) {
      std::vector<std::pair<std::string, std::string>> ranges;
      for (std::size_t i = 0; i < small_manifest.size(); i += 500) {
        std::vector<std::string> keys;
        for (std::size_t j = i; j < std::min(small_manifest.size(), i + 500); ++j)
          keys.push_back(small_manifest[j].key);
        for (const auto& [k, u] : eng.sign_api().sign_download_batch(keys, nullptr).urls) ranges.emplace_back(u, "");
      }
      ceiling_b = ceiling(ranges, files * small, ceiling_cpu_b);
    }
    report(name + ", medians of the rounds", rr, double(files * small), double(files), {nosync});
    {
      const b::RoundRatio own = b::round_figures(engine_sync_secs, {});
      std::printf("  engine's own syncing (its finisher): %.2f s of wall [%.2f, %.2f] beside its %.2f s\n", own.median,
                  own.best, own.worst, b::median_row(rr["engine"]).secs);
    }
    if (!busy) say_ceiling(ceiling_b, ceiling_cpu_b, "64 GETs at once");
    // Counted by the engine's runs of the row: every UPDATE of a small file's row.
    const double engine_runs = double(rr["engine"].size());
    std::printf(
        "  per engine run: signing calls %.0f, storage requests %.2f a file, ledger UPDATEs %.0f in %.0f commits; "
        "%.0f finishing batches, syncing and renaming for %.2f s of wall, the batch thread marking and renaming "
        "for %.2f s of it; %.2f s waited for the last syncs after the last file landed\n",
        double(st.sign) / engine_runs, double(storage_requests) / engine_runs / double(files),
        double(st.updates) / engine_runs, double(st.commits) / engine_runs, double(st.batches) / engine_runs,
        st.sync_wall / engine_runs, st.place / engine_runs, st.drain / engine_runs);
    small_goals(name, rr);
  }

  {
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf(
        "\nload average at the end: %.2f %.2f %.2f on %ld cores (CPU: client seconds, user + system, with "
        "the system part, + the emulator's; reclaim: MiB the whole machine's direct reclaim scanned)\n",
        load[0], load[1], load[2], ::sysconf(_SC_NPROCESSORS_ONLN));
  }
  goals.add_value("every download row", "engine peak RSS MiB", peak, 300, peak > 0);
  goals.print("the download benchmark");
  fs::remove_all(work);
  return 0;
}
