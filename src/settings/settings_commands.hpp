#pragma once
// Command-table entry points of the shell's settings commands.
#include "command/command_args.hpp"
#include "command/command_spec.hpp"
#include "util/json.hpp"

namespace pmf::settings {

OrderedJson cmd_app_settings_get(command::CommandContext& cx, const command::Args& args);
OrderedJson cmd_app_settings_set(command::CommandContext& cx, const command::Args& args);

}  // namespace pmf::settings
