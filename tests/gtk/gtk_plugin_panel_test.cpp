// The plug-in confirmation in the real window, as a user meets it: a Blender
// scene sent with its plug-in manifest becomes a job and asks nothing; one
// sent without it waits for the user, and the prompt opens by itself with
// the normal tier chosen; Confirm closes it, the row says it waits for the
// plug-in and the plug-in gets the answer; Review of the submitted row shows
// its details, not a confirmation. Run under xvfb-run and dbus-run-session,
// with Debian's Blender on PATH (skipped without it).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtk_app_driver.hpp"
#include "gtk_page_support.hpp"
#include "platform/known_folders.hpp"
#include "support/farm_emulator_process.hpp"
#include "util/json.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pmf::test::click_text;
using pmf::test::js;
using pmf::test::page;
using pmf::test::wait_page;
using Failure = pmf::test::PageFailure;

std::unique_ptr<pmf::test::FarmEmulatorProcess> g_farm;
fs::path g_root;
std::optional<fs::path> g_blender;

std::optional<fs::path> find_blender() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const fs::path p =
        fs::path(dirs.substr(start, end == std::string::npos ? std::string::npos : end - start)) / "blender";
    if (::access(p.c_str(), X_OK) == 0) return p;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a command line; answers its standard output, or throws when it fails.
