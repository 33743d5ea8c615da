#include "app/run.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/dispatch.hpp"
#include "app/setup.hpp"
#include "lifecycle/quit.hpp"
#include "lifecycle/tray.hpp"
#include "lifecycle/window.hpp"
#include "platform/desktop.hpp"

namespace pmf::app {

int run(int, char**) {
  std::fputs("pmf-desktop: no desktop shell linked into this build\n", stderr);
  return 101;
}

platform::DesktopHandlers application_handlers(App& app) {
  platform::DesktopHandlers h;
  h.on_ready = [&app] { app_setup(app); };
  h.on_page_message = [&app](const platform::PageMessage& m) { handle_page_message(app, m); };
  h.on_window_event = [&app](platform::WindowEvent& e) { lifecycle::on_window_event(app, e); };
  h.on_exit_requested = [&app](platform::ExitRequest& r) { lifecycle::on_exit_requested(app, r); };
  h.on_second_instance = [&app](std::vector<std::string> args, std::string cwd) {
    lifecycle::on_second_instance(app, args, cwd);
  };
  h.on_tray_event = [&app](const platform::TrayEvent& e) { lifecycle::on_tray_icon_click(app, e); };
  h.on_menu_event = [&app](const std::string& id) { lifecycle::on_tray_menu_event(app, id); };
  return h;
}

int run_on_desktop(platform::Desktop& desktop, int argc, char** argv) {
  // Lives until the process ends: detached tasks borrow it.
  auto* app = new App(desktop, std::vector<std::string>(argv, argv + argc));
  return desktop.run(application_handlers(*app));
}

}  // namespace pmf::app
