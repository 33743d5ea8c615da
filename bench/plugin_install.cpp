// install_or_update_plugin of a 50 MB bundle (1,000 files: half stored
// random bytes, half deflated text, about 80 MB unpacked) for Blender 4.2,
// five times over an existing plug-in folder (updates with a backup),
// against the farm emulator on loopback. Prints the median wall time split
// into lookup, download, hash, extract and swap, and the peak RSS; and a
// baseline on the same archive and disk: curl into a file, sha256sum,
// unzip -q into a staging folder and a rename into place. Then archives of
// 10,000 and 100,000 empty entries, with the time per 1,000 entries.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "auth/keychain.hpp"
#include "bench_rows.hpp"
#include "context/app_context.hpp"
#include "dcc/install/install_flow.hpp"
#include "dcc/install/pause_points.hpp"
#include "dcc/install/registry_download.hpp"
#include "dcc/targets.hpp"
#include "platform/credential_store.hpp"
#include "support/dcc_sandbox.hpp"
#include "support/farm_emulator_process.hpp"
#include "support/zip_craft.hpp"
#include "util/digest.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace pmf;

namespace {

constexpr int kRuns = 5;
constexpr int kFiles = 1000;
constexpr std::uint64_t kFileBytes = 80 * 1024;  // 1,000 x 80 KiB = about 80 MB unpacked

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

long peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// The time at each named point of one install.
class Steps {
 public:
  Steps() {
    dcc::install::set_install_step_observer([this](std::string_view p) {
      std::lock_guard l(mu_);
      at_[std::string(p)] = Clock::now();
    });
  }
  ~Steps() { dcc::install::set_install_step_observer({}); }
  void start() {
    std::lock_guard l(mu_);
    at_.clear();
    at_["start"] = Clock::now();
  }
  double between(const char* a, const char* b) {
    std::lock_guard l(mu_);
    return ms(at_.at(b) - at_.at(a));
  }

