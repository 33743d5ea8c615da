// Download engine throughput on loopback against the farm emulator, with
// curl and rclone fetching the same objects as baselines, in one run:
// (a) one large object, ranged, 16 chunks in flight; (b) many small files.
// The disk is synced before each client; rclone never syncs, so it also runs
// with a `sync` after it; the engine without its syncs is an information
// row only. The server's ceiling is 64 parallel GETs straight to the
// emulator, written nowhere.
//
// PMF_BENCH_BIG_MIB (4096) and PMF_BENCH_FILES (10000) shrink the run;
// PMF_BENCH_ONLY=a or =b runs one of the two; PMF_BENCH_BASELINES=0 skips
// curl and rclone.
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_rows.hpp"
#include "state/download_store.hpp"
#include "support/farm_emulator_process.hpp"
#include "support/signed_sign_api.hpp"
#include "transport/download/checksums.hpp"
#include "transport/download/file_io.hpp"
#include "transport/download/finisher.hpp"
#include "transport/download/job_start.hpp"
#include "transport/download/ledger_writer.hpp"
#include "transport/download/orchestrator.hpp"

using namespace pmf::transport::download;
using pmf::transport::ProgressEvent;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::uint64_t env_num(const char* name, std::uint64_t def) {
  const char* v = std::getenv(name);
  return v ? std::stoull(v) : def;
}

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class CountingSignApi : public DownloadSignApi {
 public:
  explicit CountingSignApi(std::shared_ptr<DownloadSignApi> inner) : inner_(std::move(inner)) {}
  SignBatchAnswer sign_download_batch(const std::vector<std::string>& keys,
                                      const std::vector<std::string>* heads) override {
    ++calls;
    return inner_->sign_download_batch(keys, heads);
  }
  std::atomic<std::uint64_t> calls{0};

 private:
  std::shared_ptr<DownloadSignApi> inner_;
};

}  // namespace

