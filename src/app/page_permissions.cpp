/*
 * Decides whether a page may run a framework command. A table maps each full command key to its
 * grants; it is built on the first lookup and only read afterwards. acl_allows finds the exact
 * key, then accepts the call at the first grant whose origin rule and label pattern fit, and
 * refuses a key that has no entry. Glob patterns apply to window and webview labels, not to
 * command names.
 */
#include "app/page_permissions.hpp"

#include <initializer_list>

namespace pmf::app {

namespace {

using Table = std::map<std::string, std::vector<PermissionGrant>, std::less<>>;

// The plug-in "window" and the command "close" give the key "plugin:window|close". Each grant made
// here is limited to the page's own origin and to the window labelled "main", with no webview
// patterns. Granting a key again appends a second, equal grant, as happens for
// "plugin:dialog|open"; this does not change the outcome, since one match is enough.
void grant(Table& t, std::string_view plugin, std::initializer_list<std::string_view> commands) {
  for (auto c : commands) {
    std::string key = "plugin:";
    key += plugin;
    key += '|';
    key += c;
    t[key].push_back(PermissionGrant{true, {"main"}, {}});
  }
}

Table build() {
  Table t;
  // The framework's core default sets.
  grant(t, "app",
        {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
         "framework_version", "version"});
  grant(t, "event", {"emit", "emit_to", "listen", "unlisten"});
  grant(t, "image", {"from_bytes", "from_path", "new", "rgba", "size"});
  grant(t, "menu",
        {"append",
         "create_default",
         "get",
         "insert",
         "is_checked",
         "is_enabled",
         "items",
         "new",
         "popup",
         "prepend",
         "remove",
         "remove_at",
         "set_accelerator",
         "set_as_app_menu",
         "set_as_help_menu_for_nsapp",
         "set_as_window_menu",
         "set_as_windows_menu_for_nsapp",
         "set_checked",
         "set_enabled",
         "set_icon",
         "set_text",
         "text"});
  grant(t, "path",
        {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
  grant(t, "resources", {"close"});
  grant(t, "tray",
        {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
         "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
  grant(t, "webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
  grant(t, "window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                      "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                      "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                      "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                      "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                      "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                      "scale_factor",       "scene_identifier",   "theme",           "title"});
  // Granted one by one besides the default sets.
  grant(t, "window",
        {"close", "hide", "show", "maximize", "minimize", "unmaximize", "unminimize", "toggle_maximize", "set_focus",
         "start_dragging", "is_maximized"});
  grant(t, "app", {"version"});
  // dialog:default, then dialog:allow-open.
  grant(t, "dialog", {"message", "save", "open"});
  grant(t, "dialog", {"open"});
  grant(t, "updater", {"check", "download", "download_and_install", "install"});
  return t;
}

}  // namespace

const std::map<std::string, std::vector<PermissionGrant>, std::less<>>& allowed_commands() {
  // Initialisation of a local static runs once even if several threads arrive together, and the
  // table is constant from then on, so readers need no lock.
  static const Table table = build();
  return table;
}

bool is_framework_command(std::string_view name) { return name.starts_with("plugin:"); }

// Matches without recursion by remembering only the latest '*': star is its place in the pattern
// and mark is where the text it covers ends. The whole text must match, not just a part of it.
bool glob_match(std::string_view p, std::string_view s) {
  std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      // The star first covers nothing; it grows only when a later character fails to match.
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching resumes right after
      // it. With "ma*n" and "maxin" the star covers "", then "x", then "xi", after which "n"
      // matches and both strings are used up.
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The text is used up here, and stars left at the end match nothing. Any other remainder fails,
  // so "main" does not match "mai".
  return pi == p.size();
}

// A grant fits if either a webview pattern or a window pattern matches; they need not both do so.
// A local-only grant is skipped for a caller from another origin, whatever its labels.
bool acl_allows(std::string_view key, const PageCaller& caller) {
  const auto& table = allowed_commands();
  auto it = table.find(key);
  if (it == table.end()) return false;
  for (const auto& g : it->second) {
    if (g.local_only && !caller.local_origin) continue;
    for (const auto& w : g.webview_patterns)
      if (glob_match(w, caller.webview_label)) return true;
    for (const auto& w : g.window_patterns)
      if (glob_match(w, caller.window_label)) return true;
  }
  return false;
}

std::string acl_refusal_text(std::string_view name) {
  std::string out = "Command ";
  out += name;
  out += " not allowed by ACL";
  return out;
}

}  // namespace pmf::app
