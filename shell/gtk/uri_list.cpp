// The paths of a dropped text/uri-list: GLib only, no GTK, so that it can
// be fuzzed and tested apart from a display.
#include <glib.h>

#include <string>
#include <vector>

#include "gtk_desktop.hpp"

namespace pmf::shell::gtk {

std::vector<std::string> paths_from_uri_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string line(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t' || line.back() == '\0')) {
      line.pop_back();
    }
    if (line.empty() || line.front() == '#') continue;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(line.c_str(), &host, nullptr);  // null for every non-file URI
    // A file on another machine has no local path.
    const bool local = path && (!host || g_ascii_strcasecmp(host, "localhost") == 0) && g_path_is_absolute(path);
    if (local) out.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return out;
}

}  // namespace pmf::shell::gtk
