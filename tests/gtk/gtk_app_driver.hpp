// The whole application on the GTK shell in the test's own process, driven
// from a thread of the test the way a user would drive the window, against a
// farm emulator on loopback.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/page_origin.hpp"
#include "app/run.hpp"
#include "config/app_config.hpp"
#include "config/embedded_assets.hpp"
#include "gtk_desktop.hpp"
#include "gtk_page_support.hpp"
#include "platform/desktop.hpp"
#include "support/farm_emulator_process.hpp"

namespace pmf::test {

// Builds and runs the application; once its setup has returned (started, or
// asking the user why it cannot start), `drive` runs on a thread of its own,
// and the application is asked to exit when it returns. A failure thrown by
// `drive` is a test failure. The process ends when the application has not
// ended within `limit`. `setup_begins` runs just before the setup. Answers
// the exit code.
inline int run_application_driven(const std::function<void(platform::Desktop&, app::App&)>& drive,
                                  std::chrono::seconds limit, const std::function<void()>& setup_begins = {}) {
  const std::vector<std::string> args = {"pmf-desktop"};
  auto generated = config::generate_app_config(config::embedded_asset_table());
  // Both live on, as in the application: detached tasks (the ledger's events) borrow them.
  auto& d = *shell::gtk::make_gtk_desktop(app::desktop_options(generated, args)).release();
  auto* application = new app::App(d, platform::system_clock(), args);
  auto handlers = app::application_handlers(*application);
  std::atomic<bool> ended = false;
  std::thread driver;
  auto setup = handlers.on_ready;
  handlers.on_ready = [&] {
    if (setup_begins) setup_begins();
    setup();
    driver = std::thread([&] {
      try {
        drive(d, *application);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      d.request_exit(0);
    });
  };
  std::thread watchdog([&] {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ended && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!ended) {
      std::fputs("the application did not end\n", stderr);
      std::fflush(nullptr);
      std::_Exit(1);
    }
  });
  const int code = d.run(std::move(handlers));
  ended = true;
  EXPECT_TRUE(driver.joinable()) << "the application ended before it was ready";
  if (driver.joinable()) driver.join();
  watchdog.join();
  return code;
}

// The same for a drive that needs the desktop only.
inline int run_application_driven(const std::function<void(platform::Desktop&)>& drive, std::chrono::seconds limit) {
  return run_application_driven([&](platform::Desktop& d, app::App&) { drive(d); }, limit);
}

// Signs the farm's demo account in through the page's sign-in screen, with
// "Keep me signed in" as `remember` says, and waits for the signed-in frame.
inline void sign_in_as_demo(platform::Desktop& d, const FarmEmulatorProcess& farm, bool remember) {
  using namespace std::chrono_literals;
  wait_page(d, "!!document.querySelector('form.signin-card')", 60s, "no sign-in screen");
  if (page(d, fill("input[name=username]", farm.ready_line().at("demo_username"))) != "true" ||
      page(d, fill("input[name=password]", farm.ready_line().at("demo_password"))) != "true")
    throw PageFailure("the sign-in form has no user name or password field");
  page(d, std::string("(() => { const r = document.querySelector('input[name=remember]');"
                      "  if (r.checked !== ") +
              (remember ? "true" : "false") +
              ") r.click();"
              "  document.querySelector('form.signin-card button[type=submit]').click(); return true; })()");
  wait_page(d, "!!document.querySelector('[data-testid=nav-account]')", 20s, "the sign-in did not finish");
}

// The environment of a window test: a data folder of its own, a display, and
// the farm emulator with its demo account as the application's farm. Answers
// false (and says why) when there is no display.
inline bool prepare_window_test(const std::string& name, std::string& root,
                                std::unique_ptr<FarmEmulatorProcess>& farm) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("pmf-" + name + "-XXXXXX")).string();
  root = ::mkdtemp(tmpl.data());
  ::setenv("PMF_DATA_HOME", root.c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("PMF_LOG", "info", 1);
  if (!shell::gtk::display_available()) {
    std::fprintf(stderr, "%s: no display (run it under xvfb-run)\n", name.c_str());
    return false;
  }
  farm = std::make_unique<FarmEmulatorProcess>(FarmEmulatorProcess::Options{true, {}});
  ::setenv("PMF_API_HOST", farm->api_host().c_str(), 1);
  ::setenv("PMF_EXTRA_CA_FILE", farm->ca_file().c_str(), 1);
  ::setenv("PMF_S3_ENDPOINT", farm->s3_endpoint().c_str(), 1);
  return true;
}

// Stops the farm, removes the data folder and ends the process with `rc`,
// without static teardown: detached tasks of the application still run.
[[noreturn]] inline void end_window_test(int rc, const std::string& root, std::unique_ptr<FarmEmulatorProcess>& farm) {
  farm.reset();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  std::fflush(nullptr);
  std::_Exit(rc);
}

}  // namespace pmf::test
