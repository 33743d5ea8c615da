#pragma once
// The registry of the page's 106 commands: names, arguments in declaration
// order (managed state included), which answer synchronously, and where each
// body lives. The table only routes; every body is a typed function in its
// area, bound to its row by command/binder.hpp. A row without a body decodes
// its page arguments and answers "<name> is not available yet".
#include <span>
#include <string_view>

#include "command/command_spec.hpp"

namespace pmf::app {

// Every registered command, in the order of the table.
std::span<const command::CommandSpec> command_table();
// Exact, case-sensitive look-up; null for an unregistered name.
const command::CommandSpec* find_command(std::string_view name);

}  // namespace pmf::app
