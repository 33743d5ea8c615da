// A folder dragged from another X client onto the application's window is
// uploaded by the page into the cloud folder it shows, also one whose
// selection is larger than one message of the page's IPC. The application runs
// on the GTK shell in this process, signed in against the farm emulator's demo
// account through its own sign-in screen; pmf-test-drag-source moves the real
// pointer with XTest, so the drop is a real XDND exchange. Run under xvfb-run
// and dbus-run-session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "app/page_origin.hpp"
#include "app/run.hpp"
#include "command/ipc_protocol.hpp"
#include "config/app_config.hpp"
#include "config/embedded_assets.hpp"
#include "gtk_app_driver.hpp"
#include "gtk_desktop.hpp"
#include "gtk_page_support.hpp"
#include "lifecycle/quit.hpp"
#include "log/testing.hpp"
#include "platform/desktop.hpp"
#include "support/farm_emulator_process.hpp"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <gdk/gdkx.h>
#undef None
#undef Bool

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path g_root;
std::unique_ptr<pmf::test::FarmEmulatorProcess> g_farm;

using Failure = pmf::test::PageFailure;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

using pmf::test::main_toplevel;
using pmf::test::on_main;
using pmf::test::page;
using pmf::test::wait_until;

using pmf::test::click_text;
using pmf::test::fill;
using pmf::test::js;
using pmf::test::wait_page;

std::string md5(const std::string& bytes) {
  gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = hex;
  g_free(hex);
  return out;
}

// Runs the drag source against the window; answers its exit status and output.
std::pair<int, std::string> drag(unsigned long xid, const std::vector<fs::path>& paths) {
  const fs::path out = g_root / "drag-source.txt";
  std::vector<std::string> args = {PMF_TEST_DRAG_SOURCE, std::to_string(xid)};
  for (const auto& p : paths) args.push_back(p.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw Failure("could not start the drag source");
  int status = 0;
  const bool ended = wait_until(30s, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return {-1, "the drag source did not end: " + slurp(out)};
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out)};
}

// Runs of the page's upload panel for one label.
std::string runs_of(const std::string& label) {
  return "[...document.querySelectorAll('.run[data-run-kind=upload]')]"
         ".filter((r) => r.querySelector('.transfer-label')?.textContent === " +
         js(label) + ")";
}

}  // namespace

