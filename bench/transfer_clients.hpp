#pragma once
// The clients of the transfer benchmarks against one farm emulator: the
// engine's downloads and uploads as the starters build them, and the
// command lines of the baselines (curl on presigned URLs, rclone through the
// S3 API with the session's keys).
#include <httplib.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_rows.hpp"
#include "state/download_store.hpp"
#include "state/resume_store.hpp"
#include "support/farm_emulator_process.hpp"
#include "support/signed_sign_api.hpp"
#include "transport/download/file_io.hpp"
#include "transport/download/job_start.hpp"
#include "transport/download/orchestrator.hpp"
#include "transport/upload/engine.hpp"
#include "transport/upload/farm_api.hpp"
#include "upload_engine.hpp"
#include "util/http/client.hpp"

namespace pmf::bench {

namespace fs = std::filesystem;

inline std::string sign_in_demo(const test::FarmEmulatorProcess& farm) {
  auto cli = farm.api_client();
  auto r =
      cli->Post("/api/v2/auth/credentials", R"({"username":"demo","password":"demo-password"})", "application/json");
  if (!r || r->status != 200) throw std::runtime_error("sign-in to the emulator failed");
  return nlohmann::json::parse(r->body)["data"]["token"].get<std::string>();
}

// A file of `size` pseudo-random bytes (incompressible, as renders are).
inline void write_random_file(const fs::path& p, std::uint64_t size, std::mt19937_64& gen) {
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(p, std::ios::binary);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& w : block) w = gen();
    std::uint64_t n = std::min<std::uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// Whether the emulator's data folder goes to RAM (/dev/shm): when it has
// `wanted_gib` free, so the emulator's writes never wait on the disk. Says
// which it is.
inline bool emulator_data_in_ram(double wanted_gib) {
  struct statvfs v {};
  if (::statvfs("/dev/shm", &v) != 0) return false;
  double free_gib = double(v.f_bavail) * double(v.f_frsize) / double(1ull << 30);
  if (free_gib < wanted_gib) {
    std::printf("emulator data: on disk (/dev/shm has %.1f GiB free, %.1f wanted)\n", free_gib, wanted_gib);
    return false;
  }
  std::printf("emulator data: /dev/shm (RAM): its writes never wait on the disk\n");
  return true;
}

// Every page cache page of the files under `dir` read in, so that after the
// caches were dropped the emulator serves its objects from memory again,
// as it did for every client before.
inline void warm_folder(const fs::path& dir) {
  std::vector<char> buf(1 << 20);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    }
  }
}

// Environment of an rclone remote "emu" on the emulator's storage with the
// signed-in account's session keys, and the CA to trust.
inline std::string rclone_env(const test::FarmEmulatorProcess& farm, const std::string& token) {
  auto cli = farm.api_client();
  auto r = cli->Get("/api/v2/aws/sts/session", {{"Authorization", "Bearer " + token}});
  auto d = nlohmann::json::parse(r->body)["data"];
  auto c = d["credentials"];
  return "env -u AWS_CA_BUNDLE SSL_CERT_FILE=" + farm.ca_file() +
         " RCLONE_CONFIG_EMU_TYPE=s3 RCLONE_CONFIG_EMU_PROVIDER=Other RCLONE_CONFIG_EMU_ACCESS_KEY_ID='" +
         c["access_key_id"].get<std::string>() + "' RCLONE_CONFIG_EMU_SECRET_ACCESS_KEY='" +
         c["secret_access_key"].get<std::string>() + "' RCLONE_CONFIG_EMU_SESSION_TOKEN='" +
         c["session_token"].get<std::string>() + "' RCLONE_CONFIG_EMU_ENDPOINT=https://" + farm.s3_endpoint() +
         " RCLONE_CONFIG_EMU_REGION=" + d["region"].get<std::string>() + " RCLONE_CONFIG_EMU_FORCE_PATH_STYLE=true ";
}

inline std::string rclone_download_cmd(const std::string& env, const std::string& from, const fs::path& dest,
                                       const fs::path& log) {
  return env +
         "rclone copy --transfers 16 --s3-list-version 2 --no-check-dest --s3-no-check-bucket emu:pmf-emu-bucket/" +
         from + " " + dest.string() + " >" + log.string() + " 2>&1";
}

