#pragma once

namespace pmf::platform {
class Desktop;
struct DesktopHandlers;
}  // namespace pmf::platform

namespace pmf::app {

class App;

// The start function: assembles the application on the desktop shell and
// runs its event loop on the calling (main) thread. Returns the exit code.
// Without a shell linked into the build it says so and returns 101.
int run(int argc, char** argv);

// What a shell's launcher calls instead: the application on `desktop`, with
// the process's arguments; returns the loop's exit code.
int run_on_desktop(platform::Desktop& desktop, int argc, char** argv);

// The application's handlers of the desktop's events (setup, page messages).
platform::DesktopHandlers application_handlers(App& app);

}  // namespace pmf::app
