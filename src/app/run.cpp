/*
 * Starts the application and runs it until the desktop's event loop ends. The configuration is
 * generated first, because the desktop is made from it; then the App is created on that desktop
 * and the loop runs with handlers that pass its events to setup, message dispatch and the
 * lifecycle functions. Desktop and App are deliberately not freed, so the references held by
 * handlers and background tasks stay valid after the loop returns.
 */
#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/dispatch.hpp"
#include "app/page_origin.hpp"
#include "app/setup.hpp"
#include "command/page_events.hpp"
#include "config/app_config.hpp"
#include "config/embedded_assets.hpp"
#include "lifecycle/quit.hpp"
#include "lifecycle/tray.hpp"
#include "lifecycle/window.hpp"
#include "platform/desktop.hpp"
#include "util/sync/ordered_hand_off.hpp"

namespace pmf::app {
namespace {

constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

// The configuration is built on its own thread with a large stack; the
// main thread waits for it.
config::GeneratedContext build_config_on_thread() {
  // Shared with the thread through a plain pointer into this stack frame. This is sound only
  // because the function joins the thread before it reads the job or returns.
  struct Job {
    config::AssetTable table;
    std::optional<config::GeneratedContext> result;
    bool failed = false;
  } job{config::embedded_asset_table(), std::nullopt, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), "pmf-config");
        // An exception that left the thread function would terminate the process, so a failure is
        // recorded in the job and reported by the waiting thread.
        try {
          j->result = config::generate_app_config(j->table);
        } catch (...) {
          j->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno, so rc itself is what gets
  // turned into text. No thread exists in this case and there is nothing to join.
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  // Joining also makes the thread's writes to the job visible here, so the fields need no lock.
  pthread_join(thread, nullptr);
  if (job.failed || !job.result) {
    std::fputs("pmf-desktop: creating the generated configuration panicked\n", stderr);
    std::exit(101);
  }
  return std::move(*job.result);
}

}  // namespace

int run(int argc, char** argv, const DesktopFactory& make_desktop, std::shared_ptr<const platform::Clock> clock) {
  std::vector<std::string> args(argv, argv + argc);
  config::GeneratedContext context = build_config_on_thread();
  std::unique_ptr<platform::Desktop> desktop;
  try {
    // Calling an empty std::function would throw, so a missing factory skips the call and ends at
    // the null check below, like a factory that finds no display.
    if (make_desktop) desktop = make_desktop(desktop_options(context, args));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while building pmf-desktop: %s\n", e.what());
    return 101;
  }
  if (!desktop) {
    std::fputs("error while building pmf-desktop: no display (without one, use pmf-harness serve)\n", stderr);
    return 101;
  }
  // Lives until the process ends, like the application: background tasks borrow it.
  return run_on_desktop(*desktop.release(), argc, argv, std::move(clock));
}

// The handlers capture the App by reference and may be called for as long as the loop runs, so the
// App must outlive them.
platform::DesktopHandlers application_handlers(App& app) {
  platform::DesktopHandlers h;
  h.on_ready = [&app] { app_setup(app); };
  // Order kept: the messages after a heavy one wait for it on its task.
  auto line = std::make_shared<util::sync::OrderedHandOff<platform::PageMessage>>(
      [&app](platform::PageMessage& m) { handle_page_message(app, m); }, page_message_is_heavy,
      [&app](std::function<void()> fn) { app.spawn([fn = std::move(fn)](std::stop_token) { fn(); }); });
  // The handler shares ownership of the hand-off, since a std::function can be copied and its
  // copies must feed the same queue to keep messages in order.
  h.on_page_message = [line](const platform::PageMessage& m) { line->take(m); };
  h.on_window_event = [&app](platform::WindowEvent& e) { lifecycle::on_window_event(app, e); };
  h.on_exit_requested = [&app](platform::ExitRequest& r) { lifecycle::on_exit_requested(app, r); };
  h.on_second_instance = [&app](std::vector<std::string> args, std::string cwd) {
    lifecycle::on_second_instance(app, args, cwd);
  };
  h.on_tray_event = [&app](const platform::TrayEvent& e) { lifecycle::on_tray_icon_click(app, e); };
  h.on_menu_event = [&app](const std::string& id) { lifecycle::on_tray_menu_event(app, id); };
  // The first argument is ignored; only the dropped paths go into the event's payload.
  h.on_files_dropped = [&app](const std::string&, const std::vector<std::string>& paths) {
    command::emit_page_event(app, command::events::kDragDrop, util::Json{{"paths", paths}});
  };
  h.on_end_signal = [&app] { lifecycle::quit_without_asking(app); };
  return h;
}

// Returns when the desktop's loop ends and passes on its exit code. The arguments are copied into
// strings owned by the App, so it does not depend on argv.
int run_on_desktop(platform::Desktop& desktop, int argc, char** argv, std::shared_ptr<const platform::Clock> clock) {
  // Lives until the process ends: background tasks borrow it.
  auto* app = new App(desktop, std::move(clock), std::vector<std::string>(argv, argv + argc));
  return desktop.run(application_handlers(*app));
}

}  // namespace pmf::app