inline std::string rclone_upload_cmd(const std::string& env, const fs::path& from, const std::string& to_prefix) {
  return "exec " + env + "rclone copy " + from.string() + " emu:pmf-emu-bucket/" + to_prefix +
         " --s3-upload-concurrency 16 --transfers 16 --s3-chunk-size 16M"
         " --s3-no-check-bucket --no-check-dest --s3-disable-checksum -q";
}

inline std::string curl_base(const test::FarmEmulatorProcess& farm) {
  return "curl -s --fail -H 'x-amz-checksum-mode: ENABLED' --cacert " + farm.ca_file();
}

// `streams` ranged GETs at once of one object, each written at its offset
// of one file, as the engine's chunks are.
inline std::string curl_ranged_cmd(const std::string& curl, const std::string& url, const fs::path& file,
                                   std::uint64_t size, std::uint64_t streams) {
  std::string cmd = ": > " + file.string() + "; ";
  std::uint64_t step = (size + streams - 1) / streams;
  for (std::uint64_t at = 0; at < size; at += step) {
    std::uint64_t last = std::min(size, at + step) - 1;
    cmd += "(" + curl + " -r " + std::to_string(at) + "-" + std::to_string(last) + " '" + url +
           "' | dd of=" + file.string() + " bs=1M iflag=fullblock oflag=seek_bytes seek=" + std::to_string(at) +
           " conv=notrunc status=none) & ";
  }
  return cmd + "wait";
}

// Counts the signing calls of the engine and of the baselines' presigning.
class CountingSignApi : public transport::download::DownloadSignApi {
 public:
  explicit CountingSignApi(std::shared_ptr<transport::download::DownloadSignApi> inner) : inner_(std::move(inner)) {}
  transport::download::SignBatchAnswer sign_download_batch(const std::vector<std::string>& keys,
                                                           const std::vector<std::string>* heads) override {
    ++calls;
    return inner_->sign_download_batch(keys, heads);
  }
  std::atomic<std::uint64_t> calls{0};

 private:
  std::shared_ptr<transport::download::DownloadSignApi> inner_;
};

// The download engine as a starter runs it, with its own ledger file.
class DownloadEngine {
 public:
  DownloadEngine(const test::FarmEmulatorProcess& farm, const std::string& token, const fs::path& ledger)
      : farm_(farm),
        http_(util::http::build_shared_http_client()),
        sign_(std::make_shared<CountingSignApi>(test::sign_api_with_token(farm.api_base(), http_, token))),
        store_(state::DownloadStore::open(ledger.string())) {
    sv_.sign_api = sign_;
    sv_.http = http_;
    sv_.byte_budget = &budget_;
    sv_.pauses = std::make_shared<transport::PauseSwitchRegistry>();
    sv_.store = &store_;
    sv_.cancels = &cancels_;
    sv_.dest_locks = std::make_shared<transport::download::DestLockRegistry>();
    sv_.clock = platform::system_clock();
  }

  CountingSignApi& sign_api() { return *sign_; }
  const state::DownloadStore& store() const { return store_; }
  transport::download::CancelsMap& cancels() { return cancels_; }

  // Runs the job to its end; answers its summary.
  transport::download::RunSummary run(const std::string& job, std::vector<transport::download::DownloadEntry> m,
                                      const fs::path& dest, transport::ProgressSink sink = {}) {
    std::promise<transport::download::RunSummary> done;
    transport::download::DownloadJobStart{
        .job_id = job,
        .prefix = "u1001/",
        .dest = dest,
        .manifest = std::move(m),
        .tuning = {},
        .services = sv_,
        .sink = std::move(sink),
        .on_end = [&](const transport::download::RunSummary& s) { done.set_value(s); }}
        .start();
    return done.get_future().get();
  }

