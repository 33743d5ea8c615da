// Transfers with a farm far away: the emulator delays every answer of its
// storage and of its API by 25 ms (its `/faults` rules with `delay_ms`), as
// a farm 25 ms from the studio would. Rows, each for the engine, curl and
// rclone (16 at once each), in interleaved rounds from the same page cache:
//   upload of 2000 x 256 KiB and of 1 x 1 GiB,
//   download of 2000 x 256 KiB and of 1 x 1 GiB, held against curl + sync
//   and rclone + sync: the engine's files are on the disk when it ends, the
//   baselines' only once a sync follows them; curl and rclone alone and the
//   engine with its syncs off are information.
// With a delay on every request, small files are bound by the requests in
// flight and by what each file costs in requests; the goals are the median
// ratios over the rounds, printed as one table at the end.
//
// PMF_BENCH_DELAY_MS (25), PMF_BENCH_FILES (2000), PMF_BENCH_BIG_MIB (1024),
// PMF_BENCH_ROUNDS (3, at least 3); PMF_BENCH_ONLY=up or =down runs one direction.
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "bench_rows.hpp"
#include "transfer_clients.hpp"

namespace fs = std::filesystem;
namespace b = pmf::bench;
using pmf::transport::download::DownloadEntry;

int main() {
  const std::uint64_t delay_ms = b::env_num("PMF_BENCH_DELAY_MS", 25);
  const std::uint64_t files = b::env_num("PMF_BENCH_FILES", 2000);
  const std::uint64_t big = b::env_num("PMF_BENCH_BIG_MIB", 1024) << 20;
  const std::uint64_t rounds = b::bench_rounds();
  const std::uint64_t small = 256 * 1024;
  const std::string only = std::getenv("PMF_BENCH_ONLY") ? std::getenv("PMF_BENCH_ONLY") : "";
  const bool want_up = only.empty() || only == "up", want_down = only.empty() || only == "down";

  // The emulator's data in RAM when there is room for the objects and one
  // client's upload at a time: its writes then never wait on the disk.
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string saved_tmpdir = tmpdir ? tmpdir : "";
  const bool in_ram = b::emulator_data_in_ram(4.0 * double(files * small + big) / double(1ull << 30));
  if (in_ram) ::setenv("TMPDIR", "/dev/shm", 1);
  pmf::test::FarmEmulatorProcess farm({.demo = true, .extra_args = {}});
  if (saved_tmpdir.empty())
    ::unsetenv("TMPDIR");
  else
    ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  ::setenv("PMF_EXTRA_CA_FILE", farm.ca_file().c_str(), 1);
  const std::string token = b::sign_in_demo(farm);
  fs::path work = fs::temp_directory_path() / ("pmf-bench-wan-" + std::to_string(::getpid()));
  fs::create_directories(work / "small");
  fs::create_directories(work / "big");

  // The upload project and the download objects.
  std::mt19937_64 gen(7);
  std::vector<fs::path> small_files, big_files;
  std::vector<DownloadEntry> small_objects, big_objects;
  if (want_up) {
    for (std::uint64_t i = 0; i < files; ++i) {
      small_files.push_back(work / "small" / ("frame-" + std::to_string(i) + ".exr"));
      b::write_random_file(small_files.back(), small, gen);
    }
    big_files.push_back(work / "big" / "cache.bin");
    b::write_random_file(big_files.back(), big, gen);
  }
  if (want_down) {
    for (std::uint64_t i = 0; i < files; ++i) {
      std::string key = "u1001/wan/small/f" + std::to_string(i) + ".bin";
      auto g = farm.control_ok("POST", "/objects/generate", {{"key", key}, {"size", small}, {"seed", i + 3}});
      small_objects.push_back(pmf::transport::download::make_entry(key, g["etag"], small));
    }
    auto g = b::generate_object(farm, "u1001/wan/big/big.bin", big);
    if (!g) return 1;
    big_objects.push_back(pmf::transport::download::make_entry("u1001/wan/big/big.bin", (*g)["etag"], big));
    big_objects.back().is_ranged = true;
  }

  b::DownloadEngine eng(farm, token, work / "ledger.db");
  const std::string curl = b::curl_base(farm);
  const std::string rc_env = b::rclone_env(farm, token);
  // Before every client: the same page cache, with the sources in it (the
  // project for uploads, the emulator's objects for downloads).
  bool dropped = false;
  auto settle = [&] {
    dropped = b::settle_page_cache();
    b::warm_folder(work / "small");
    b::warm_folder(work / "big");
    b::warm_folder(farm.data_dir());
  };
  settle();
  b::say_page_cache_state(dropped);

  // The far farm: every storage and API answer waits first.
  for (const char* server : {"s3", "api"})
    farm.add_fault({{"server", server}, {"path_prefix", "/"}, {"delay_ms", delay_ms}});
  std::printf("every storage and API answer delayed by %llu ms\n", (unsigned long long)delay_ms);

  auto client_row = [&](const std::string& name, const std::string& cmd, const std::string& note) {
    const double server0 = b::process_cpu_secs(farm.pid());
    b::Row r = b::run_child(name, cmd, note);
    r.server_cpu_secs = b::process_cpu_secs(farm.pid()) - server0;
    return r;
  };
  int runs = 0;
  auto next = [&](const std::string& what) { return what + "-" + std::to_string(++runs); };
  b::GoalTable goals;
  double peak_up = 0, peak_down = 0;
  const std::vector<std::string> order = {"engine", "engine, syncs off", "curl", "curl + sync",
                                          "rclone", "rclone + sync"};
  auto report = [&](const std::string& title, const b::RoundRows& rr, double bytes, double n_files) {
    std::printf("%s, medians of the rounds\n", title.c_str());
    std::vector<b::Row> med, base;
    for (const auto& name : order)
      if (rr.count(name)) med.push_back(b::median_row(rr.at(name)));
    for (std::size_t i = 1; i < med.size(); ++i) base.push_back(med[i]);
    b::print_rows(med, bytes, n_files, base);
  };
  auto wan_goals = [&](const std::string& row, const b::RoundRows& rr, bool download, bool one_file) {
    const auto& e = rr.at("engine");
    if (download) {
      // The engine's files are on stable storage when it ends: the peers'
      // are held against it once theirs are too (a sync after them); as they
      // leave them, in the page cache, they are information.
      goals.add(row, "engine/(curl + sync)", b::round_ratio(e, rr.at("curl + sync")), 1.0);
      if (one_file)
        goals.add(row, "engine/(curl + sync), every round", b::round_ratio(e, rr.at("curl + sync")), 1.1,
                  b::GoalTable::Kind::every_round);
      goals.add(row, "engine/(rclone + sync)", b::round_ratio(e, rr.at("rclone + sync")), 1.0);
      for (const auto& [of, over, label] : {std::tuple{"engine", "curl", "engine/curl (no sync)"},
                                            std::tuple{"engine", "rclone", "engine/rclone (no sync)"},
                                            std::tuple{"engine, syncs off", "curl", "(engine, syncs off)/curl"}})
        goals.add(row, label, b::round_ratio(rr.at(of), rr.at(over)), 1.0, b::GoalTable::Kind::information);
    } else {
      goals.add(row, "engine/curl", b::round_ratio(e, rr.at("curl")), 1.0);
      goals.add(row, "engine/rclone", b::round_ratio(e, rr.at("rclone")), 1.0);
    }
    for (const auto& r : e) (download ? peak_down : peak_up) = std::max(download ? peak_down : peak_up, r.rss_mib);
  };

  if (want_up) {
    for (const auto* set : {&small_files, &big_files}) {
      const bool many = set == &small_files;
      const fs::path folder = work / (many ? "small" : "big");
      const std::string name =
          many ? "upload " + std::to_string(files) + " x 256 KiB" : "upload 1 x " + std::to_string(big >> 20) + " MiB";
      std::vector<b::Client> clients = {
          {"engine",
           [&, set] {
             const std::string prefix = "u1001/" + next("wan-engine");
             settle();
             b::reset_peak_rss();
             const b::CpuTimes cpu0 = b::rusage_cpu(RUSAGE_SELF);
             const double server0 = b::process_cpu_secs(farm.pid());
             const b::EngineRun run =
                 b::run_upload_engine(farm.api_base(), token, *set, prefix, work / (prefix.substr(6) + ".sqlite3"));
             const pmf::transport::upload::UploadRunState& st = run.state;
             b::Row r{"engine", run.secs, 0, ""};
             r.cpu_secs = b::rusage_cpu(RUSAGE_SELF).total() - cpu0.total();
             r.sys_secs = b::rusage_cpu(RUSAGE_SELF).sys - cpu0.sys;
             r.server_cpu_secs = b::process_cpu_secs(farm.pid()) - server0;
             r.rss_mib = b::peak_rss_mib();
             r.note = pmf::transport::upload::debug_text(st);
             if (st.kind != pmf::transport::upload::UploadRunState::Kind::complete) r.secs = -1;
             b::delete_prefix(farm, token, prefix);
             return r;
           }},
          {"curl",
           [&, set] {
             const std::string prefix = "u1001/" + next("wan-curl");
             const fs::path cfg = work / (prefix.substr(6) + ".cfg");
             b::upload_presign_config(farm, token, *set, prefix, cfg);
             settle();
             b::Row r = client_row("curl",
                                   "exec curl -s -S --fail --parallel --parallel-max 16 --cacert " + farm.ca_file() +
                                       " -K " + cfg.string() + " 2> /dev/null",
                                   "--parallel-max 16, presigned PUTs");
             fs::remove(cfg);
             b::delete_prefix(farm, token, prefix);
             return r;
           }},
          {"rclone", [&, folder] {
             const std::string prefix = "u1001/" + next("wan-rclone");
             settle();
             b::Row r = client_row("rclone", b::rclone_upload_cmd(rc_env, folder, prefix),
                                   "16 transfers, 16 parts at once of 16 MiB");
             b::delete_prefix(farm, token, prefix);
             return r;
           }}};
      std::printf("\n%s: %llu interleaved rounds\n", name.c_str(), (unsigned long long)rounds);
      b::RoundRows rr = b::run_rounds(name, clients, rounds);
      report(name, rr, double(many ? files * small : big), double(set->size()));
      wan_goals(name, rr, false, false);
    }
  }

  if (want_down) {
    for (const auto* set : {&small_objects, &big_objects}) {
      const bool many = set == &small_objects;
      const std::string from = many ? "u1001/wan/small" : "u1001/wan/big";
      const std::string name = many ? "download " + std::to_string(files) + " x 256 KiB"
                                    : "download 1 x " + std::to_string(big >> 20) + " MiB";
      std::vector<b::Client> clients = {{"engine",
                                         [&, set] {
                                           settle();
                                           const std::string job = next("wan-down");
                                           return eng.row("engine", job, *set, work / job);
                                         }},
                                        {"engine, syncs off", [&, set] {
                                           settle();
                                           const std::string job = next("wan-down");
                                           return eng.row("engine, syncs off", job, *set, work / job, false);
                                         }}};
      for (bool then_sync : {false, true}) {
        const std::string cname = then_sync ? "curl + sync" : "curl";
        clients.push_back(
            {cname, [&, set, many, then_sync, cname] {
               fs::path dest = work / next("wan-curl");
               fs::create_directories(dest);
               std::string cmd, note;
               if (many) {
                 const fs::path cfg = dest.string() + ".cfg";
                 eng.presign_config(*set, dest, cfg);
                 cmd = "exec " + curl + " --parallel --parallel-max 16 -K " + cfg.string() + " 2>/dev/null";
                 note = "--parallel-max 16, no sync";
               } else {
                 cmd = b::curl_ranged_cmd(curl, eng.presigned_url(set->front().key), dest / "big.bin", big, 16);
                 note = "16 ranged streams into one file, no sync";
               }
               if (then_sync) {
                 cmd = "(" + cmd + ") && sync";
                 note = "curl as above, then sync";
               }
               settle();
               b::Row r = client_row(cname, cmd, note);
               fs::remove_all(dest);
               fs::remove(dest.string() + ".cfg");
               return r;
             }});
      }
      for (bool then_sync : {false, true}) {
        const std::string cname = then_sync ? "rclone + sync" : "rclone";
        clients.push_back({cname, [&, then_sync, cname, from] {
                             fs::path dest = work / next("wan-rclone");
                             settle();
                             b::Row r = client_row(cname,
                                                   b::rclone_download_cmd(rc_env, from, dest, dest.string() + ".log") +
                                                       (then_sync ? " && sync" : ""),
                                                   then_sync ? "rclone copy, then sync" : "16 transfers, no sync");
                             fs::remove_all(dest);
                             fs::remove(dest.string() + ".log");
                             return r;
                           }});
      }
      std::printf("\n%s: %llu interleaved rounds\n", name.c_str(), (unsigned long long)rounds);
      b::RoundRows rr = b::run_rounds(name, clients, rounds);
      report(name, rr, double(many ? files * small : big), double(set->size()));
      wan_goals(name, rr, true, !many);
    }
  }

  {
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("\nload average at the end: %.2f %.2f %.2f on %ld cores; emulator data %s\n", load[0], load[1], load[2],
                ::sysconf(_SC_NPROCESSORS_ONLN), in_ram ? "in RAM (/dev/shm)" : "on disk");
  }
  if (want_up) goals.add_value("every upload row", "engine peak RSS MiB", peak_up, 400, peak_up > 0);
  if (want_down) goals.add_value("every download row", "engine peak RSS MiB", peak_down, 300, peak_down > 0);
  goals.print("the far-farm benchmark (" + std::to_string(delay_ms) + " ms per answer)");
  fs::remove_all(work);
  return 0;
}
