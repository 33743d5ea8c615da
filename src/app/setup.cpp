#include "app/setup.hpp"

#include <algorithm>
#include <exception>

#include "app/app.hpp"
#include "platform/desktop.hpp"

namespace pmf::app {

bool hidden_start(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--hidden") != args.end();
}

void app_setup(App& app) {
  if (!hidden_start(app.args())) {
    auto& desktop = app.desktop();
    try {
      if (desktop.has_window("main")) desktop.show_window("main");
    } catch (const std::exception&) {
      // A window that will not show is no reason to stop the start.
    }
  }
}

}  // namespace pmf::app
