#pragma once
// The GTK desktop shell. No GUI header here: the core and the launcher see
// only the platform::Desktop interface.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.hpp"

namespace pmf::shell::gtk {

// True when a display server is named in the environment (X11 or Wayland).
bool display_available();

// The shell for this process; throws pmf::util::Error when GTK cannot start.
std::unique_ptr<platform::Desktop> make_gtk_desktop(platform::DesktopOptions options);

// The local absolute paths of a dropped text/uri-list, in order: comment and
// empty lines, URIs other than file: and files on other hosts are left out.
std::vector<std::string> paths_from_uri_list(std::string_view text);

}  // namespace pmf::shell::gtk
