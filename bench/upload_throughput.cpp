// Upload throughput on loopback: a project of 2000 files of 64 KiB and four of
// 256 MiB through the engine, against the same files PUT by parallel curl to
// presigned URLs and copied by rclone, all to the same farm emulator. The
// emulator keeps its data in RAM (/dev/shm) when there is room, so disk
// writeback does not set the pace; the project stays in the usual temp
// folder (page cache: on this kind of VM tmpfs reads are several times
// slower). The emulator's own ceiling is measured apart.
#include <fcntl.h>
#include <httplib.h>
#include <isa-l/crc.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/farm_emulator_process.hpp"
#include "transport/upload/engine.hpp"
#include "transport/upload/farm_api.hpp"
#include "transport/upload/integrity.hpp"
#include "util/http/client.hpp"

namespace fs = std::filesystem;
namespace up = pmf::transport::upload;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long vm_hwm_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void write_file(const fs::path& p, std::uint64_t size, std::mt19937_64& gen) {
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(p, std::ios::binary);
  std::uint64_t left = size;
  while (left) {
    for (auto& w : block) w = gen();
    std::uint64_t n = std::min<std::uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

int run(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  if (rc != 0) std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
  return rc;
}

// The emulator's data folder in RAM when /dev/shm has room for four copies
// of the project; answers whether it is.
bool emulator_data_in_ram() {
  struct statvfs v {};
  if (::statvfs("/dev/shm", &v) != 0) return false;
  double free_gib = double(v.f_bavail) * double(v.f_frsize) / double(1ull << 30);
  if (free_gib < 6.0) {
    std::printf("emulator data: on disk (/dev/shm has %.1f GiB free, 6 wanted)\n", free_gib);
    return false;
  }
  std::printf("emulator data: /dev/shm (RAM): its writes never wait on the disk\n");
  return true;
}

}  // namespace

int main() {
  ::setenv("PMF_TEST_BINARY_DIR", PMF_BENCH_BINARY_DIR, 0);
  const char* tmpdir = std::getenv("TMPDIR");
  std::string saved_tmpdir = tmpdir ? tmpdir : "";
  if (emulator_data_in_ram()) ::setenv("TMPDIR", "/dev/shm", 1);
  pmf::test::FarmEmulatorProcess farm(pmf::test::FarmEmulatorProcess::Options{.demo = true, .extra_args = {}});
  if (saved_tmpdir.empty()) ::unsetenv("TMPDIR");
  else ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  ::setenv("PMF_EXTRA_CA_FILE", farm.ca_file().c_str(), 1);

  fs::path root = fs::temp_directory_path() / ("pmf-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "project");
  std::mt19937_64 gen(42);
  std::uint64_t total = 0;
  std::vector<fs::path> paths;
  for (int i = 0; i < 2000; ++i) {
    paths.push_back(root / "project" / ("small-" + std::to_string(i) + ".bin"));
    write_file(paths.back(), 64 * 1024, gen);
    total += 64 * 1024;
  }
  for (int i = 0; i < 4; ++i) {
    paths.push_back(root / "project" / ("large-" + std::to_string(i) + ".bin"));
    write_file(paths.back(), 256ull << 20, gen);
    total += 256ull << 20;
  }
  std::printf("project: %zu files, %.2f GiB in %s\n", paths.size(), double(total) / (1ull << 30), root.c_str());

  double engine_s = 0;
  up::UploadRunState state;
  auto cli = farm.api_client();
  auto login = cli->Post("/api/v2/auth/credentials", json{{"username", "demo"}, {"password", "demo-password"}}.dump(),
                         "application/json");
  std::string token = json::parse(login->body)["data"]["token"];
  httplib::Headers auth{{"Authorization", "Bearer " + token}};

  // The engine, as a starter builds it.
  auto engine_run = [&](const std::vector<fs::path>& subset, const std::string& prefix, up::UploadRunState& state_out) {
    auto api = up::bearer_upload_api(pmf::http::build_upload_http_client(), farm.api_base(), token);
    auto store = pmf::state::ResumeStore::open((root / (prefix.substr(6) + "-ledger.sqlite3")).string());
    pmf::sync::Semaphore sem(2048);
    auto budget = std::make_shared<up::ByteBudget>(sem);
    pmf::transport::SharedLeaseRegistry registry;
    auto holder = pmf::transport::join_shared_lease(registry, prefix, "");
    auto uploader = up::new_multipart_client(api, prefix, holder->cell(), holder->project_lock());
    std::vector<up::UploadFileSpec> specs;
    std::uint64_t bytes = 0;
    for (const auto& p : subset) {
      up::UploadFileSpec s;
      s.key = prefix + "/" + p.filename().string();
      s.source_path = p.string();
      s.rel = p.filename().string();
      s.size = fs::file_size(p);
      s.part_size = up::plan_part_size(s.size);
      bytes += s.size;
      up::register_part_source(*uploader, s.key, {s.source_path, s.part_size});
      specs.push_back(std::move(s));
    }
    auto progress = pmf::transport::new_progress_emitter(nullptr, bytes, static_cast<std::uint32_t>(specs.size()));
    auto orch = up::new_upload_orchestrator(uploader, api, budget, store, progress, prefix, holder->cell(),
                                            up::UploadTuning{});
    auto t = Clock::now();
    auto result = up::run_project_upload(*orch, specs);
    state_out = result.state;
    return seconds_since(t);
  };
  engine_s = engine_run(paths, "u1001/engine", state);
  long hwm_kib = vm_hwm_kib();

  // Baseline 1: curl --parallel to presigned URLs (the server's ceiling).
  double curl_s = 0;
  {
    json files = json::array();
    for (const auto& p : paths) files.push_back({{"key", "u1001/curl/" + p.filename().string()}});
    auto r = cli->Post("/api/v2/uploads/sign-batch", auth, json{{"files", files}}.dump(), "application/json");
    json urls = json::parse(r->body)["data"]["urls"];
    fs::path cfg = root / "curl.cfg";
    {
      std::ofstream c(cfg);
      for (std::size_t i = 0; i < paths.size(); ++i)
        c << "upload-file = \"" << paths[i].string() << "\"\nurl = \"" << urls[i]["url"].get<std::string>()
          << "\"\noutput = \"/dev/null\"\n";
    }
    auto t = Clock::now();
    run("curl -s -S --parallel --parallel-max 16 --cacert " + farm.ca_file() + " -K " + cfg.string() + " 2> /dev/null");
    curl_s = seconds_since(t);
  }

  // The emulator's own ceiling: 64 PUTs of one 16 MiB file at once (1 GiB),
  // so the client does little besides TLS.
  double ceiling_mibs = 0;
  {
    fs::path part = root / "ceiling-16MiB.bin";
    write_file(part, 16ull << 20, gen);
    json files = json::array();
    for (int i = 0; i < 64; ++i) files.push_back({{"key", "u1001/ceiling/" + std::to_string(i)}});
    auto r = cli->Post("/api/v2/uploads/sign-batch", auth, json{{"files", files}}.dump(), "application/json");
    json urls = json::parse(r->body)["data"]["urls"];
    fs::path cfg = root / "ceiling.cfg";
    {
      std::ofstream c(cfg);
      for (const auto& u : urls)
        c << "upload-file = \"" << part.string() << "\"\nurl = \"" << u["url"].get<std::string>()
          << "\"\noutput = \"/dev/null\"\n";
    }
    auto t = Clock::now();
    run("curl -s -S --parallel --parallel-max 64 --cacert " + farm.ca_file() + " -K " + cfg.string() + " 2> /dev/null");
    ceiling_mibs = 1024.0 / seconds_since(t);
    fs::remove(part);
  }

  // Baseline 2: rclone copy over the header-signed S3 API with session keys.
  double rclone_s = -1;
  if (run("command -v rclone > /dev/null") == 0) {
    auto r = cli->Get("/api/v2/aws/sts/session", auth);
    json d = json::parse(r->body)["data"];
    json c = d["credentials"];
    std::string env = "env -u AWS_CA_BUNDLE SSL_CERT_FILE=" + farm.ca_file() + " RCLONE_CONFIG_EMU_TYPE=s3 RCLONE_CONFIG_EMU_PROVIDER=Other RCLONE_CONFIG_EMU_ENDPOINT=https://" +
                      farm.s3_endpoint() + " RCLONE_CONFIG_EMU_ACCESS_KEY_ID=" + c["access_key_id"].get<std::string>() +
                      " RCLONE_CONFIG_EMU_SECRET_ACCESS_KEY='" + c["secret_access_key"].get<std::string>() +
                      "' RCLONE_CONFIG_EMU_SESSION_TOKEN='" + c["session_token"].get<std::string>() +
                      "' RCLONE_CONFIG_EMU_REGION=" + d["region"].get<std::string>() +
                      " RCLONE_CONFIG_EMU_FORCE_PATH_STYLE=true";
    auto t = Clock::now();
    int rc = run(env + " rclone copy " + (root / "project").string() + " emu:" + d["bucket"].get<std::string>() +
                 "/u1001/rclone" +
                 " --s3-upload-concurrency 16 --transfers 16 --s3-chunk-size 16M --s3-no-check-bucket"
                 " --no-check-dest --s3-disable-checksum -q");
    rclone_s = rc == 0 ? seconds_since(t) : -1;
  }

  // CRC: the engine's read path (256 KiB reads, page cache) against ISA-L on memory.
  {
    std::vector<unsigned char> buf(256ull << 20);
    std::ifstream(paths.back(), std::ios::binary).read(reinterpret_cast<char*>(buf.data()), buf.size());
    auto t = Clock::now();
    std::uint32_t raw = 0;
    for (int r = 0; r < 4; ++r) raw = crc32_gzip_refl(0, buf.data(), buf.size());
    double raw_gbs = 4.0 * buf.size() / seconds_since(t) / 1e9;
    t = Clock::now();
    std::uint32_t eng = 0;
    for (int r = 0; r < 4; ++r) eng = up::read_part_crc(paths.back().string(), 0, buf.size());
    double eng_gbs = 4.0 * buf.size() / seconds_since(t) / 1e9;
    std::printf("crc32: engine read path %.2f GB/s, ISA-L raw %.2f GB/s (ratio %.2f)%s\n", eng_gbs, raw_gbs,
                eng_gbs / raw_gbs, raw == eng ? "" : "  MISMATCH");
  }

  if (std::getenv("PMF_BENCH_SPLIT")) {
    std::vector<fs::path> small(paths.begin(), paths.begin() + 2000), large(paths.begin() + 2000, paths.end());
    up::UploadRunState st;
    double s_small = engine_run(small, "u1001/split-small", st);
    double s_large = engine_run(large, "u1001/split-large", st);
    std::printf("engine split: 2000 small files %.2f s, 4 large files %.2f s\n", s_small, s_large);
  }
  auto rate = [&](double s) { return s > 0 ? double(total) / s / (1 << 20) : 0.0; };
  std::printf("engine : %7.2f s  %8.1f MiB/s  (%s)\n", engine_s, rate(engine_s), up::debug_text(state).c_str());
  std::printf("curl   : %7.2f s  %8.1f MiB/s  (--parallel --parallel-max 16, presigned PUTs; the server's ceiling)\n",
              curl_s, rate(curl_s));
  if (rclone_s > 0)
    std::printf("rclone : %7.2f s  %8.1f MiB/s  (copy, 16 transfers; multipart in 16 MiB parts above 200 MiB)\n",
                rclone_s, rate(rclone_s));
  else
    std::printf("rclone : not measured\n");
  std::printf("emulator ceiling: %8.1f MiB/s (64 parallel PUTs of 16 MiB)\n", ceiling_mibs);
  double compared = std::max({rate(curl_s), rate(engine_s), rclone_s > 0 ? rate(rclone_s) : 0.0});
  std::printf("ceiling / fastest compared rate = %.2f%s\n", ceiling_mibs / compared,
              ceiling_mibs < 2 * compared ? "  (under 2x: this run measures the server)" : "");
  std::printf("engine/curl   = %.2f (target <= 1.25)\n", engine_s / curl_s);
  if (rclone_s > 0) std::printf("engine/rclone = %.2f (target <= 1.00)\n", engine_s / rclone_s);
  std::printf("peak RSS (VmHWM) of this process: %.1f MiB (target <= 400)\n", hwm_kib / 1024.0);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
