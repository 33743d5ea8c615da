#pragma once
// The GTK desktop shell. No GUI header here: the core and the launcher see
// only the platform::Desktop interface.
#include <memory>

#include "platform/desktop.hpp"

namespace pmf::shell::gtk {

// True when a display server is named in the environment (X11 or Wayland).
bool display_available();

// The shell for this process; throws pmf::Error when GTK cannot start.
std::unique_ptr<platform::Desktop> make_gtk_desktop(platform::DesktopOptions options);

}  // namespace pmf::shell::gtk
