#pragma once
// The UI-version flag (unknown, off, on) as the native side reads it, and
// the page commands ui_flag_get and ui_zoom_set.
#include <optional>
#include <string>

#include "app/command_table.hpp"

namespace pmf::state {
class AppSettingsStore;
}

namespace pmf::settings {

// From the row ui_v2_last: none when absent or unreadable (logged).
std::optional<bool> read_ui_v2_flag(const state::AppSettingsStore& store);

// The scale in its shortest form that reads back as the same number.
std::string zoom_scale_text(double scale);
bool zoom_scale_allowed(double scale);

OrderedJson cmd_ui_flag_get(app::CommandContext& cx, const app::Args& args);
OrderedJson cmd_ui_zoom_set(app::CommandContext& cx, const app::Args& args);

}  // namespace pmf::settings
