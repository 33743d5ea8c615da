#pragma once
// Command-table entry points of the lifecycle: the transfer census, the
// page's answers to a quit ask, and start at log-on.
#include "command/command_args.hpp"
#include "command/command_spec.hpp"

namespace pmf::lifecycle {

OrderedJson cmd_transfers_census(command::CommandContext& cx, const command::Args& args);
OrderedJson cmd_lifecycle_quit_ack(command::CommandContext& cx, const command::Args& args);
OrderedJson cmd_lifecycle_quit_confirm(command::CommandContext& cx, const command::Args& args);
OrderedJson cmd_autostart_get(command::CommandContext& cx, const command::Args& args);
OrderedJson cmd_autostart_set(command::CommandContext& cx, const command::Args& args);

}  // namespace pmf::lifecycle