  // One timed row: its CPU (user and system), the server's, the machine's
  // direct reclaim, its own peak RSS; the output is removed after it.
  Row row(const std::string& name, const std::string& job, const std::vector<transport::download::DownloadEntry>& m,
          const fs::path& dest, bool syncs = true) {
    reset_peak_rss();
    transport::download::set_syncs_for_benchmarks(syncs);
    const CpuTimes cpu0 = rusage_cpu(RUSAGE_SELF);
    const double server0 = process_cpu_secs(farm_.pid()), reclaim0 = direct_reclaim_scanned_mib();
    auto t0 = Clock::now();
    auto s = run(job, m, dest);
    Row r{name, secs_since(t0), 0, syncs ? "" : "syncs off, information only"};
    const CpuTimes cpu1 = rusage_cpu(RUSAGE_SELF);
    r.cpu_secs = cpu1.total() - cpu0.total();
    r.sys_secs = cpu1.sys - cpu0.sys;
    r.server_cpu_secs = process_cpu_secs(farm_.pid()) - server0;
    r.direct_reclaim_mib = direct_reclaim_scanned_mib() - reclaim0;
    transport::download::set_syncs_for_benchmarks(true);
    r.rss_mib = peak_rss_mib();
    if (!s.complete) {
      std::printf("  %s: NOT complete (%u failed)\n", job.c_str(), s.failed);
      r.secs = -1;
    }
    std::error_code ec;
    fs::remove_all(dest, ec);
    return r;
  }

  // A curl config of presigned GETs of the manifest into `dest`.
  void presign_config(const std::vector<transport::download::DownloadEntry>& m, const fs::path& dest,
                      const fs::path& cfg) {
    std::ofstream out(cfg);
    for (std::size_t i = 0; i < m.size(); i += 500) {
      std::vector<std::string> keys;
      for (std::size_t j = i; j < std::min(m.size(), i + 500); ++j) keys.push_back(m[j].key);
      auto a = sign_->sign_download_batch(keys, nullptr);
      for (const auto& [k, u] : a.urls)
        out << "url = \"" << u << "\"\noutput = \"" << (dest / fs::path(k).filename()).string() << "\"\n";
    }
  }
  std::string presigned_url(const std::string& key) { return sign_->sign_download_batch({key}, nullptr).urls.at(key); }

 private:
  const test::FarmEmulatorProcess& farm_;
  util::http::Client http_;
  std::shared_ptr<CountingSignApi> sign_;
  state::DownloadStore store_;
  util::sync::Semaphore budget_{2048};
  transport::download::CancelsMap cancels_;
  transport::download::DownloadServices sv_;
};

// A curl config that PUTs each file to its presigned URL.
inline void upload_presign_config(const test::FarmEmulatorProcess& farm, const std::string& token,
                                  const std::vector<fs::path>& files, const std::string& prefix, const fs::path& cfg) {
  auto cli = farm.api_client();
  cli->set_read_timeout(120);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : files) list.push_back({{"key", prefix + "/" + p.filename().string()}});
  auto r = cli->Post("/api/v2/uploads/sign-batch", {{"Authorization", "Bearer " + token}},
                     nlohmann::json{{"files", list}}.dump(), "application/json");
  auto urls = nlohmann::json::parse(r->body)["data"]["urls"];
  std::ofstream c(cfg);
  for (std::size_t i = 0; i < files.size(); ++i)
    c << "upload-file = \"" << files[i].string() << "\"\nurl = \"" << urls[i]["url"].get<std::string>()
      << "\"\noutput = \"/dev/null\"\n";
}

// Has the emulator write a large object of seeded bytes; its answer (with the
// etag), or nothing when it failed. Writing gigabytes outlasts the control
// client's read limit.
inline std::optional<nlohmann::json> generate_object(const test::FarmEmulatorProcess& farm, const std::string& key,
                                                     std::uint64_t size) {
  auto [host, port] = test::split_host_port(farm.control());
  httplib::Client cli(host, port);
  cli.set_read_timeout(600);
  auto r = cli.Post("/objects/generate", nlohmann::json{{"key", key}, {"size", size}}.dump(), "application/json");
  if (!r || r->status != 200) {
    std::fprintf(stderr, "cannot generate the large object %s\n", key.c_str());
    return std::nullopt;
  }
  return nlohmann::json::parse(r->body);
}

// Removes every object under a prefix of the demo account's space.
inline void delete_prefix(const test::FarmEmulatorProcess& farm, const std::string& token, const std::string& prefix) {
  auto cli = farm.api_client();
  cli->set_read_timeout(120);
  httplib::Headers h{{"Authorization", "Bearer " + token}};
  cli->Delete("/api/v2/aws/objects", h, nlohmann::json{{"key", prefix + "/"}}.dump(), "application/json");
}

}  // namespace pmf::bench
