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

#include "bench_rows.hpp"
#include "submission/enumerate.hpp"
#include "submission/plan.hpp"
#include "support/run_folder.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// One buffer serves each call of four(), so a returned pointer shows only the newest number. The
// caller copies the text into a std::string before it asks for the next.
char pad[8];
// Pads with zeros to four digits, so frame 7 becomes 0007, the width that the frame patterns in
// the references stand for.
const char* four(int n) {
  std::snprintf(pad, sizeof pad, "%04d", n);
  return pad;
}

}  // namespace

int main() {
  const fs::path root = pmf::test::temp_folder("pmf-plugin-plan");
  std::vector<std::string> refs;
  for (int f = 0; f < 10; ++f) {
    const fs::path dir = root / ("tex" + std::to_string(f));
    fs::create_directories(dir);
    for (int i = 0; i < 1700; ++i) {
      const std::string name = "plain_" + std::to_string(f) + "_" + std::to_string(i) + ".png";
      // True for i = 0, 20, 40 and so on, 85 files per folder. The disk then holds Plain_0_20.png
      // while the reference says plain_0_20.png, so on a case-sensitive file system the plan must
      // match names regardless of case to report nothing missing.
      const bool other_case = i % 20 == 0;  // 5 %
      touch(dir / (other_case ? "P" + name.substr(1) : name));
      refs.push_back((dir / name).string());
    }
  }
  const fs::path udim = root / "udim";
  fs::create_directories(udim);
  for (int i = 0; i < 2000; ++i) {
    // Ten files per set, 1001 to 1010, stand behind a single reference with the <UDIM> token, so 2
    // 000 references cover 20 000 files.
    for (int t = 1001; t <= 1010; ++t) touch(udim / ("set" + std::to_string(i) + "." + std::to_string(t) + ".exr"));
    refs.push_back((udim / ("set" + std::to_string(i) + ".<UDIM>.exr")).string());
  }
  const fs::path seq = root / "seq";
  fs::create_directories(seq);
  // The sequences take the three spellings in turn by i % 3, so each pattern style is planned in
  // every round.
  const char* forms[] = {"####", "%04d", "$F4"};
  for (int i = 0; i < 1000; ++i) {
    for (int fr = 1; fr <= 24; ++fr) touch(seq / ("shot" + std::to_string(i) + "." + four(fr) + ".jpg"));
    refs.push_back((seq / ("shot" + std::to_string(i) + "." + forms[i % 3] + ".jpg")).string());
  }
  const std::string scene = (root / "scene.ma").string();
  {
    // The enclosing block closes the stream, which flushes the scene to disk before the planner
    // reads it.
    std::ofstream out(scene);
    out << "//Maya ASCII 2024 scene\n";
    for (const auto& r : refs) out << "\tsetAttr \".fileTextureName\" -type \"string\" \"" << r << "\";\n";
  }

  // (b): the stand-in prints the references as JSON lines.
  const char* bin = std::getenv("PMF_TEST_BINARY_DIR");
  const fs::path fake = fs::path(bin ? bin : PMF_BENCH_BINARY_DIR) / "testing/fake_interpreters/fake-interpreter";
  const fs::path mayapy = root / "bin" / "mayapy";
  fs::create_directories(mayapy.parent_path());
  fs::create_symlink(fake, mayapy);
  const std::string mb = (root / "scene.mb").string();
  // The binary scene holds a single x; the references for (b) lie in the .fake.json file written
  // beside it.
  touch(mb);
  {
    pmf::util::Json lines = pmf::util::Json::array();
    // Each reference is dumped to text first, so "lines" is an array of strings that each hold one
    // JSON object.
    for (const auto& r : refs) lines.push_back(pmf::util::Json{{"path", r}, {"type", "bitmap"}}.dump());
    std::ofstream(mb + ".fake.json") << pmf::util::Json{{"lines", lines}}.dump();
  }
  auto ascii = pmf::submission::make_maya_ascii_enumerator();
  auto interp = pmf::submission::make_script_enumerator(pmf::submission::ScriptKind::maya, mayapy.string());

  // Interleaved rounds of the baseline, (a) and (b).
  int found = 0;
  bool none_missing = true;
  std::size_t planned_a = 0, planned_b = 0;
  auto res = pmf::bench::repeat_rounds("plan", pmf::bench::bench_rounds(), [&] {
    auto t0 = Clock::now();
    // The count also takes in scene.ma, scene.mb and the .fake.json file; the mayapy symlink is
    // not a regular file, so -type f skips it.
    FILE* p = ::popen(("find " + root.string() + " -type f | wc -l").c_str(), "r");
    char line[64] = {0};
    if (p && std::fgets(line, sizeof line, p)) found = std::atoi(line);
    // pclose waits for the pipeline to end, so the baseline time includes starting and finishing
    // its processes.
    if (p) ::pclose(p);
    const double find_s = secs(t0, Clock::now());
    t0 = Clock::now();
    auto plan_a = pmf::submission::check_package_paths("u7/", scene, *ascii);
    const double a_s = secs(t0, Clock::now());
    t0 = Clock::now();
    auto plan_b = pmf::submission::check_package_paths("u7/", mb, *interp);
    const double b_s = secs(t0, Clock::now());
    // Once a round misses a file this stays false, whereas the planned counts below keep the last
    // round's values.
    none_missing = none_missing && plan_a.missing.empty() && plan_b.missing.empty();
    planned_a = plan_a.entries.size();
    planned_b = plan_b.entries.size();
    return std::map<std::string, double>{{"find s", find_s}, {"(a) s", a_s}, {"(b) s", b_s}};
  });

  // On Linux ru_maxrss is in KiB, hence the division by 1024 for MiB. RUSAGE_SELF leaves out the
  // child processes.
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::cout << "plugin_plan (medians): find|wc -l " << res["find s"].median << " s (" << found << " files)\n"
            << "  (a) scan_maya_ascii + check_package_paths: " << res["(a) s"].median << " s, " << planned_a
            << " files planned\n"
            << "  (b) mayapy stand-in JSON lines + plan: " << res["(b) s"].median << " s, " << planned_b
            << " files planned\n"
            << "  peak RSS " << ru.ru_maxrss / 1024 << " MiB; missing files: " << (none_missing ? "none" : "SOME")
            << "\n";
  pmf::bench::GoalTable goals;
  const std::string row = "20 000 references, about 61 000 files";
  goals.add(row, "(a) text scan + plan, s", res["(a) s"], 2.0);
  goals.add(row, "(b) mayapy stand-in + plan, s", res["(b) s"], 3.0);
  goals.add(row, "find|wc -l, s (information)", res["find s"], 0, pmf::bench::GoalTable::Kind::information);
  goals.print("the submission planning");
  const bool ok = goals.all_met() && none_missing;
  // With an error_code a failed cleanup does not throw, so it cannot change the exit status.
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