 private:
  std::mutex mu_;
  std::map<std::string, Clock::time_point> at_;
};

// Archives of empty entries, each installed into a fresh Blender 4.3
// folder: the time must grow with the count, not faster (the time per
// 1,000 entries stays flat from row to row).
void many_entries(test::FarmEmulatorProcess& farm, context::AppContext& ctx, const dcc::DccHost& host, Steps& steps,
                  const fs::path& scratch) {
  const fs::path target = dcc::plugin_target_dirs(host, state::DccKind::blender, "4.3", "windows", "").plugin_dir;
  std::printf("archives of empty entries, one fresh install each (median of 3):\n");
  for (const int n : {10'000, 100'000}) {
    // Past 65,535 entries only a zip64 end record can count them.
    test::ZipCraft z;
    for (int i = 0; i < n; ++i)
      z.entry(test::ZipCraft::Header("d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".py", ""));
    (void)farm.control_ok("POST", "/plugins/bundles",
                          {{"registry", "blender"},
                           {"version", "3." + std::to_string(n)},
                           {"raw_base64", util::base64_encode(z.finish(n > 65'535))}});
    const std::string bytes = z.finish(n > 65'535);
    std::vector<double> t, extract, swap, unzip;
    for (int round = 0; round < 3; ++round) {
      fs::remove_all(target);
      steps.start();
      const auto t0 = Clock::now();
      (void)dcc::install::install_or_update_plugin({ctx.api.get(), ctx.settings_store}, host, ctx.dcc_store,
                                                   state::DccKind::blender, "4.3", false,
                                                   /*ask_afresh=*/true);
      t.push_back(ms(Clock::now() - t0));
      extract.push_back(steps.between("downloaded", "staged"));
      swap.push_back(steps.between("staged", "installed"));
      // The baseline on the same archive and disk: unzip -q into a fresh folder.
      const fs::path file = scratch / "many.zip", out = scratch / "out";
      fs::remove_all(out);
      std::ofstream(file, std::ios::binary) << bytes;
      const auto u0 = Clock::now();
      if (run("unzip -q '" + file.string() + "' -d '" + out.string() + "'") != 0)
        std::fprintf(stderr, "  unzip failed\n");
      unzip.push_back(ms(Clock::now() - u0));
    }
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(target)) files += e.is_regular_file() ? 1 : 0;
    if (files != static_cast<std::size_t>(n) + 1) std::fprintf(stderr, "  the install holds %zu files\n", files);
    std::printf(
        "  %6d entries: %7.0f ms, %.1f ms per 1,000 entries (extract %.0f ms, swap and marker %.0f ms); "
        "unzip -q %.0f ms, install/unzip %.2f\n",
        n, median(t), median(t) * 1000.0 / n, median(extract), median(swap), median(unzip), median(t) / median(unzip));
  }
}

}  // namespace

int main() {
  ::setenv("PMF_TEST_BINARY_DIR", PMF_BENCH_BINARY_DIR, 0);
  test::FarmEmulatorProcess farm;
  ::setenv("PMF_EXTRA_CA_FILE", farm.ca_file().c_str(), 1);
  test::DccSandbox box;
  json entries = json::array();
  for (int i = 0; i < kFiles; ++i) {
    const bool text = i % 2 == 1;
    entries.push_back(
        {{"name", "pmf/part" + std::to_string(i / 100) + "/f" + std::to_string(i) + (text ? ".py" : ".bin")},
         {"size", kFileBytes},
         {"method", text ? "deflate" : "store"}});
  }
  const json pub =
      farm.control_ok("POST", "/plugins/bundles", {{"registry", "blender"}, {"version", "2.0"}, {"entries", entries}});
  std::printf("bundle: %.1f MB, %d files, %.1f MB unpacked\n", pub["size"].get<double>() / 1e6, kFiles,
              kFiles * kFileBytes / 1e6);

  auto store = std::make_shared<auth::KeychainStore>(platform::make_memory_credential_store());
  auto ctx = context::init_app_context(farm.api_base(), box.path("resume.sqlite3").string(), store,
                                       pmf::platform::system_clock());
  const auto host = box.host();
  const fs::path target = dcc::plugin_target_dirs(host, state::DccKind::blender, "4.2", "windows", "").plugin_dir;
  // The first install makes the folder that every timed run replaces.
  (void)dcc::install::install_or_update_plugin({ctx->api.get(), ctx->settings_store}, host, ctx->dcc_store,
                                               state::DccKind::blender, "4.2", false);

  // The baseline on the same archive and disk, each run after one of the
  // engine (interleaved rounds).
  const fs::path base = box.dir("baseline"), file = base / "bundle.zip", live = base / "pmf",
                 staging = base / "pmf.staging";
  fs::copy(target, live, fs::copy_options::recursive);
  const std::string url = pub["url"];
  Steps steps;
  std::vector<double> total, lookup, download, hash, extract, swap;
  std::vector<double> b_total, b_curl, b_sha, b_unzip, b_rename, ratios, loads;
  for (int i = 0; i < kRuns; ++i) {
    steps.start();
    auto t0 = Clock::now();
    (void)dcc::install::install_or_update_plugin({ctx->api.get(), ctx->settings_store}, host, ctx->dcc_store,
                                                 state::DccKind::blender, "4.2", false);
    total.push_back(ms(Clock::now() - t0));
    lookup.push_back(steps.between("start", "looked up"));
    download.push_back(steps.between("looked up", "fetched"));
    hash.push_back(steps.between("planned", "downloaded"));
    extract.push_back(steps.between("downloaded", "staged"));
    swap.push_back(steps.between("staged", "installed"));

    fs::remove_all(staging);
    t0 = Clock::now();
    bool ok = run("curl -s --fail --cacert '" + farm.ca_file() + "' -o '" + file.string() + "' '" + url + "'") == 0;
    const auto t1 = Clock::now();
    ok = ok && run("sha256sum '" + file.string() + "' > /dev/null") == 0;
    const auto t2 = Clock::now();
    ok = ok && run("unzip -q '" + file.string() + "' -d '" + staging.string() + "'") == 0;
    const auto t3 = Clock::now();
    fs::rename(live, base / "pmf.backup");
    fs::rename(staging, live);
    fs::remove_all(base / "pmf.backup");
    const auto t4 = Clock::now();
    b_total.push_back(ms(t4 - t0));
    b_curl.push_back(ms(t1 - t0));
    b_sha.push_back(ms(t2 - t1));
    b_unzip.push_back(ms(t3 - t2));
    b_rename.push_back(ms(t4 - t3));
    if (!ok) {
      std::fprintf(stderr, "baseline step failed\n");
      return 1;
    }
    ratios.push_back(total.back() / b_total.back());
    loads.push_back(pmf::bench::load_now());
  }
  const long rss = peak_rss_mib();

  std::printf("install_or_update_plugin, median of %d: %.0f ms\n", kRuns, median(total));
  std::printf("  lookup %.1f ms, download %.0f ms, hash %.0f ms, extract %.0f ms, swap %.0f ms\n", median(lookup),
              median(download), median(hash), median(extract), median(swap));
  std::printf("baseline (curl, sha256sum, unzip -q, rename), median of %d: %.0f ms\n", kRuns, median(b_total));
  std::printf("  curl %.0f ms, sha256sum %.0f ms, unzip %.0f ms, rename and removal %.0f ms\n", median(b_curl),
              median(b_sha), median(b_unzip), median(b_rename));
  pmf::bench::GoalTable goals;
  const std::string row = "50 MB bundle, 1000 files, update over a plug-in";
  goals.add(row, "install / (curl, sha256sum, unzip, rename)", pmf::bench::round_figures(ratios, loads), 1.5);
  goals.add_value(row, "peak RSS MiB", double(rss), 200, rss > 0);
  goals.print("the plug-in install");
  many_entries(farm, *ctx, host, steps, box.dir("many"));
  return 0;
}
