#pragma once
// The registry of the page's 105 commands: names, arguments in declaration
// order (managed state included), which answer synchronously, and where each
// body lives. The table only routes; every body is in its area's file.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_args.hpp"
#include "util/json.hpp"

namespace pmf::app {

class App;

// What a running body gets besides its arguments.
struct CommandContext {
  App& app;
  std::string window_label;  // the window whose page called
};

// A body answers its result, or throws (a CmdError, or any failure, which
// the dispatcher turns into one with into_command_error).
using CommandBody = OrderedJson (*)(CommandContext& cx, const Args& args);

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  bool synchronous = false;    // answered on the calling (main) thread
  CommandBody body = nullptr;  // null: not built yet (see unavailable_commands)
};

// Every registered command, in the order of the table.
std::span<const CommandSpec> command_table();
// Exact, case-sensitive look-up; null for an unregistered name.
const CommandSpec* find_command(std::string_view name);

// The commands whose subsystem is not built yet. They decode their page
// arguments and answer CmdError{"internal", "<name> is not available yet"}.
// Each area that lands removes its names here and sets the body in the table.
std::span<const std::string_view> unavailable_commands();
bool is_unavailable(std::string_view name);

}  // namespace pmf::app
