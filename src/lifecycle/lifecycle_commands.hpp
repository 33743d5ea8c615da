#pragma once
// Command-table entry points of the lifecycle: the transfer census, the
// page's answers to a quit ask, and start at log-on.
#include "app/command_args.hpp"
#include "app/command_table.hpp"

namespace pmf::lifecycle {

OrderedJson cmd_transfers_census(app::CommandContext& cx, const app::Args& args);
OrderedJson cmd_lifecycle_quit_ack(app::CommandContext& cx, const app::Args& args);
OrderedJson cmd_lifecycle_quit_confirm(app::CommandContext& cx, const app::Args& args);
OrderedJson cmd_autostart_get(app::CommandContext& cx, const app::Args& args);
OrderedJson cmd_autostart_set(app::CommandContext& cx, const app::Args& args);

}  // namespace pmf::lifecycle
