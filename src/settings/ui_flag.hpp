#pragma once
// The page commands ui_flag_get and ui_zoom_set (the UI-version flag itself
// is read by state::read_ui_v2_flag).
#include <optional>
#include <string>

#include "command/command_spec.hpp"

namespace pmf::state {
class AppSettingsStore;
}

namespace pmf::settings {

// The scale in its shortest form that reads back as the same number.
std::string zoom_scale_text(double scale);
bool zoom_scale_allowed(double scale);

OrderedJson cmd_ui_flag_get(command::CommandContext& cx, const command::Args& args);
OrderedJson cmd_ui_zoom_set(command::CommandContext& cx, const command::Args& args);

}  // namespace pmf::settings
