// The application on the GTK shell, started hidden, with a StatusNotifier
// host of our own on the private session bus: the tray's exit item, picked
// over D-Bus while a download is in flight, asks the page; the page
// acknowledges (no native dialog follows) and the process goes on until the
// page's confirm button is pressed. Run under xvfb-run and dbus-run-session.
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
#include <memory>
#include <sstream>
#include <thread>

#include "app/app.hpp"
#include "app/page_origin.hpp"
#include "app/run.hpp"
#include "config/app_config.hpp"
#include "config/embedded_assets.hpp"
#include "context/app_context.hpp"
#include "gtk_desktop.hpp"
#include "gtk_page_support.hpp"
#include "lifecycle/lifecycle_state.hpp"
#include "lifecycle/tray.hpp"
#include "log/testing.hpp"
#include "platform/desktop.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::filesystem::path g_root;

pid_t spawn(std::vector<std::string> args, const std::filesystem::path& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs the host tool and hands back its standard output.
std::string host(const std::vector<std::string>& args) {
  static int n = 0;
  const auto out = g_root / ("host-" + std::to_string(++n) + ".txt");
  std::vector<std::string> argv = {PMF_TEST_TRAY_HOST};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = spawn(argv, out);
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("pmf-test-tray-host failed: " + args.front());
  }
  return slurp(out);
}

using pmf::test::on_main;
using pmf::test::wait_until;

bool message_dialog_shown() {
  bool shown = false;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) shown = true;
  }
  g_list_free(tops);
  return shown;
}

using pmf::test::run_in_page;

// The page's question as text; then a press of its confirm button (the
// loop may end before a result of that one comes back).
constexpr const char* kQuestionInPage =
    "(() => { const d = document.querySelector('[role=alertdialog]');"
    "  return d ? d.textContent : 'no question in the page'; })()";
constexpr const char* kConfirmInPage =
    "[...document.querySelectorAll('[role=alertdialog] button')]"
    "  .find((b) => b.textContent === 'Quit anyway').click()";

}  // namespace

TEST(GtkApplication, TrayExitWithADownloadInFlightEndsOnlyAfterThePageConfirms) {
  // The watcher first: without one the indicator falls back to an XEmbed icon.
  const auto watch_log = g_root / "watcher.txt";
  const pid_t watcher = spawn({PMF_TEST_TRAY_HOST, "watch"}, watch_log);
  ASSERT_GT(watcher, 0);
  ASSERT_TRUE(wait_until(10s, [&] { return slurp(watch_log).rfind("ready", 0) == 0; }));

  std::atomic<int> page_messages = 0;
  pmf::log::testing::set_capture([&](const pmf::log::testing::CapturedEvent& e) {
    if (e.target == "pmf_desktop::shell::gtk" && e.message == "page message") ++page_messages;
  });

  const std::vector<std::string> args = {"pmf-desktop", "--hidden"};
  auto generated = pmf::config::generate_app_config(pmf::config::embedded_asset_table());
  auto desktop = pmf::shell::gtk::make_gtk_desktop(pmf::app::desktop_options(generated, args));
  auto& d = *desktop;
  auto* app = new pmf::app::App(d, pmf::platform::system_clock(), args);  // lives on: detached tasks borrow it
  auto handlers = pmf::app::application_handlers(*app);
  std::atomic<bool> ended = false;
  std::thread driver;
  auto setup = handlers.on_ready;
  handlers.on_ready = [&] {
    setup();
    driver = std::thread([&] {
      auto fail = [&](const std::string& why) {
        std::fprintf(stderr, "FAILED: %s\n", why.c_str());
        std::fflush(nullptr);
        std::_Exit(1);  // the exit is held while a download runs: nothing else would end the loop
      };
      try {
        auto ctx = app->state().get<pmf::context::AppContext>("AppContext");
        auto state = app->state().get<pmf::lifecycle::LifecycleState>(pmf::lifecycle::kLifecycleStateName);
        if (!ctx || !state) fail("the setup registered no context or lifecycle state");
        // The page answers only once it runs: it calls commands from its start.
        if (!wait_until(60s, [&] { return page_messages.load() > 0; })) fail("the page never called a command");
        std::this_thread::sleep_for(1s);
        // An account on the current page generation: the question goes to the page.
        ctx->settings_store.set_app_setting("ui_v2_last", "1");
        pmf::lifecycle::refresh_tray_menu(*app);
        if (!state->locale()) fail("no tray locale after the refresh");
        // A download in flight, as its run registers it.
        ctx->download_cancels.lock()->emplace("job-9", std::stop_source{});

        if (!wait_until(30s, [&] { return slurp(watch_log).find("\nitem ") != std::string::npos; }))
          fail("the tray did not register");
        std::istringstream reg(slurp(watch_log).substr(slurp(watch_log).find("\nitem ") + 1));
        std::string word, bus, path;
        reg >> word >> bus >> path;
        std::string menu_path;
        std::istringstream props(host({"item", bus, path}));
        for (std::string l; std::getline(props, l);)
          if (l.rfind("Menu=", 0) == 0) menu_path = l.substr(5);
        std::string exit_id;
        std::istringstream menu(host({"menu", bus, menu_path}));
        for (std::string l; std::getline(menu, l);)
          if (l.size() > 18 && l.compare(l.size() - 18, 18, "Exit Plover Mantic") == 0)
            exit_id = l.substr(0, l.find('\t'));
        if (exit_id.empty()) fail("no exit item in the menu");
        EXPECT_FALSE(d.is_window_visible("main")) << "a hidden start shows the window";

        host({"click", bus, menu_path, exit_id});
        // Past the 1.5 s in which the page must acknowledge.
        std::this_thread::sleep_for(3s);
        EXPECT_FALSE(ended.load()) << "the exit was not held for the question";
        EXPECT_GE(state->ask_seq.load(), 1u);
        EXPECT_EQ(state->acked_seq.load(), state->ask_seq.load()) << "the page did not acknowledge";
        EXPECT_FALSE(on_main(d, [] { return message_dialog_shown(); })) << "a native dialog was opened";
        EXPECT_TRUE(d.is_window_visible("main")) << "the window to ask in was not shown";
        // The page's own confirm button sends lifecycle_quit_confirm.
        std::promise<std::string> asked;
        d.run_on_main_thread([&] { run_in_page(kQuestionInPage, [&](std::string t) { asked.set_value(t); }); });
        auto question = asked.get_future();
        if (question.wait_for(20s) != std::future_status::ready) fail("the page did not run the script");
        const std::string text = question.get();
        EXPECT_NE(text.find("Downloads running: 1"), std::string::npos) << text;
        EXPECT_FALSE(ended.load());
        d.run_on_main_thread([] { run_in_page(kConfirmInPage, [](std::string) {}); });
      } catch (const std::exception& e) {
        fail(e.what());
      }
    });
  };
  std::thread watchdog([&] {
    for (int i = 0; i < 900 && !ended; ++i) std::this_thread::sleep_for(100ms);
    if (!ended) {
      std::fputs("the application did not end after the confirm\n", stderr);
      std::_Exit(1);
    }
  });
  const int code = d.run(std::move(handlers));
  ended = true;
  driver.join();
  watchdog.join();
  pmf::log::testing::set_capture({});
  EXPECT_EQ(code, 0);
  ::kill(watcher, SIGTERM);
  ::waitpid(watcher, nullptr, 0);
}

