#pragma once
// The one-time setup of the application on its desktop, run by the shell's
// on_ready on the main thread before any page message is served.
#include <string_view>
#include <vector>
#include <string>

namespace pmf::app {

class App;

// True when any argument equals "--hidden" exactly.
bool hidden_start(const std::vector<std::string>& args);

// Shows the window "main" unless the start is hidden (a missing window or a
// failure to show is ignored). Grows with each subsystem that lands.
void app_setup(App& app);

}  // namespace pmf::app
