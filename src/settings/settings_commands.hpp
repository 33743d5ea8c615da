#pragma once
// Command-table entry points of the shell's settings commands.
#include "app/command_args.hpp"
#include "app/command_table.hpp"
#include "util/json.hpp"

namespace pmf::settings {

OrderedJson cmd_app_settings_get(app::CommandContext& cx, const app::Args& args);
OrderedJson cmd_app_settings_set(app::CommandContext& cx, const app::Args& args);

}  // namespace pmf::settings
