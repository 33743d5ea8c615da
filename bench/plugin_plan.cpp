// Planning a plug-in submission's package: a generated Maya ASCII scene with
// 20 000 texture references (17 000 plain files over 10 folders, 5 % in
// another letter case on disk, 2 000 UDIM sets of 10 tiles, 1 000 frame
// sequences of 24 frames; about 61 000 files). (a) the text scan and the
// planner; (b) the same references printed by the mayapy stand-in as JSON
// lines. Baseline: find over the same folders piped to wc -l.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "submission/enumerate.hpp"
#include "submission/plan.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

char pad[8];
const char* four(int n) {
  std::snprintf(pad, sizeof pad, "%04d", n);
  return pad;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/pmf-plugin-plan-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  std::vector<std::string> refs;
  for (int f = 0; f < 10; ++f) {
    const fs::path dir = root / ("tex" + std::to_string(f));
    fs::create_directories(dir);
    for (int i = 0; i < 1700; ++i) {
      const std::string name = "plain_" + std::to_string(f) + "_" + std::to_string(i) + ".png";
      const bool other_case = i % 20 == 0;  // 5 %
      touch(dir / (other_case ? "P" + name.substr(1) : name));
      refs.push_back((dir / name).string());
    }
  }
  const fs::path udim = root / "udim";
  fs::create_directories(udim);
  for (int i = 0; i < 2000; ++i) {
    for (int t = 1001; t <= 1010; ++t) touch(udim / ("set" + std::to_string(i) + "." + std::to_string(t) + ".exr"));
    refs.push_back((udim / ("set" + std::to_string(i) + ".<UDIM>.exr")).string());
  }
  const fs::path seq = root / "seq";
  fs::create_directories(seq);
  const char* forms[] = {"####", "%04d", "$F4"};
  for (int i = 0; i < 1000; ++i) {
    for (int fr = 1; fr <= 24; ++fr) touch(seq / ("shot" + std::to_string(i) + "." + four(fr) + ".jpg"));
    refs.push_back((seq / ("shot" + std::to_string(i) + "." + forms[i % 3] + ".jpg")).string());
  }
  const std::string scene = (root / "scene.ma").string();
  {
    std::ofstream out(scene);
    out << "//Maya ASCII 2024 scene\n";
    for (const auto& r : refs) out << "\tsetAttr \".fileTextureName\" -type \"string\" \"" << r << "\";\n";
  }

  auto t0 = Clock::now();
  FILE* p = ::popen(("find " + root.string() + " -type f | wc -l").c_str(), "r");
  char line[64] = {0};
  if (p && std::fgets(line, sizeof line, p)) {
  }
  if (p) ::pclose(p);
  auto t1 = Clock::now();
  const double find_s = secs(t0, t1);

  auto ascii = pmf::submission::make_maya_ascii_enumerator();
  t0 = Clock::now();
  auto plan_a = pmf::submission::check_package_paths("u7/", scene, *ascii);
  t1 = Clock::now();
  const double a_s = secs(t0, t1);

  // (b): the stand-in prints the references as JSON lines.
  const char* bin = std::getenv("PMF_TEST_BINARY_DIR");
  const fs::path fake = fs::path(bin ? bin : PMF_BENCH_BINARY_DIR) / "testing/fake_interpreters/fake-interpreter";
  const fs::path mayapy = root / "bin" / "mayapy";
  fs::create_directories(mayapy.parent_path());
  fs::create_symlink(fake, mayapy);
  const std::string mb = (root / "scene.mb").string();
  touch(mb);
  {
    pmf::util::Json lines = pmf::util::Json::array();
    for (const auto& r : refs) lines.push_back(pmf::util::Json{{"path", r}, {"type", "bitmap"}}.dump());
    std::ofstream(mb + ".fake.json") << pmf::util::Json{{"lines", lines}}.dump();
  }
  auto interp = pmf::submission::make_script_enumerator(pmf::submission::ScriptKind::maya, mayapy.string());
  t0 = Clock::now();
  auto plan_b = pmf::submission::check_package_paths("u7/", mb, *interp);
  t1 = Clock::now();
  const double b_s = secs(t0, t1);

  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::cout << "plugin_plan: find|wc -l " << find_s << " s (" << std::atoi(line) << " files)\n"
            << "  (a) scan_maya_ascii + check_package_paths: " << a_s << " s, " << plan_a.entries.size()
            << " files planned, " << plan_a.missing.size() << " missing, ratio to find " << a_s / find_s << "x\n"
            << "  (b) mayapy stand-in JSON lines + plan: " << b_s << " s, " << plan_b.entries.size()
            << " files planned, " << plan_b.missing.size() << " missing\n"
            << "  peak RSS " << ru.ru_maxrss / 1024 << " MiB\n";
  const bool ok = a_s <= 2.0 && b_s <= 3.0 && plan_a.missing.empty() && plan_b.missing.empty();
  std::cout << (ok ? "  within bounds ((a) <= 2 s, (b) <= 3 s)\n" : "  OUT OF BOUNDS ((a) <= 2 s, (b) <= 3 s)\n");
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
