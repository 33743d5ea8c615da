// dcc_detect over a fixture machine of 40 installations (the five kinds,
// found through the registry, uninstall entries, vendor folders and PATH;
// 20 of them with a plug-in folder and marker), a real database file and
// the farm emulator's plug-in registry on loopback.
//   (a) 20 calls with the registry answers cached: median and p95, the steps
//       timed apart, against a baseline of the same 40 upserts and a listing,
//       each call followed by one of the baseline (interleaved rounds);
//   (b) the first call of the process (five registry lookups over TLS);
//   (c) dcc_detect_cached over the same rows.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "auth/keychain.hpp"
#include "bench_rows.hpp"
#include "context/app_context.hpp"
#include "dcc/detect/commands.hpp"
#include "dcc/detect/scan.hpp"
#include "dcc/detect/view.hpp"
#include "dcc/install/ledger_passes.hpp"
#include "dcc/targets.hpp"
#include "platform/credential_store.hpp"
#include "support/dcc_sandbox.hpp"
#include "support/farm_emulator_process.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace pmf;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double median, p95;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, (v.size() * 95 + 99) / 100 - 1)]};
}

json key(const std::string& name, json values = json::array(), json keys = json::array()) {
  return {{"name", name}, {"values", std::move(values)}, {"keys", std::move(keys)}};
}
json sz(const std::string& n, const std::string& v) { return {{"name", n}, {"type", "REG_SZ"}, {"data", v}}; }

