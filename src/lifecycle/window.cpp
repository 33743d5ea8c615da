/*
 * Decides what a close request on the main window leads to, and brings that window back when it is
 * wanted again. With a tray and the hide flag set, the close becomes a hide; otherwise a close
 * while transfers are in flight can be held back until the user has been asked. The flags behind
 * that choice live in LifecycleState, which the handler looks up for each event. A second launch
 * goes through recreate_main_window, which rebuilds a missing window from the configuration before
 * showing it.
 */
#include "lifecycle/window.hpp"

#include <cmath>
#include <exception>

#include "command/host.hpp"
#include "command/page_events.hpp"
#include "config/app_config.hpp"
#include "context/app_context.hpp"
#include "i18n/catalogue.hpp"
#include "lifecycle/lifecycle_state.hpp"
#include "lifecycle/quit.hpp"
#include "log/log.hpp"
#include "platform/desktop.hpp"
#include "util/best_effort.hpp"
#include "util/runtime.hpp"

namespace pmf::lifecycle {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::lifecycle";

// Sizes are rounded to whole numbers, halves away from zero, so 800.5 becomes 801. An unset
// minimum becomes 0.
platform::WindowConfig window_config_from(const config::WindowSettings& w) {
  platform::WindowConfig c;
  c.label = w.label;
  c.title = w.title;
  c.url = w.url;
  c.width = static_cast<int>(std::lround(w.width));
  c.height = static_cast<int>(std::lround(w.height));
  c.min_width = w.min_width ? static_cast<int>(std::lround(*w.min_width)) : 0;
  c.min_height = w.min_height ? static_cast<int>(std::lround(*w.min_height)) : 0;
  c.resizable = w.resizable;
  c.decorations = w.decorations;
  c.visible = w.visible;
  c.center = w.center;
  return c;
}

}  // namespace

platform::WindowConfig main_window_config() { return window_config_from(config::main_window_settings()); }

// A failed query counts as no window: recreate_main_window then tries to build one, and
// hide_main_window does nothing.
std::optional<std::string> get_main_webview_window(command::Host& app) {
  try {
    if (app.desktop().has_window(kMainWindow)) return std::string(kMainWindow);
  } catch (const std::exception&) {
    // A desktop that cannot say has no main window for us.
  }
  return std::nullopt;
}

void recreate_main_window(command::Host& app) {
  auto& desktop = app.desktop();
  auto label = get_main_webview_window(app);
  if (!label) {
    // Only the first configured window is rebuilt; an empty list ends the call without a log line.
    auto windows = config::app_config().windows;
    if (windows.empty()) return;
    platform::WindowConfig cfg;
    try {
      cfg = window_config_from(windows.front());
    } catch (const std::exception& e) {
      log::error(kLogTarget, "could not build the main window from config", {log::display("error", e.what())});
      return;
    }
    try {
      desktop.create_window(cfg);
    } catch (const std::exception& e) {
      log::error(kLogTarget, "could not recreate the main window", {log::display("error", e.what())});
      return;
    }
    log::info(kLogTarget, "main window recreated after a real close (transfer kept the process alive)");
    // The steps below need a label on both paths; a rebuilt window goes by its configured one.
    label = cfg.label;
  }
  // Window upkeep: a failed step leaves the window as it is.
  util::best_effort([&] { desktop.show_window(*label); });
  // Each step is wrapped on its own, so a failure in one does not skip the next.
  util::best_effort([&] { desktop.unminimize_window(*label); });
  util::best_effort([&] { desktop.focus_window(*label); });
}

void hide_main_window(command::Host& app) {
  if (auto label = get_main_webview_window(app)) util::best_effort([&] { app.desktop().hide_window(*label); });
}

std::string first_close_notice_text(const std::optional<std::string>& locale) {
  if (locale) return i18n::catalogue_lookup("first_close", *locale);
  return "Plover Mantic keeps running in the tray so uploads and downloads continue. Right-click the tray icon to "
         "exit.";
}

void on_window_event(command::Host& app, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::close_requested || event.label != kMainWindow) return;
  auto state = app.state().get<LifecycleState>(kLifecycleStateName);
  if (!state) return;
  bool tray = state->has_tray();
  bool hides = state->close_hides_flag.load();
  // Read before the flag is set below: the first hide sees false and goes on to the notice, later
  // ones stop right after hiding.
  bool shown_before = state->first_close_shown.load();
  if (tray && hides) {
    event.prevent_close();
    util::best_effort([&] { app.desktop().hide_window(event.label); });
    log::info(kLogTarget, "window close → hidden to tray (process keeps running)");
    if (shown_before) return;
    // Set before the setting is stored, so a failed write cannot bring the notice back during this
    // run.
    state->first_close_shown.exchange(true);
    if (auto ctx = app.state().get<context::AppContext>("AppContext")) {
      // The context is captured by value because the task may run after this handler has returned.
      util::Runtime::shared().spawn([ctx] {
        try {
          ctx->settings_store.set_app_setting("first_close_toast_shown", "1");
        } catch (const std::exception&) {
          // Not stored: the toast shows once more at the next start, nothing worse.
        }
      });
    }
    const std::string notice = first_close_notice_text(state->locale());
    // The window that would show the page's toast is the one just hidden:
    // the notice goes to the desktop, where it is seen now.
    util::best_effort([&] { app.desktop().show_notification(platform::Notification{config::kProductName, notice}); });
    util::best_effort(
        [&] { command::emit_page_event(app, command::events::kLifecycleHiddenFirst, util::Json(notice)); });
    return;
  }
  // Without a locale the close goes ahead and no question is asked.
  if (!state->locale()) return;
  std::uint64_t n = in_flight_total(app);
  // Once quitting is set, holding the window back would only ask again about a quit already under
  // way.
  if (n == 0 || state->quitting.load()) return;
  event.prevent_close();
  log::info(kLogTarget, "window close with transfers in flight — window kept, asking in the webview",
            {log::num("in_flight", n)});
  // The question appears in the webview, so the close has to be prevented before this call.
  ask_quit(app, *state, n);
}

void on_second_instance(command::Host& app, const std::vector<std::string>&, const std::string&) {
  recreate_main_window(app);
}

}  // namespace pmf::lifecycle
