#pragma once
// Bodies of the page commands app_settings_get and app_settings_set.
#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace pmf::context {
class AppContext;
}
namespace pmf::dcc::install {
class PluginTelemetry;
}
namespace pmf::state {
class AppSettingsStore;
}

namespace pmf::settings {

// The optional arguments of app_settings_set (null counts as absent).
struct AppSettingsSetArgs {
  std::optional<bool> close_hides;
  std::optional<bool> auto_manage_plugins;
  std::optional<bool> share_plugin_status;
  std::optional<std::string> ui_theme;
  std::optional<bool> spaces_tip_folded;
  std::optional<std::string> spaces_view;
  std::optional<bool> upload_keep_local_path;
};

// Reads the page's arguments object; a value of the wrong JSON type throws
// pmf::util::Error naming the member.
AppSettingsSetArgs decode_app_settings_set_args(const util::Json& args);

// Effects on parts of the application outside the context; each is
// skipped while its part is absent.
struct SettingsEffects {
  std::atomic<bool>* close_hides_flag = nullptr;        // LifecycleState
  std::function<void()> request_auto_manage_toggle_on;  // plug-in management, trigger toggle_on
};

// The 16-member preference record, in its declared order.
util::OrderedJson app_settings_get(const context::AppContext& ctx);

// Validates and writes in the fixed order, applies the immediate effects,
// answers the record as read back. Throws command::CmdError. The sharing
// switch is the plug-in state snapshot's (none: not started).
util::OrderedJson app_settings_set(const state::AppSettingsStore& store, dcc::install::PluginTelemetry* telemetry,
                                   const AppSettingsSetArgs& args, const SettingsEffects& effects = {});

}  // namespace pmf::settings
