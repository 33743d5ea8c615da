#include "app/run.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/dispatch.hpp"
#include "app/setup.hpp"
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
  return h;
}

int run_on_desktop(platform::Desktop& desktop, int argc, char** argv) {
  // Lives until the process ends: detached tasks borrow it.
  auto* app = new App(desktop, std::vector<std::string>(argv, argv + argc));
  return desktop.run(application_handlers(*app));
}

}  // namespace pmf::app
