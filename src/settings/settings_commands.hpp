#pragma once
// The page's app_settings_set: its seven optional arguments, the effects on
// the lifecycle and plug-in management (app_settings_get is
// app_settings_get of app_settings_cmd.hpp).
#include <optional>
#include <string>

#include "util/json.hpp"

namespace pmf::command {
class Host;
}
namespace pmf::dcc {
struct AutoManageRequester;
}
namespace pmf::context {
class AppContext;
}

namespace pmf::settings {

// Switching management on asks `auto_manage` for a toggle_on run.
util::OrderedJson app_settings_set_for_page(command::Host& app, context::AppContext& ctx,
                                            const dcc::AutoManageRequester& auto_manage,
                                            std::optional<bool> close_hides, std::optional<bool> auto_manage_plugins,
                                            std::optional<bool> share_plugin_status,
                                            std::optional<std::string> ui_theme, std::optional<bool> spaces_tip_folded,
                                            std::optional<std::string> spaces_view,
                                            std::optional<bool> upload_keep_local_path);

}  // namespace pmf::settings
