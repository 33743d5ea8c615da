#pragma once
// The registry of the page's 105 commands: names, arguments in declaration
// order (managed state included), which answer synchronously, and where each
// body lives. The table only routes; every body is in its area's file.
#include <span>
#include <string_view>

#include "command/command_spec.hpp"

namespace pmf::app {

// Every registered command, in the order of the table.
std::span<const command::CommandSpec> command_table();
// Exact, case-sensitive look-up; null for an unregistered name.
const command::CommandSpec* find_command(std::string_view name);

// The commands whose subsystem is not built yet. They decode their page
// arguments and answer CmdError{"internal", "<name> is not available yet"}.
// Each area that lands removes its names here and sets the body in the table.
std::span<const std::string_view> unavailable_commands();
bool is_unavailable(std::string_view name);

}  // namespace pmf::app
