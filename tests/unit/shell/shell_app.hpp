#pragma once
// The whole application (setup sequence included) on a headless desktop,
// with its per-user folders in a fresh PMF_DATA_HOME of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/run.hpp"
#include "app/setup.hpp"
#include "command/ipc_protocol.hpp"
#include "context/app_context.hpp"
#include "dcc/install/auto_manage.hpp"
#include "headless_desktop.hpp"
#include "lifecycle/lifecycle_state.hpp"
#include "realtime/session.hpp"
#include "state/app_settings.hpp"
#include "util/json.hpp"

namespace pmf::test {

// A fresh PMF_DATA_HOME for one test (the process runs one test at a time),
// and the plug-in bridge on any free port, so parallel runs never share one.
class DataHome {
 public:
  DataHome() {
    static std::atomic<int> n{0};
    root_ =
        std::filesystem::temp_directory_path() / ("pmf-shell-" + std::to_string(getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    setenv("PMF_DATA_HOME", root_.c_str(), 1);
    setenv("PMF_BRIDGE_PORTS", "0", 1);
  }
  ~DataHome() {
    unsetenv("PMF_BRIDGE_PORTS");
    unsetenv("PMF_DATA_HOME");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path db() const { return root_ / "data" / "PloverManticDesktop" / "resume.sqlite3"; }
  // Writes settings before the application starts.
  void put(std::string_view key, std::string_view value) const {
    std::filesystem::create_directories(db().parent_path());
    state::open_settings_store(db().string()).set_app_setting(key, value);
  }

 private:
  std::filesystem::path root_;
};

struct ShellAnswer {
  bool ok = false;
  util::OrderedJson value;  // in the order the command wrote it
};

class ShellApp {
 public:
  // Long enough for a loaded machine; a wait that runs out fails the test.
  static constexpr std::chrono::seconds kAnswerLimit{60};
  static constexpr std::chrono::seconds kTeardownLimit{60};

  explicit ShellApp(std::vector<std::string> args = {"pmf-desktop"})
      : app(desktop, pmf::platform::system_clock(), std::move(args)) {}
  // What still borrows the application ends first: the realtime client (and
  // with it the listeners of its hub), plug-in management runs up to their
  // tray refresh, then the application's own tasks (command bodies, tray
  // refreshes). One that does not end in time fails the test; the
  // application's end then waits for it rather than pull its state away.
  ~ShellApp() {
    if (auto client = app.state().get<realtime::RealtimeClient>("RealtimeClient")) client->stop_and_wait();
    auto deadline = std::chrono::steady_clock::now() + kTeardownLimit;
    while (!plugin_runs_idle() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(plugin_runs_idle()) << "a plug-in management run did not end";
    EXPECT_TRUE(app.end_tasks(kTeardownLimit)) << "a task of the application did not end";
  }

  void start() { desktop.start(app::application_handlers(app)); }

  // No plug-in management run is asked for or under way.
  bool plugin_runs_idle() {
    auto manage = app.state().get<dcc::install::AutoManageApp>("AutoManageApp");
    return !manage || dcc::install::auto_manage_idle(*manage);
  }

  std::optional<ShellAnswer> call(const std::string& cmd, util::Json args = util::Json::object()) {
    std::int64_t id = ++next_id_;
    util::Json msg = {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
    desktop.post_page_message(platform::PageMessage{"main", true, msg.dump()});
    std::optional<ShellAnswer> found;
    desktop.wait_until(
        [&] {
          for (const auto& d : desktop.page_messages()) {
            auto j = util::OrderedJson::parse(d.text);
            if (j["kind"] == "answer" && j["id"] == id) {
              found = ShellAnswer{j["ok"].get<bool>(), j["value"]};
              return true;
            }
          }
          return false;
        },
        kAnswerLimit);
    // The body may still run: the application's end waits for it.
    EXPECT_TRUE(found) << cmd << " was not answered within " << kAnswerLimit.count() << " s";
    try {
      desktop.drain();
    } catch (const std::exception&) {
      // The call ended the loop (a confirmed quit).
    }
    return found;
  }

  // Payloads of the page events of that name, in delivery order (main window).
  std::vector<util::OrderedJson> events(std::string_view name) const {
    std::vector<util::OrderedJson> out;
    for (const auto& d : desktop.page_messages()) {
      if (d.label != "main") continue;
      auto j = util::OrderedJson::parse(d.text);
      if (j["kind"] == "event" && j["event"] == name) out.push_back(j["payload"]);
    }
    return out;
  }

  std::shared_ptr<context::AppContext> ctx() { return app.state().get<context::AppContext>("AppContext"); }
  std::shared_ptr<lifecycle::LifecycleState> lifecycle() {
    return app.state().get<lifecycle::LifecycleState>(lifecycle::kLifecycleStateName);
  }
  bool main_visible() const {
    auto w = desktop.window("main");
    return w && w->visible;
  }

  shell::HeadlessDesktop desktop;
  app::App app;

 private:
  std::int64_t next_id_ = 0;
};

}  // namespace pmf::test