// The application in a child of this test: it starts hidden with a download
// in flight and tells the parent once its page calls commands; the parent
// ends it with SIGTERM, as a desktop log-out does.
TEST(GtkApplication, SigtermChildRunsUntilItsSessionEnds) {
  const char* ready_file = std::getenv("PMF_GTK_SIGTERM_CHILD");
  if (!ready_file) GTEST_SKIP() << "runs as the SIGTERM test's child";
  std::atomic<int> page_messages = 0;
  pmf::log::testing::set_capture([&](const pmf::log::testing::CapturedEvent& e) {
    if (e.target == "pmf_desktop::shell::gtk" && e.message == "page message") ++page_messages;
  });
  const std::vector<std::string> args = {"pmf-desktop", "--hidden"};
  auto generated = pmf::config::generate_app_config(pmf::config::embedded_asset_table());
  auto desktop = pmf::shell::gtk::make_gtk_desktop(pmf::app::desktop_options(generated, args));
  auto& d = *desktop;
  auto* app = new pmf::app::App(d, pmf::platform::system_clock(), args);  // lives on: detached tasks borrow it
  auto handlers = pmf::app::application_handlers(*app);
  std::thread driver;
  auto setup = handlers.on_ready;
  handlers.on_ready = [&] {
    setup();
    driver = std::thread([&] {
      if (!wait_until(60s, [&] { return page_messages.load() > 0; })) std::_Exit(2);
      // A download in flight: a quit the user asked for would wait for the question.
      app->state()
          .get<pmf::context::AppContext>("AppContext")
          ->download_cancels.lock()
          ->emplace("job-9", std::stop_source{});
      std::ofstream(ready_file) << "ready";
    });
  };
  const int code = d.run(std::move(handlers));
  driver.join();
  pmf::log::testing::set_capture({});
  std::filesystem::remove_all(g_root);
  std::fflush(nullptr);
  std::_Exit(code);
}

// A desktop log-out sends SIGTERM: the application ends by its quit steps,
// without the question a download in flight would ask, within a few seconds
// and with 0.
TEST(GtkApplication, SigtermEndsItByItsQuitStepsWithoutAQuestion) {
  if (std::getenv("PMF_GTK_SIGTERM_CHILD")) GTEST_SKIP() << "the child runs the application only";
  const auto ready = g_root / "sigterm-ready";
  const std::string env = "PMF_GTK_SIGTERM_CHILD=" + ready.string();
  std::vector<char*> envp;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(env);
  for (auto& v : env_text) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=GtkApplication.SigtermChild*";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  const bool started = wait_until(90s, [&] { return std::filesystem::exists(ready); });
  if (!started) ::kill(child, SIGKILL);
  ASSERT_TRUE(started) << "the child's page never called a command";
  const auto sent = std::chrono::steady_clock::now();
  ::kill(child, SIGTERM);
  int status = 0;
  const bool ended = wait_until(10s, [&] { return ::waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  RecordProperty("ended_ms", static_cast<int>(ms.count()));
  ASSERT_TRUE(ended) << "the application did not end within 10 s of SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

int main(int argc, char** argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pmf-gtk-app-XXXXXX").string();
  g_root = ::mkdtemp(tmpl.data());
  ::setenv("PMF_DATA_HOME", g_root.c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("PMF_LOG", "info", 1);
  ::testing::InitGoogleTest(&argc, argv);
  if (!pmf::shell::gtk::display_available()) {
    std::fputs("test_gtk_app: no display (run it under xvfb-run)\n", stderr);
    return 1;
  }
  const int rc = RUN_ALL_TESTS();
  std::filesystem::remove_all(g_root);
  std::fflush(nullptr);
  // Detached tasks of the application still run: end without static teardown, as the app does.
  std::_Exit(rc);
}