TEST(GtkDrop, FoldersDraggedOntoTheWindowAreUploadedIntoTheCloudFolderShown) {
  // A local folder with a nested one; bytes of every value, so nothing passes as text by luck.
  std::map<std::string, std::string> files = {
      {"a.txt", "frame one\n"},
      {"b.bin", {}},
      {"sub/c.exr", std::string(3000, 'c') + "\r\n end"},
  };
  for (int i = 0; i < 70000; ++i) files["b.bin"] += static_cast<char>((i * 131) & 0xff);
  struct DropCase {
    const char* what;
    const char* screen;  // the nav link shown when the drop comes
    const char* open;    // a cloud folder opened there first, or ""
    const char* folder;  // the local folder dragged
    const char* prefix;  // where its files must land
  };
  const DropCase cases[] = {
      {"on the cloud-space screen", "Spaces", "scenes", "shots", "u1001/scenes/shots/"},
      // No drop handling in the page here: only the shell's event brings it to the cloud space.
      {"on another screen", "Transfers", "", "more", "u1001/more/"},
  };
  for (const auto& c : cases) {
    for (const auto& [rel, bytes] : files) {
      const fs::path p = g_root / "local" / c.folder / rel;
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << bytes;
    }
  }
  g_farm->control_ok("POST", "/objects", {{"key", "u1001/scenes/"}, {"body", ""}});
  // A folder whose selection is larger than one message of the page's IPC:
  // long names, so that a few thousand empty files are enough.
  const std::string big_name = "sel-" + std::string(200, 'd');
  const fs::path big = g_root / "local" / big_name;
  fs::create_directories(big);
  auto big_file = [](int i) { return std::string(190, 'f') + "-" + std::to_string(100000 + i) + ".bin"; };
  const int big_files =
      static_cast<int>(pmf::command::ipc::kMaxMessageBytes / (big / big_file(0)).string().size()) + 500;
  for (int i = 0; i < big_files; ++i) std::ofstream(big / big_file(i));

  std::mutex log_mu;
  std::vector<std::string> shell_events;
  std::atomic<int> page_messages = 0;
  pmf::log::testing::set_capture([&](const pmf::log::testing::CapturedEvent& e) {
    if (e.target != "pmf_desktop::shell::gtk") return;
    if (e.message == "page message") ++page_messages;
    std::lock_guard lk(log_mu);
    shell_events.push_back(e.message);
  });

  const int exit_code = pmf::test::run_application_driven(
      [&](pmf::platform::Desktop& d, pmf::app::App& application) {
        try {
          if (!wait_until(60s, [&] { return page_messages.load() > 0; }))
            throw Failure("the page never called a command");
          // Not kept: the session bus has a keyring that would only ask for a new password.
          pmf::test::sign_in_as_demo(d, *g_farm, false);
          const unsigned long xid = on_main(d, [] {
            GtkWidget* top = main_toplevel();
            return top && gtk_widget_get_window(top) ? gdk_x11_window_get_xid(gtk_widget_get_window(top)) : 0ul;
          });
          if (!xid) throw Failure("the main window has no X window");

          for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            wait_page(d, click_text("a.nav-item", c.screen), 5s, "no link " + std::string(c.screen));
            if (*c.open) {
              wait_page(d, click_text(".entry-name", c.open), 15s,
                        "the cloud space does not list " + std::string(c.open));
              wait_page(d,
                        "[...document.querySelectorAll('.crumbs .crumb')].at(-1)?.textContent === " + js(c.open) +
                            " && !!document.querySelector('.spaces-body .empty')",
                        15s, "the cloud folder did not open");
            }
            const auto [code, out] = drag(xid, {g_root / "local" / c.folder});
            if (code != 0 || out.rfind("dropped", 0) != 0)
              throw Failure(std::string(c.what) + ": the drag source: " + out);

            const std::string run = runs_of(c.folder);
            wait_page(
                d,
                run + ".some((r) => /^(Finished|Failed)/.test(r.querySelector('[data-testid=run-state]').textContent))",
                30s, std::string(c.what) + ": no upload ran to its end after the drop");
            // One drop, one upload: the web view did not take it as well.
            EXPECT_EQ(page(d, run + ".length"), "1");
            EXPECT_EQ(page(d, run + "[0].querySelector('[data-testid=run-state]').textContent"), "Finished");
            EXPECT_NE(page(d, run + "[0].querySelector('[data-testid=run-files]').textContent").find("3 of 3"),
                      std::string::npos);
            // Still the application, on the cloud space, now listing the dropped folder.
            EXPECT_EQ(page(d, "location.origin + location.pathname"), "pmf://localhost/spaces");
            wait_page(
                d, "[...document.querySelectorAll('.entry-name')].some((e) => e.textContent === " + js(c.folder) + ")",
                15s, std::string(c.what) + ": the cloud folder shown does not list the dropped one");

            // Every byte arrived, under the folder shown.
            const auto listed = g_farm->control_ok("GET", std::string("/objects?prefix=") + c.prefix);
            std::map<std::string, std::pair<std::uint64_t, std::string>> stored, expected;
            for (const auto& o : listed.at("objects")) {
              stored[o.at("key").get<std::string>()] = {o.at("size").get<std::uint64_t>(),
                                                        o.at("etag").get<std::string>()};
            }
            for (const auto& [rel, bytes] : files) expected[c.prefix + rel] = {bytes.size(), "\"" + md5(bytes) + "\""};
            EXPECT_EQ(stored, expected);
          }

          {
            SCOPED_TRACE("a selection over one message");
            const auto [code, out] = drag(xid, {big});
            if (code != 0 || out.rfind("dropped", 0) != 0) throw Failure("the large folder's drag source: " + out);
            wait_page(d,
                      runs_of(big_name) +
                          ".some((r) => /^(Finished|Failed)/.test(r.querySelector('[data-testid=run-state]')"
                          ".textContent))",
                      150s, "the large selection's upload did not run to its end");
            EXPECT_EQ(page(d, runs_of(big_name) + "[0].querySelector('[data-testid=run-state]').textContent"),
                      "Finished");
            const auto listed = g_farm->control_ok("GET", "/objects?prefix=u1001/" + big_name + "/");
            EXPECT_EQ(listed.at("objects").size(), static_cast<std::size_t>(big_files));
            // The run settles its rows and gives its lease back after its last message; a quit
            // before that asks about it.
            if (!wait_until(30s, [&] { return pmf::lifecycle::in_flight_total(application) == 0; }))
              throw Failure("the large selection's upload is still in flight");
          }

          // The transfer history has each, complete.
          wait_page(d, click_text("a.nav-item", "Transfers"), 5s, "no Transfers link");
          for (const auto& c : cases) {
            wait_page(d,
                      "[...document.querySelectorAll('li.transfer')].some((r) =>"
                      "  r.querySelector('.transfer-label')?.textContent === " +
                          js(c.folder) +
                          " && !!r.querySelector('.state-complete') && r.textContent.includes('3 of 3 files'))",
                      15s, std::string(c.what) + ": no complete transfer row for the dropped folder");
          }
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
        std::lock_guard lk(log_mu);
        for (const auto& m : shell_events) EXPECT_NE(m, "navigation refused") << "the web view tried to leave the page";
        EXPECT_EQ(std::count(shell_events.begin(), shell_events.end(), std::string("page loaded")), 1)
            << "the page was loaded again";
      },
      std::chrono::seconds(240));
  pmf::log::testing::set_capture({});
  EXPECT_EQ(exit_code, 0);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string root;
  if (!pmf::test::prepare_window_test("gtk-drop", root, g_farm)) return 1;
  g_root = root;
  pmf::test::end_window_test(RUN_ALL_TESTS(), root, g_farm);
}
