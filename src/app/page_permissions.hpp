#pragma once
// The page's permission set for the framework's own (plug-in) commands,
// resolved once and fixed for the life of the process. The application's
// own commands are not subject to it.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pmf::app {

// One grant of an allowed command key.
struct PermissionGrant {
  bool local_only = true;                    // matches only calls from the page's own origin
  std::vector<std::string> window_patterns;  // glob patterns of window labels
  std::vector<std::string> webview_patterns;
};

// Key "plugin:" + plug-in + "|" + command → its grants, in ascending key order.
const std::map<std::string, std::vector<PermissionGrant>, std::less<>>& allowed_commands();

struct PageCaller {
  std::string_view window_label;
  std::string_view webview_label;
  bool local_origin = true;
};

// True for a framework command name ("plugin:<plugin>|<command>").
bool is_framework_command(std::string_view name);
// Whether the permission set lets this caller run the framework command.
bool acl_allows(std::string_view key, const PageCaller& caller);
// "Command {name} not allowed by ACL"
std::string acl_refusal_text(std::string_view name);

// Glob match of a label: '*' any run of characters, '?' one character.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace pmf::app
