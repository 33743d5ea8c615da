#pragma once
#include <functional>
#include <memory>

namespace pmf::platform {
class Clock;
class Desktop;
struct DesktopHandlers;
struct DesktopOptions;
}  // namespace pmf::platform

namespace pmf::app {

class App;

// Makes the desktop shell of a graphical session, or null when there is no
// display (the launcher passes the GTK shell's factory; the core has none).
using DesktopFactory = std::function<std::unique_ptr<platform::Desktop>(platform::DesktopOptions)>;

// The start function: builds the generated configuration, assembles the
// application on the desktop shell that `make_desktop` makes from it and
// runs its event loop on the calling (main) thread, on `clock`. Returns the
// exit code; 101 when no shell can be made.
int run(int argc, char** argv, const DesktopFactory& make_desktop, std::shared_ptr<const platform::Clock> clock);

// The application on `desktop`, with the process's arguments; returns the
// loop's exit code.
int run_on_desktop(platform::Desktop& desktop, int argc, char** argv, std::shared_ptr<const platform::Clock> clock);

// The application's handlers of the desktop's events (setup, page messages).
platform::DesktopHandlers application_handlers(App& app);

}  // namespace pmf::app
