// Upload throughput on loopback: a project of 2000 files of 64 KiB and four of
// 256 MiB through the engine, against the same files PUT by parallel curl to
// presigned URLs and copied by rclone, all to the same farm emulator. The
// emulator keeps its data in RAM (/dev/shm) when there is room, so disk
// writeback does not set the pace; the project stays in the usual temp
// folder (page cache: on this kind of VM tmpfs reads are several times
// slower). The emulator's own ceiling is measured apart. The disk is synced
// before each client; the engine runs twice in the process, and the first
// run pays for what the process sets up once (worker threads, the trust
// store, TLS and allocator state).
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

#include "bench_rows.hpp"
#include "transfer_clients.hpp"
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

}  // namespace

int main() {
  ::setenv("PMF_TEST_BINARY_DIR", PMF_BENCH_BINARY_DIR, 0);
  const char* tmpdir = std::getenv("TMPDIR");
  std::string saved_tmpdir = tmpdir ? tmpdir : "";
  // The emulator's data folder in RAM when /dev/shm has room for four copies
  // of the project.
  if (pmf::bench::emulator_data_in_ram(6.0)) ::setenv("TMPDIR", "/dev/shm", 1);
  pmf::test::FarmEmulatorProcess farm(pmf::test::FarmEmulatorProcess::Options{.demo = true, .extra_args = {}});
  if (saved_tmpdir.empty())
    ::unsetenv("TMPDIR");
  else
    ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  ::setenv("PMF_EXTRA_CA_FILE", farm.ca_file().c_str(), 1);

  fs::path root = fs::temp_directory_path() / ("pmf-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "project");
  std::mt19937_64 gen(42);
  std::uint64_t total = 0;
  std::vector<fs::path> paths;
  for (int i = 0; i < 2000; ++i) {
    paths.push_back(root / "project" / ("small-" + std::to_string(i) + ".bin"));
    pmf::bench::write_random_file(paths.back(), 64 * 1024, gen);
    total += 64 * 1024;
  }
  for (int i = 0; i < 4; ++i) {
    paths.push_back(root / "project" / ("large-" + std::to_string(i) + ".bin"));
    pmf::bench::write_random_file(paths.back(), 256ull << 20, gen);
    total += 256ull << 20;
  }
  std::printf("project: %zu files, %.2f GiB in %s\n", paths.size(), double(total) / (1ull << 30), root.c_str());

  up::UploadRunState state;
  auto cli = farm.api_client();
  auto login = cli->Post("/api/v2/auth/credentials", json{{"username", "demo"}, {"password", "demo-password"}}.dump(),
                         "application/json");
  std::string token = json::parse(login->body)["data"]["token"];
  httplib::Headers auth{{"Authorization", "Bearer " + token}};

  // The engine, as a starter builds it.
  auto engine_run = [&](const std::vector<fs::path>& subset, const std::string& prefix, up::UploadRunState& state_out) {
    auto run = pmf::bench::run_upload_engine(farm.api_base(), token, subset, prefix,
                                             root / (prefix.substr(6) + "-ledger.sqlite3"));
    state_out = run.state;
    return run.secs;
  };
  namespace b = pmf::bench;
  auto engine_row = [&](const std::string& name, const std::string& prefix, up::UploadRunState& st) {
    b::sync_disk();
    b::reset_peak_rss();
    b::Row row{name, engine_run(paths, prefix, st), 0, ""};
    row.rss_mib = b::peak_rss_mib();
    row.note = up::debug_text(st);
    return row;
  };
  // Baseline 1: curl --parallel to presigned URLs. It also runs once before
  // the engine, so a first-run cost that curl pays as well is the server's.
  auto curl_row = [&](const std::string& name, const std::string& prefix) {
    json files = json::array();
    for (const auto& p : paths) files.push_back({{"key", prefix + "/" + p.filename().string()}});
    auto r = cli->Post("/api/v2/uploads/sign-batch", auth, json{{"files", files}}.dump(), "application/json");
    json urls = json::parse(r->body)["data"]["urls"];
    fs::path cfg = root / "curl.cfg";
    {
      std::ofstream c(cfg);
      for (std::size_t i = 0; i < paths.size(); ++i)
        c << "upload-file = \"" << paths[i].string() << "\"\nurl = \"" << urls[i]["url"].get<std::string>()
          << "\"\noutput = \"/dev/null\"\n";
    }
    b::sync_disk();
    return b::run_child(name,
                        "exec curl -s -S --fail --parallel --parallel-max 16 --cacert " + farm.ca_file() + " -K " +
                            cfg.string() + " 2> /dev/null",
                        "--parallel-max 16, presigned PUTs");
  };
  b::Row curl_before = curl_row("curl (before engine)", "u1001/curl0");
  up::UploadRunState state2;
  b::Row eng1 = engine_row("engine (1st run)", "u1001/engine", state);
  b::Row eng2 = engine_row("engine (2nd run)", "u1001/engine2", state2);
  b::Row curl = curl_row("curl", "u1001/curl");

  // The emulator's own ceiling: 64 PUTs of one 16 MiB file at once (1 GiB),
  // so the client does little besides TLS.
  b::Row ceiling{"server ceiling", -1, 0, "64 PUTs of 16 MiB at once straight to the emulator, 8 curl processes"};
  {
    fs::path part = root / "ceiling-16MiB.bin";
    pmf::bench::write_random_file(part, 16ull << 20, gen);
    json files = json::array();
    for (int i = 0; i < 64; ++i) files.push_back({{"key", "u1001/ceiling/" + std::to_string(i)}});
    auto r = cli->Post("/api/v2/uploads/sign-batch", auth, json{{"files", files}}.dump(), "application/json");
    json urls = json::parse(r->body)["data"]["urls"];
    std::vector<std::string> lines;
    for (const auto& u : urls)
      lines.push_back("upload-file = \"" + part.string() + "\"\nurl = \"" + u["url"].get<std::string>() +
                      "\"\noutput = \"/dev/null\"\n");
    b::sync_disk();
    b::Row r2 = b::run_child("server ceiling", b::ceiling_command("curl -s -S --fail --cacert " + farm.ca_file(), lines,
                                                                  (root / "ceiling.cfg").string()));
    r2.note = ceiling.note;
    ceiling = r2;
    fs::remove(part);
  }

  // Baseline 2: rclone copy over the header-signed S3 API with session keys.
  // It verifies nothing here (the emulator's ETag is no MD5).
  b::Row rclone{"rclone", -1, 0, "16 transfers, 16 MiB parts, no verification"};
  if (std::system("command -v rclone > /dev/null") == 0) {
    auto r = cli->Get("/api/v2/aws/sts/session", auth);
    json d = json::parse(r->body)["data"];
    json c = d["credentials"];
    std::string env =
        "env -u AWS_CA_BUNDLE SSL_CERT_FILE=" + farm.ca_file() +
        " RCLONE_CONFIG_EMU_TYPE=s3 RCLONE_CONFIG_EMU_PROVIDER=Other RCLONE_CONFIG_EMU_ENDPOINT=https://" +
        farm.s3_endpoint() + " RCLONE_CONFIG_EMU_ACCESS_KEY_ID=" + c["access_key_id"].get<std::string>() +
        " RCLONE_CONFIG_EMU_SECRET_ACCESS_KEY='" + c["secret_access_key"].get<std::string>() +
        "' RCLONE_CONFIG_EMU_SESSION_TOKEN='" + c["session_token"].get<std::string>() +
        "' RCLONE_CONFIG_EMU_REGION=" + d["region"].get<std::string>() + " RCLONE_CONFIG_EMU_FORCE_PATH_STYLE=true";
    b::sync_disk();
    b::Row r2 = b::run_child("rclone", "exec " + env + " rclone copy " + (root / "project").string() +
                                           " emu:" + d["bucket"].get<std::string>() + "/u1001/rclone" +
                                           " --s3-upload-concurrency 16 --transfers 16 --s3-chunk-size 16M"
                                           " --s3-no-check-bucket --no-check-dest --s3-disable-checksum -q");
    r2.note = rclone.note;
    rclone = r2;
  }

  // CRC: the engine's read path (page cache) against ISA-L on memory and a
  // bare copy out of the page cache, the bound of any read-then-hash path.
  double crc_ratio = -1;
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
    int fd = ::open(paths.back().c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<unsigned char> piece(256 * 1024);
    t = Clock::now();
    for (int r = 0; r < 4; ++r)
      for (std::size_t at = 0; at < buf.size(); at += piece.size())
        if (::pread(fd, piece.data(), piece.size(), static_cast<off_t>(at)) <= 0) break;
    double copy_gbs = 4.0 * buf.size() / seconds_since(t) / 1e9;
    ::close(fd);
    crc_ratio = eng_gbs / raw_gbs;
    std::printf(
        "crc32: engine read path %.2f GB/s, ISA-L raw %.2f GB/s (ratio %.2f), page-cache copy alone %.2f GB/s"
        " (bound of read-then-hash: %.2f of raw)%s\n",
        eng_gbs, raw_gbs, crc_ratio, copy_gbs, 1.0 / (1.0 + raw_gbs / copy_gbs), raw == eng ? "" : "  MISMATCH");
  }

  if (std::getenv("PMF_BENCH_SPLIT")) {
    std::vector<fs::path> small(paths.begin(), paths.begin() + 2000), large(paths.begin() + 2000, paths.end());
    up::UploadRunState st;
    double s_small = engine_run(small, "u1001/split-small", st);
    double s_large = engine_run(large, "u1001/split-large", st);
    std::printf("engine split: 2000 small files %.2f s, 4 large files %.2f s\n", s_small, s_large);
  }
  std::printf("\nupload %zu files, %.2f GiB\n", paths.size(), double(total) / (1ull << 30));
  b::print_rows({curl_before, eng1, eng2, curl, rclone}, double(total), double(paths.size()), {curl, rclone});
  if (ceiling.secs > 0)
    std::printf(
        "  server ceiling: %.1f MiB/s (%s), %.2fx the fastest client row\n", 1024.0 / ceiling.secs,
        ceiling.note.c_str(),
        (1024.0 / ceiling.secs) / (double(total) / 1048576.0 /
                                   std::min({eng1.secs > 0 ? eng1.secs : 1e9, eng2.secs > 0 ? eng2.secs : 1e9,
                                             curl.secs > 0 ? curl.secs : 1e9, rclone.secs > 0 ? rclone.secs : 1e9})));
  std::printf("  1st run - 2nd run: %.2f s; curl before the engine - curl after: %.2f s\n", eng1.secs - eng2.secs,
              curl_before.secs - curl.secs);
  b::print_goal("upload engine/curl (1st run)", b::ratio(eng1, curl), 1.25);
  b::print_goal("upload engine/rclone (1st run)", b::ratio(eng1, rclone), 1.0);
  b::print_goal("upload peak RSS MiB", std::max(eng1.rss_mib, eng2.rss_mib), 400);
  b::print_goal("crc32 raw/engine read path (>= 0.9 of raw)", crc_ratio > 0 ? 1.0 / crc_ratio : -1, 1.0 / 0.9);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
