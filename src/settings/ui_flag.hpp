#pragma once
// The page commands ui_flag_get and ui_zoom_set (the UI-version flag itself
// is read by state::read_ui_v2_flag).
#include <optional>
#include <string>

#include "util/json.hpp"

namespace pmf::command {
class Host;
}
namespace pmf::context {
class AppContext;
}

namespace pmf::settings {

// The scale in its shortest form that reads back as the same number.
std::string zoom_scale_text(double scale);
bool zoom_scale_allowed(double scale);

util::OrderedJson ui_flag_get(context::AppContext& ctx);
// Throws CmdError "settings.zoom-ui-v2-off", "settings.invalid-zoom" or "settings.zoom".
void ui_zoom_set(command::Host& app, context::AppContext& ctx, double scale);

}  // namespace pmf::settings