int main() {
  const std::uint64_t big = env_num("PMF_BENCH_BIG_MIB", 4096) * 1024 * 1024;
  const std::uint64_t files = env_num("PMF_BENCH_FILES", 10000);
  const std::uint64_t small = 256 * 1024;
  const std::string only = std::getenv("PMF_BENCH_ONLY") ? std::getenv("PMF_BENCH_ONLY") : "";
  const bool want_a = only.empty() || only == "a", want_b = only.empty() || only == "b";
  const bool baselines = env_num("PMF_BENCH_BASELINES", 1) != 0;
  pmf::test::FarmEmulatorProcess farm({.demo = true, .extra_args = {}});
  ::setenv("PMF_EXTRA_CA_FILE", farm.ca_file().c_str(), 1);
  auto api_cli = farm.api_client();
  auto login = api_cli->Post("/api/v2/auth/credentials", R"({"username":"demo","password":"demo-password"})",
                             "application/json");
  std::string token = nlohmann::json::parse(login->body)["data"]["token"];
  fs::path work = fs::temp_directory_path() / ("pmf-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);

  std::printf("generating objects: %llu MiB, %llu x 256 KiB\n", want_a ? (unsigned long long)(big >> 20) : 0ULL,
              want_b ? (unsigned long long)files : 0ULL);
  // Writing gigabytes outlasts the control client's read limit.
  nlohmann::json gen = {{"etag", ""}};
  if (want_a) {
    std::string hp = farm.control();
    httplib::Client cli(hp.substr(0, hp.rfind(':')), std::stoi(hp.substr(hp.rfind(':') + 1)));
    cli.set_read_timeout(600);
    auto r = cli.Post("/objects/generate", nlohmann::json{{"key", "u1001/bench/big/big.bin"}, {"size", big}}.dump(),
                      "application/json");
    if (!r || r->status != 200) {
      std::fprintf(stderr, "cannot generate the large object\n");
      return 1;
    }
    gen = nlohmann::json::parse(r->body);
  }
  std::vector<DownloadEntry> small_manifest;
  for (std::uint64_t i = 0; i < (want_b ? files : 0); ++i) {
    std::string key = "u1001/bench/small/f" + std::to_string(i) + ".bin";
    auto g = farm.control_ok("POST", "/objects/generate", {{"key", key}, {"size", small}, {"seed", i + 2}});
    small_manifest.push_back(make_entry(key, g["etag"], small));
  }
  DownloadEntry big_entry = make_entry("u1001/bench/big/big.bin", gen["etag"], big);
  big_entry.is_ranged = true;

  auto http = pmf::util::http::build_shared_http_client();
  auto counting =
      std::make_shared<CountingSignApi>(pmf::test::sign_api_with_token(farm.api_base(), http, token));
  auto store = pmf::state::DownloadStore::open((work / "ledger.db").string());
  pmf::util::sync::Semaphore budget(2048);
  CancelsMap cancels;
  DownloadServices sv;
  sv.sign_api = counting;
  sv.http = http;
  sv.byte_budget = &budget;
  sv.pauses = std::make_shared<pmf::transport::PauseSwitchRegistry>();
  sv.store = &store;
  sv.cancels = &cancels;
  sv.dest_locks = std::make_shared<DestLockRegistry>();

  namespace b = pmf::bench;
  // A baseline's row with the server's CPU in it.
  auto client_row = [&](const std::string& name, const std::string& cmd, const std::string& note) {
    const double server0 = b::process_cpu_secs(farm.pid());
    b::Row r = b::run_child(name, cmd, note);
    r.server_cpu_secs = b::process_cpu_secs(farm.pid()) - server0;
    return r;
  };
  auto engine = [&](const std::string& job, std::vector<DownloadEntry> m, const fs::path& dest) {
    std::promise<RunSummary> done;
    auto t0 = Clock::now();
    start_download_job(job, "u1001/bench/", dest, std::move(m), DownloadTuning{}, sv, {}, {},
                       [&](const RunSummary& s) { done.set_value(s); });
    RunSummary s = done.get_future().get();
    double t = secs_since(t0);
    if (!s.complete) std::printf("  %s: NOT complete (%u failed)\n", job.c_str(), s.failed);
    return t;
  };
  // A row of the engine: the disk synced first, its own peak RSS, its
  // output removed after it so rows do not fill the disk.
  auto engine_row = [&](const std::string& name, const std::string& job, const std::vector<DownloadEntry>& m,
                        bool syncs, const std::string& note) {
    b::sync_disk();
    b::reset_peak_rss();
    set_syncs_for_benchmarks(syncs);
    const double cpu0 = b::rusage_cpu_secs(RUSAGE_SELF), server0 = b::process_cpu_secs(farm.pid());
    b::Row row{name, engine(job, m, work / job), 0, note};
    row.cpu_secs = b::rusage_cpu_secs(RUSAGE_SELF) - cpu0;
    row.server_cpu_secs = b::process_cpu_secs(farm.pid()) - server0;
    set_syncs_for_benchmarks(true);
    row.rss_mib = b::peak_rss_mib();
    fs::remove_all(work / job);
    return row;
  };

  {
    auto t0 = Clock::now();
    const std::string& key = want_b ? small_manifest[0].key : big_entry.key;
    for (int i = 0; i < 50; ++i) counting->sign_download_batch({key}, nullptr);
    std::printf("one signing call: %.1f ms\n", secs_since(t0) * 1000 / 50);
  }
  std::uint64_t calls0 = counting->calls;
  b::Row eng_a1, eng_a2, eng_a_nosync, eng_b, eng_b_nosync;
  std::uint64_t sign_a = 0, sign_b = 0, updates_b = 0, commits_b = 0, batches_b = 0;
  if (want_a) {
    eng_a1 = engine_row("engine (1st run)", "bench-a", {big_entry}, true, "");
    sign_a = counting->calls - calls0;
    eng_a2 = engine_row("engine (2nd run)", "bench-a2", {big_entry}, true, "");
    eng_a_nosync = engine_row("engine, syncs off", "bench-a3", {big_entry}, false, "information only");
  }
  if (want_b) {
    calls0 = counting->calls;
    auto ledger0 = LedgerWriter::totals();
    const std::uint64_t batches0 = FileFinisher::batches();
    eng_b = engine_row("engine", "bench-b", small_manifest, true, "");
    sign_b = counting->calls - calls0;
    updates_b = LedgerWriter::totals().statements - ledger0.statements;
    commits_b = LedgerWriter::totals().commits - ledger0.commits;
    batches_b = FileFinisher::batches() - batches0;
    eng_b_nosync = engine_row("engine, syncs off", "bench-b2", small_manifest, false, "information only");
  }

  // Resume cost: stop the large download at half its bytes (what a kill
  // leaves: done chunks in the ledger, the chunks in flight lost), then finish.
  double resume_secs = 0;
  std::uint64_t reread = 0, done_at_stop = 0;
  if (want_a) {
    auto progress_half = std::make_shared<std::atomic<bool>>(false);
    std::promise<RunSummary> first;
    start_download_job("bench-r", "u1001/bench/", work / "eng-r", {big_entry}, DownloadTuning{}, sv,
                       [&, progress_half](const ProgressEvent& e) {
                         if (!*progress_half && e.bytes_completed >= big / 2) {
                           *progress_half = true;
                           cancels.lock()->at("bench-r").request_stop();
                         }
                       },
                       {}, [&](const RunSummary& s) { first.set_value(s); });
    first.get_future().get();
    auto row = store.select_download_file("bench-r", big_entry.key);
    for (const auto& c : store.select_download_chunks(*row->id))
      if (c.state == "done") done_at_stop += static_cast<std::uint64_t>(c.length);
    b::sync_disk();
    const std::uint64_t read0 = recheck_bytes_read();
    resume_secs = engine("bench-r", {big_entry}, work / "eng-r");
    reread = recheck_bytes_read() - read0;
    fs::remove_all(work / "eng-r");
  }

  // Baselines: curl on the same presigned URLs, rclone through the S3 API.
  auto presign = [&](const std::vector<DownloadEntry>& m, const fs::path& dest, const fs::path& cfg) {
    std::ofstream out(cfg);
    for (std::size_t i = 0; i < m.size(); i += 500) {
      std::vector<std::string> keys;
      for (std::size_t j = i; j < std::min(m.size(), i + 500); ++j) keys.push_back(m[j].key);
      auto a = counting->sign_download_batch(keys, nullptr);
      for (const auto& [k, u] : a.urls)
        out << "url = \"" << u << "\"\noutput = \"" << (dest / fs::path(k).filename()).string() << "\"\n";
    }
  };
  const std::string curl_cmd = "curl -s --fail -H 'x-amz-checksum-mode: ENABLED' --cacert " + farm.ca_file();
  auto curl_files = [&](const std::vector<DownloadEntry>& m, const std::string& name) {
    fs::path dest = work / name, cfg = work / (name + ".cfg");
    fs::create_directories(dest);
    presign(m, dest, cfg);
    b::sync_disk();
    b::Row r = client_row("curl", "exec " + curl_cmd + " --parallel --parallel-max 16 -K " + cfg.string() + " 2>/dev/null",
                            "--parallel-max 16");
    fs::remove_all(dest);
    return r;
  };
  // 16 ranged GETs at once, each written at its offset of one file, as the
  // engine's chunks are.
  auto curl_ranged = [&](const std::string& name, std::uint64_t streams) {
    fs::path dest = work / name;
    fs::create_directories(dest);
    std::string url = counting->sign_download_batch({big_entry.key}, nullptr).urls.at(big_entry.key);
    std::string file = (dest / "big.bin").string();
    std::string cmd = ": > " + file + "; ";
    std::uint64_t step = (big + streams - 1) / streams;
    for (std::uint64_t at = 0; at < big; at += step) {
      std::uint64_t last = std::min(big, at + step) - 1;
      cmd += "(" + curl_cmd + " -r " + std::to_string(at) + "-" + std::to_string(last) + " '" + url + "' | dd of=" +
             file + " bs=1M iflag=fullblock oflag=seek_bytes seek=" + std::to_string(at) +
             " conv=notrunc status=none) & ";
    }
    cmd += "wait";
    b::sync_disk();
    b::Row r = client_row("curl", cmd, std::to_string(streams) + " ranged streams into one file");
    fs::remove_all(dest);
    return r;
  };
  // The server alone: 64 GETs at once, bodies dropped.
  auto ceiling = [&](const std::vector<std::pair<std::string, std::string>>& ranges, std::uint64_t bytes,
                     double& server_cpu) {
    std::vector<std::string> lines;
    for (const auto& [url, range] : ranges)
      lines.push_back("url = \"" + url + "\"\n" + (range.empty() ? "" : "range = " + range + "\n") +
                      "output = \"/dev/null\"\n");
    b::Row r = client_row("server ceiling", b::ceiling_command(curl_cmd, lines, (work / "ceiling.cfg").string()), "");
    server_cpu = r.server_cpu_secs;
    return r.secs > 0 ? double(bytes) / r.secs / 1048576.0 : -1.0;
  };

  auto sts = nlohmann::json::parse(api_cli->Get("/api/v2/aws/sts/session", {{"Authorization", "Bearer " + token}})->body)["data"];
  auto creds = sts["credentials"];
  std::string rc_env = "RCLONE_CONFIG_EMU_TYPE=s3 RCLONE_CONFIG_EMU_PROVIDER=Other RCLONE_CONFIG_EMU_ACCESS_KEY_ID='" +
                       creds["access_key_id"].get<std::string>() + "' RCLONE_CONFIG_EMU_SECRET_ACCESS_KEY='" +
                       creds["secret_access_key"].get<std::string>() + "' RCLONE_CONFIG_EMU_SESSION_TOKEN='" +
                       creds["session_token"].get<std::string>() + "' RCLONE_CONFIG_EMU_ENDPOINT=https://" +
                       farm.s3_endpoint() + " RCLONE_CONFIG_EMU_REGION=" + sts["region"].get<std::string>() +
                       " RCLONE_CONFIG_EMU_FORCE_PATH_STYLE=true ";
  auto rclone = [&](const std::string& from, const std::string& name, bool then_sync) {
    fs::path dest = work / name;
    b::sync_disk();
    b::Row r = client_row(then_sync ? "rclone + sync" : "rclone",
                            "env -u AWS_CA_BUNDLE " + rc_env + "SSL_CERT_FILE=" + farm.ca_file() +
                                " rclone copy --transfers 16 --s3-list-version 2 --no-check-dest --s3-no-check-bucket"
                                " emu:pmf-emu-bucket/" + from + " " + dest.string() + " >" +
                                (work / (name + ".log")).string() + " 2>&1" + (then_sync ? " && sync" : ""),
                            then_sync ? "rclone copy, then sync" : "16 transfers, no sync, no verification");
    if (r.secs < 0) {
      std::fflush(stdout);
      (void)std::system(("tail -3 " + (work / (name + ".log")).string()).c_str());
    }
    fs::remove_all(dest);
    return r;
  };
  b::Row curl_a, curl_b, rclone_a, rclone_a_sync, rclone_b, rclone_b_sync;
  double ceiling_a = -1, ceiling_b = -1, ceiling_cpu_a = -1, ceiling_cpu_b = -1;
  if (baselines && want_a) {
    curl_a = curl_ranged("curl-a", 16);
    rclone_a = rclone("u1001/bench/big", "rclone-a", false);
    rclone_a_sync = rclone("u1001/bench/big", "rclone-a2", true);
    std::string url = counting->sign_download_batch({big_entry.key}, nullptr).urls.at(big_entry.key);
    std::vector<std::pair<std::string, std::string>> ranges;
    std::uint64_t step = (big + 63) / 64;
    for (std::uint64_t at = 0; at < big; at += step)
      ranges.emplace_back(url, std::to_string(at) + "-" + std::to_string(std::min(big, at + step) - 1));
    ceiling_a = ceiling(ranges, big, ceiling_cpu_a);
  }
  if (baselines && want_b) {
    curl_b = curl_files(small_manifest, "curl-b");
    rclone_b = rclone("u1001/bench/small", "rclone-b", false);
    rclone_b_sync = rclone("u1001/bench/small", "rclone-b2", true);
    std::vector<std::pair<std::string, std::string>> ranges;
    for (std::size_t i = 0; i < small_manifest.size(); i += 500) {
      std::vector<std::string> keys;
      for (std::size_t j = i; j < std::min(small_manifest.size(), i + 500); ++j) keys.push_back(small_manifest[j].key);
      for (const auto& [k, u] : counting->sign_download_batch(keys, nullptr).urls) ranges.emplace_back(u, "");
    }
    ceiling_b = ceiling(ranges, files * small, ceiling_cpu_b);
  }

  double peak = 0;
  {
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("load average at the end: %.2f %.2f %.2f on %ld cores (CPU: client + server seconds per row, "
                "user + system)\n", load[0], load[1], load[2], ::sysconf(_SC_NPROCESSORS_ONLN));
  }
  if (want_a) {
    std::printf("\n(a) 1 x %llu MiB, ranged, 16 chunks in flight\n", (unsigned long long)(big >> 20));
    b::print_rows({eng_a1, eng_a2, eng_a_nosync, curl_a, rclone_a, rclone_a_sync}, double(big), 1.0,
                  {curl_a, rclone_a, rclone_a_sync});
    std::printf("  server ceiling %.0f MiB/s, server CPU %.1f s (64 ranged GETs at once in 8 curl processes, bodies dropped)\n",
                ceiling_a, ceiling_cpu_a);
    std::printf("  1st run - 2nd run: %.2f s; signing calls %llu\n", eng_a1.secs - eng_a2.secs,
                (unsigned long long)sign_a);
    std::printf("  resume after a stop at 50%%: %.2f s to finish, %llu MiB re-read from disk of %llu MiB done at the stop\n",
                resume_secs, (unsigned long long)(reread >> 20), (unsigned long long)(done_at_stop >> 20));
    peak = std::max({peak, eng_a1.rss_mib, eng_a2.rss_mib});
  }
  if (want_b) {
    std::printf("(b) %llu x 256 KiB\n", (unsigned long long)files);
    b::print_rows({eng_b, eng_b_nosync, curl_b, rclone_b, rclone_b_sync}, double(files * small), double(files),
                  {curl_b, rclone_b, rclone_b_sync});
    std::printf("  server ceiling %.0f MiB/s, server CPU %.1f s (64 GETs at once in 8 curl processes, bodies dropped)\n",
                ceiling_b, ceiling_cpu_b);
    // Counted by the run's ledger writer: every UPDATE of a small file's row.
    std::printf("  signing calls %llu, ledger UPDATEs %llu in %llu commits, %.0f/s; %llu finishing batches\n",
                (unsigned long long)sign_b, (unsigned long long)updates_b, (unsigned long long)commits_b,
                updates_b / eng_b.secs, (unsigned long long)batches_b);
    peak = std::max(peak, eng_b.rss_mib);
  }
  if (want_a) {
    b::print_goal("download (a) engine/curl", b::ratio(eng_a1, curl_a), 1.25);
    b::print_goal("download (a) engine/(rclone + sync)", b::ratio(eng_a1, rclone_a_sync), 1.0);
    b::print_goal("download (a) engine/rclone (no sync, information)", b::ratio(eng_a1, rclone_a), 1.0);
  }
  if (want_b) {
    b::print_goal("download (b) engine/curl", b::ratio(eng_b, curl_b), 1.5);
    b::print_goal("download (b) engine/(rclone + sync)", b::ratio(eng_b, rclone_b_sync), 1.0);
    b::print_goal("download (b) engine/rclone (no sync, information)", b::ratio(eng_b, rclone_b), 1.0);
  }
  b::print_goal("download peak RSS MiB", peak, 300);
  fs::remove_all(work);
  return 0;
}