// The machine: 10 Maya and 8 3ds Max versions in the registry, 8 Blender
// uninstall entries, 4 Houdini and 6 Cinema 4D vendor folders, 4 Houdini
// folders on PATH; renderer entries; plug-in folders with markers.
void build_machine(test::DccSandbox& box) {
  const fs::path pf = box.dir("PF");
  box.env["ProgramFiles"] = pf.string();
  json maya = json::array(), max = json::array(), uninstall = json::array();
  for (int y = 2018; y <= 2027; ++y) {
    const auto dir = box.dir("Autodesk/Maya" + std::to_string(y));
    box.file(dir / "bin/maya.exe");
    maya.push_back(
        key(std::to_string(y), json::array(),
            json::array({key("Setup\\InstallPath", json::array({sz("MAYA_INSTALL_LOCATION", dir.string())}))})));
    uninstall.push_back(
        key("{vray-maya-" + std::to_string(y) + "}",
            json::array({sz("DisplayName", "V-Ray for Maya " + std::to_string(y)), sz("DisplayVersion", "6.2")})));
  }
  for (int n = 20; n <= 27; ++n) {
    const auto dir = box.dir("Autodesk/3ds Max " + std::to_string(n + 1998));
    box.file(dir / "3dsmax.exe");
    max.push_back(key(std::to_string(n) + ".0", json::array({sz("Installdir", dir.string())})));
  }
  for (int m = 0; m < 8; ++m) {
    const std::string v = "4." + std::to_string(m) + ".1";
    uninstall.push_back(
        key("{blender-" + v + "}", json::array({sz("DisplayName", "Blender " + v), sz("DisplayVersion", v),
                                                sz("InstallLocation", box.dir("Blender/" + v).string())})));
  }
  uninstall.push_back(
      key("{corona}", json::array({sz("DisplayName", "Corona for Cinema 4D"), sz("DisplayVersion", "11.0")})));
  for (const char* v : {"19.0", "19.5", "20.0", "20.5"})
    box.file(pf / "Side Effects Software" / (std::string("Houdini ") + v + ".300") / "bin/houdinifx.exe");
  std::string path;
  for (const char* v : {"17.5", "18.0", "18.5", "21.0"}) {
    const auto bin = box.dir(std::string("hfs/Houdini ") + v + ".100/bin");
    box.file(bin / "houdinifx.exe");
    path += (path.empty() ? "" : ":") + bin.string();
  }
  box.env["PATH"] = path;
  for (int y = 2020; y <= 2025; ++y) box.dir(pf / ("Maxon Cinema 4D " + std::to_string(y)) / "plugins/Corona");
  box.set_registry(json{{"HKLM", json::array({key("SOFTWARE\\Autodesk\\Maya", json::array(), maya),
                                              key("SOFTWARE\\Autodesk\\3dsMax", json::array(), max),
                                              key("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                                                  json::array(), uninstall)})}});
  // Plug-in folders with markers: the Maya folder (10 versions), 5 Blender, 5 Houdini.
  const auto host = box.host();
  auto marker = [&](state::DccKind k, const std::string& v) {
    box.file(dcc::plugin_target_dirs(host, k, v, "windows", "").plugin_dir / "pmf_plugin_info.json",
             R"({"plugin_version":"1.2.0","dcc":"x","dcc_version":"y","installed_at":1,"checksum":""})");
  };
  marker(state::DccKind::maya, "2024");
  for (int m = 0; m < 5; ++m) marker(state::DccKind::blender, "4." + std::to_string(m));
  for (const char* v : {"17.5", "18.0", "18.5", "19.0", "19.5"}) marker(state::DccKind::houdini, v);
}

}  // namespace

int main() {
  ::setenv("PMF_TEST_BINARY_DIR", PMF_BENCH_BINARY_DIR, 0);
  test::FarmEmulatorProcess farm;
  ::setenv("PMF_EXTRA_CA_FILE", farm.ca_file().c_str(), 1);
  json offer = {{"latest_version", "1.3.0"}, {"sha256", std::string(64, 'a')}, {"url", "https://farm.example/p.zip"}};
  farm.control_ok("PUT", "/fixtures/plugins",
                  {{"maya", offer}, {"3dsmax", offer}, {"blender", offer}, {"c4d", offer}, {"houdini", offer}});

  test::DccSandbox box;
  build_machine(box);
  auto token_store = std::make_shared<auth::KeychainStore>(platform::make_memory_credential_store());
  auto ctx = context::init_app_context(farm.api_base(), box.path("resume.sqlite3").string(), token_store,
                                       pmf::platform::system_clock());
  auto host = box.host();
  // Every reading of the wall clock is one second later, as the runs of a
  // working day would be.
  const auto tick = [&box] {
    const auto now = box.clock->unix_now();
    box.clock->advance(std::chrono::seconds(1));
    return now;
  };

  // (b) the first call: the registry is asked for the five kinds.
  auto t0 = Clock::now();
  auto first =
      dcc::detect::dcc_detect(ctx->api.get(), ctx->dcc_store, host, {dcc::install::apply_deferred_installs, nullptr});
  const double first_ms = ms(Clock::now() - t0);
  if (first.size() != 40) {
    std::fprintf(stderr, "expected 40 installations, found %zu\n", first.size());
    return 1;
  }

  // (a) cached registry answers.
  constexpr int kCalls = 20;
  std::vector<double> totals, scan, upserts, unseen, deferred, views, base, ratios, loads;
  // Baseline: the same 40 upserts and one listing on a fresh database file.
  const auto rows = dcc::detect::scan_dcc_installations(host);
  for (int i = 0; i < kCalls; ++i) {
    t0 = Clock::now();
    dcc::detect::dcc_detect(ctx->api.get(), ctx->dcc_store, host, {dcc::install::apply_deferred_installs, nullptr});
    totals.push_back(ms(Clock::now() - t0));
    const auto db = box.path("baseline-" + std::to_string(i) + ".sqlite3").string();
    auto store = state::DccStore::open(db);
    t0 = Clock::now();
    for (const auto& d : rows) store.upsert_dcc_installation(dcc::detect::row_from_detected(d, 5), 5, false);
    (void)store.list_dcc_installations();
    base.push_back(ms(Clock::now() - t0));
    ratios.push_back(totals.back() / base.back());
    loads.push_back(pmf::bench::load_now());
  }
  for (int i = 0; i < kCalls; ++i) {
    auto a = Clock::now();
    auto found = dcc::detect::scan_dcc_installations(host);
    auto b = Clock::now();
    const auto now = tick();
    for (const auto& d : found)
      ctx->dcc_store.upsert_dcc_installation(dcc::detect::row_from_detected(d, now), now, false);
    auto c = Clock::now();
    ctx->dcc_store.mark_unseen(now);
    auto d = Clock::now();
    dcc::install::apply_deferred_installs(host, ctx->dcc_store);
    auto e = Clock::now();
    dcc::detect::write_installation_views(
        dcc::detect::detect_dcc_plugins(ctx->api.get(), ctx->dcc_store, host, ctx->dcc_store.list_dcc_installations()));
    auto f = Clock::now();
    scan.push_back(ms(b - a));
    upserts.push_back(ms(c - b));
    unseen.push_back(ms(d - c));
    deferred.push_back(ms(e - d));
    views.push_back(ms(f - e));
  }

  // (c) the cached list.
  std::vector<double> cached;
  for (int i = 0; i < kCalls; ++i) {
    t0 = Clock::now();
    dcc::detect::dcc_detect_cached(*ctx, host);
    cached.push_back(ms(Clock::now() - t0));
  }

  const auto tot = stats(totals), bl = stats(base);
  std::printf("dcc_detect over 40 installations (20 with a plug-in folder), %d calls\n", kCalls);
  std::printf("  (a) registry cached: median %.1f ms, p95 %.1f ms (bound: median <= 300 ms)\n", tot.median, tot.p95);
  std::printf("      steps (median): scan %.1f, upserts %.1f, mark_unseen %.1f, deferred pass %.1f, views %.1f ms\n",
              stats(scan).median, stats(upserts).median, stats(unseen).median, stats(deferred).median,
              stats(views).median);
  std::printf("      baseline (40 upserts + listing, fresh file): median %.1f ms; ratio %.2f (target <= 2.5)\n",
              bl.median, tot.median / bl.median);
  std::printf("  (b) first call of the process (five registry lookups over TLS): %.1f ms\n", first_ms);
  std::printf("  (c) dcc_detect_cached: median %.1f ms\n", stats(cached).median);
  pmf::bench::GoalTable goals;
  const std::string row = "40 installations, " + std::to_string(kCalls) + " calls";
  goals.add(row, "(a) dcc_detect ms, registry cached", pmf::bench::round_figures(totals, loads), 300);
  goals.add(row, "(a) dcc_detect / baseline upserts", pmf::bench::round_figures(ratios, loads), 2.5);
  goals.add_value(row, "(b) first call ms (information)", first_ms, 0, true, pmf::bench::GoalTable::Kind::information);
  goals.add(row, "(c) dcc_detect_cached ms", pmf::bench::round_figures(cached, loads), 0,
            pmf::bench::GoalTable::Kind::information);
  goals.print("the detection benchmark");
  return tot.median <= 300.0 ? 0 : 1;
}
