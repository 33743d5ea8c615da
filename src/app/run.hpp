#pragma once
#include <functional>
#include <memory>

namespace pmf::platform {
class Desktop;
struct DesktopOptions;
}  // namespace pmf::platform

namespace pmf::app {

// Makes the desktop shell of a graphical session, or null when there is no
// display (the launcher passes the GTK shell's factory; the core has none).
using DesktopFactory = std::function<std::unique_ptr<platform::Desktop>(platform::DesktopOptions)>;

// The start function: assembles the application on the desktop shell and
// runs its event loop on the calling (main) thread. Returns the exit code.
int run(int argc, char** argv, const DesktopFactory& make_desktop);

}  // namespace pmf::app
