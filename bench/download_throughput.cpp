// Download engine throughput on loopback against the farm emulator, with
// curl and rclone fetching the same objects as baselines, in one run:
// (a) one large object, ranged, 16 chunks in flight; (b) many small files.
//
// PMF_BENCH_BIG_MIB (4096) and PMF_BENCH_FILES (10000) shrink the run;
// PMF_BENCH_ONLY=a or =b runs one of the two; PMF_BENCH_BASELINES=0 skips
// curl and rclone.
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "state/download_store.hpp"
#include "support/farm_emulator_process.hpp"
#include "support/signed_sign_api.hpp"
#include "transport/download/checksums.hpp"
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

int run_command(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

long peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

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

  auto http = pmf::http::build_shared_http_client();
  auto counting =
      std::make_shared<CountingSignApi>(pmf::test::sign_api_with_token(farm.api_base(), http, token));
  auto store = pmf::state::DownloadStore::open((work / "ledger.db").string());
  pmf::sync::Semaphore budget(2048);
  CancelsMap cancels;
  DownloadServices sv;
  sv.sign_api = counting;
  sv.http = http;
  sv.byte_budget = &budget;
  sv.pauses = std::make_shared<pmf::transport::PauseSwitchRegistry>();
  sv.store = &store;
  sv.cancels = &cancels;
  sv.dest_locks = std::make_shared<DestLockRegistry>();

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

  {
    auto t0 = Clock::now();
    const std::string& key = want_b ? small_manifest[0].key : big_entry.key;
    for (int i = 0; i < 50; ++i) counting->sign_download_batch({key}, nullptr);
    std::printf("one signing call: %.1f ms\n", secs_since(t0) * 1000 / 50);
  }
  // Engine runs first, so that its peak RSS is its own.
  std::uint64_t calls0 = counting->calls;
  double eng_a = want_a ? engine("bench-a", {big_entry}, work / "eng-a") : 0;
  std::uint64_t sign_a = counting->calls - calls0;
  calls0 = counting->calls;
  auto ledger0 = LedgerWriter::totals();
  double eng_b = want_b ? engine("bench-b", small_manifest, work / "eng-b") : 0;
  std::uint64_t sign_b = counting->calls - calls0;
  std::uint64_t updates_b = LedgerWriter::totals().statements - ledger0.statements;
  std::uint64_t commits_b = LedgerWriter::totals().commits - ledger0.commits;
  long rss = peak_rss_mib();

  // Resume cost: stop the large download at half its bytes (what a kill
  // leaves: done chunks in the ledger, the chunks in flight lost), then finish.
  double resume_secs = 0;
  std::uint64_t reread = 0;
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
      if (c.state == "done") reread += static_cast<std::uint64_t>(c.length);
    resume_secs = engine("bench-r", {big_entry}, work / "eng-r");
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
  auto curl = [&](const std::vector<DownloadEntry>& m, const std::string& name) {
    fs::path dest = work / name, cfg = work / (name + ".cfg");
    fs::create_directories(dest);
    presign(m, dest, cfg);
    auto t0 = Clock::now();
    int rc = run_command("curl -s --fail --parallel --parallel-max 16 -H 'x-amz-checksum-mode: ENABLED' --cacert " + farm.ca_file() + " -K " +
                         cfg.string() + " 2>/dev/null");
    double t = secs_since(t0);
    if (rc != 0) std::printf("  curl %s exit %d\n", name.c_str(), rc);
    return t;
  };
  double curl_a = want_a && baselines ? curl({big_entry}, "curl-a") : 0;
  double curl_b = want_b && baselines ? curl(small_manifest, "curl-b") : 0;

  auto sts = nlohmann::json::parse(api_cli->Get("/api/v2/aws/sts/session", {{"Authorization", "Bearer " + token}})->body)["data"];
  auto creds = sts["credentials"];
  std::string rc_env = "RCLONE_CONFIG_EMU_TYPE=s3 RCLONE_CONFIG_EMU_PROVIDER=Other RCLONE_CONFIG_EMU_ACCESS_KEY_ID='" +
                       creds["access_key_id"].get<std::string>() + "' RCLONE_CONFIG_EMU_SECRET_ACCESS_KEY='" +
                       creds["secret_access_key"].get<std::string>() + "' RCLONE_CONFIG_EMU_SESSION_TOKEN='" +
                       creds["session_token"].get<std::string>() + "' RCLONE_CONFIG_EMU_ENDPOINT=https://" +
                       farm.s3_endpoint() + " RCLONE_CONFIG_EMU_REGION=" + sts["region"].get<std::string>() +
                       " RCLONE_CONFIG_EMU_FORCE_PATH_STYLE=true ";
  auto rclone = [&](const std::string& from, const std::string& name) {
    auto t0 = Clock::now();
    int rc = run_command("env -u AWS_CA_BUNDLE " + rc_env + "SSL_CERT_FILE=" + farm.ca_file() + " rclone copy --transfers 16 --s3-list-version 2" +
                         " --no-check-dest --s3-no-check-bucket emu:pmf-emu-bucket/" + from + " " +
                         (work / name).string() + " >" + (work / (name + ".log")).string() + " 2>&1");
    double t = secs_since(t0);
    if (rc != 0) {
      std::printf("  rclone %s exit %d:\n", name.c_str(), rc);
      std::fflush(stdout);
      run_command("tail -3 " + (work / (name + ".log")).string());
    }
    return t;
  };
  double rclone_a = want_a && baselines ? rclone("u1001/bench/big", "rclone-a") : 0;
  double rclone_b = want_b && baselines ? rclone("u1001/bench/small", "rclone-b") : 0;

  if (want_a) {
    std::printf("\n(a) 1 x %llu MiB, ranged, 16 chunks in flight\n", (unsigned long long)(big >> 20));
    std::printf("  engine %.2f s (%.0f MiB/s)  curl %.2f s  rclone %.2f s\n", eng_a, big / 1048576.0 / eng_a, curl_a,
                rclone_a);
    std::printf("  engine/curl %.2f (target <= 1.25)  engine/rclone %.2f (target <= 1.0)\n", eng_a / curl_a,
                eng_a / rclone_a);
    std::printf("  signing calls %llu\n", (unsigned long long)sign_a);
    std::printf("resume after a stop at 50%%: %.2f s to finish, %llu MiB re-read from disk\n", resume_secs,
                (unsigned long long)(reread >> 20));
  }
  if (want_b) {
    std::printf("(b) %llu x 256 KiB\n", (unsigned long long)files);
    std::printf("  engine %.2f s (%.0f files/s)  curl %.2f s  rclone %.2f s\n", eng_b, files / eng_b, curl_b, rclone_b);
    std::printf("  engine/curl %.2f (target <= 1.5)  engine/rclone %.2f (target <= 1.0)\n", eng_b / curl_b,
                eng_b / rclone_b);
    // Counted by the run's ledger writer: every UPDATE of a small file's row.
    std::printf("  signing calls %llu, ledger UPDATEs %llu in %llu commits, %.0f/s\n", (unsigned long long)sign_b,
                (unsigned long long)updates_b, (unsigned long long)commits_b, updates_b / eng_b);
  }
  std::printf("peak RSS of the engine %ld MiB (target <= 300)\n", rss);
  fs::remove_all(work);
  return 0;
}
