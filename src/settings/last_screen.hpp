#pragma once
// The page commands of the screen the page last showed (its per-account
// bookkeeping is in state/app_settings.hpp).
#include <optional>
#include <string>
#include <string_view>

#include "command/command_spec.hpp"

namespace pmf::settings {

// The route when it is a top-level screen or "/jobs/<1-12 digits, no
// leading 0>", byte for byte; else none. `route` is untrusted page input.
std::optional<std::string> valid_v2_screens(std::string_view route);

OrderedJson cmd_last_screen_get(command::CommandContext& cx, const command::Args& args);
OrderedJson cmd_last_screen_set(command::CommandContext& cx, const command::Args& args);

}  // namespace pmf::settings