std::string run(const std::vector<std::string>& argv, bool must_succeed = true) {
  std::string line;
  for (const auto& a : argv) line += quoted(a) + " ";
  std::FILE* f = ::popen(line.c_str(), "r");
  if (!f) throw Failure("could not run " + line);
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
  const int rc = ::pclose(f);
  if (must_succeed && rc != 0) throw Failure(line + "failed (" + std::to_string(rc) + "): " + out);
  return out;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A Blender scene made by Blender, with the scene information its plug-in writes beside it.
fs::path blend_scene(const std::string& name, const std::string& sid) {
  const fs::path out = g_root / "scenes" / name;
  fs::create_directories(out);
  run({g_blender->string(), "-b", "--factory-startup", "-noaudio", "--python-exit-code", "1", "--python",
       PMF_TEST_BLEND_SCENE_SCRIPT, "--", out.string()});
  write(out / "shot_scene_info.json",
        pmf::util::Json{{"submission_id", sid}, {"generated_at", "t1"}, {"software", "Blender 4.2"}}.dump());
  return out / "shot.blend";
}

// One call of the plug-in test client: the JSON body it printed after its status line.
pmf::util::Json plugin(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {PMF_TEST_BRIDGE_CLIENT, "--data", pmf::platform::product_data_folder()->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = run(argv, false);
  const auto nl = out.find('\n');
  const std::string body = nl == std::string::npos ? "" : out.substr(nl + 1);
  return body.find_first_not_of(" \n") == std::string::npos ? pmf::util::Json(nullptr) : pmf::util::Json::parse(body);
}

std::string row(const std::string& sid) {
  return "document.querySelector('li.plugin-submission[data-submission=\"" + sid + "\"]')";
}

}  // namespace

TEST(GtkPluginPanel, OnlyAWaitingSceneAsksAndTheAnswerClosesThePrompt) {
  if (!g_blender) GTEST_SKIP() << "no blender on PATH";
  const fs::path with_manifest = blend_scene("manifest", "sid-m");
  write(with_manifest.parent_path() / "shot_files.json",
        pmf::util::Json{{"submission_id", "sid-m"},
                        {"generated_at", "t1"},
                        {"project_files",
                         {{{"path_local", with_manifest.string()}, {"path_server", "manifest/shot.blend"}},
                          {{"path_local", (with_manifest.parent_path() / "tex" / "wall.png").string()},
                           {"path_server", "manifest/tex/wall.png"}}}}}
            .dump());
  const fs::path waiting = blend_scene("waiting", "sid-w");

  const int exit_code = pmf::test::run_application_driven(
      [&](pmf::platform::Desktop& d) {
        pmf::test::sign_in_as_demo(d, *g_farm, false);
        wait_page(d, click_text("a.nav-item", "Jobs"), 5s, "no Jobs link");

        // With its manifest: a job, and no prompt for it.
        const pmf::util::Json sent = plugin({"submit", with_manifest.string(), "--client", "blender"});
        EXPECT_EQ(sent.value("status", ""), "ok") << sent.dump();
        wait_page(d, "!!" + row("sid-m") + "?.querySelector('a.plugin-job')", 30s, "the manifest scene shows no job");
        page(d, "new Promise((r) => setTimeout(() => r(true), 500))");
        EXPECT_EQ(page(d, "document.querySelectorAll('.plugin-panel').length"), "0")
            << "a prompt opened for a scene that was already sent";

        // Without it: the scene waits, and the prompt opens by itself.
        const fs::path autopack = *pmf::platform::product_data_folder() / "autopack";
        write(autopack / "sid-w_scene_info.json",
              pmf::util::Json{{"software", "Blender 4.2"}, {"renderer", "CYCLES"}, {"startFrame", 1}, {"endFrame", 24}}
                  .dump());
        write(autopack / "sid-w_analyze.json",
              pmf::util::Json{{"findings", {{{"severity", "warning"}, {"detail", "wall.png is outside the project"}}}}}
                  .dump());
        const pmf::util::Json packaged = plugin({"submit", waiting.string(), "--client", "blender"});
        EXPECT_EQ(packaged.value("status", ""), "ok") << packaged.dump();
        wait_page(d, "!!document.querySelector('.plugin-panel[data-panel-for=\"sid-w\"][data-panel-mode=\"confirm\"]')",
                  15s, "no prompt for the waiting scene");
        EXPECT_EQ(page(d, "document.querySelector('.plugin-panel select')?.value ?? 'none'"), "20")
            << "the prompt does not start at the normal tier";
        wait_page(d, click_text(".plugin-panel button", "Confirm"), 5s, "no Confirm");
        wait_page(d, "document.querySelectorAll('.plugin-panel').length === 0", 5s, "Confirm left the prompt open");
        wait_page(d,
                  row("sid-w") +
                      "?.querySelector('.plugin-state')?.textContent === " + js("Confirmed — waiting for the plug-in"),
                  5s, "the row does not say it waits for the plug-in");
        const pmf::util::Json pending = plugin({"pending", "sid-w"});
        EXPECT_EQ(pending, (pmf::util::Json{{"action", "confirm"}, {"payload", {{"render_priority", 20}}}}))
            << pending.dump();

        // Review of the sent scene: its details, not a confirmation.
        wait_page(d,
                  "(() => { const b = [..." + row("sid-m") +
                      ".querySelectorAll('button')].find((e) => e.textContent.trim() === 'Review');"
                      " if (!b) return false; b.click(); return true; })()",
                  5s, "no Review on the sent scene");
        wait_page(d, "!!document.querySelector('.plugin-panel[data-panel-for=\"sid-m\"][data-panel-mode=\"details\"]')",
                  5s, "Review did not show the details");
        EXPECT_EQ(page(d, "document.querySelectorAll('.plugin-panel[data-panel-mode=\"confirm\"]').length"), "0");
        EXPECT_EQ(page(d, "document.querySelector('.plugin-panel').innerText.includes('Submission details')"), "true");
        wait_page(d, click_text(".plugin-panel button", "Close"), 5s, "no Close");
        wait_page(d, "document.querySelectorAll('.plugin-panel').length === 0", 5s, "Close left the details open");
      },
      std::chrono::seconds(240));
  EXPECT_EQ(exit_code, 0);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string root;
  g_blender = find_blender();
  if (!pmf::test::prepare_window_test("gtk-plugin-panel", root, g_farm)) return 1;
  g_root = root;
  // The bridge on a port of its own; Blender lists a scene's files.
  ::setenv("PMF_BRIDGE_PORTS", "0", 1);
  if (g_blender) ::setenv("PMF_BLENDER_PATH", g_blender->c_str(), 1);
  pmf::test::end_window_test(RUN_ALL_TESTS(), root, g_farm);
}
