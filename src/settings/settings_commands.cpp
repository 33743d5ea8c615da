#include "settings/settings_commands.hpp"

#include "context/app_context.hpp"
#include "settings/app_settings_cmd.hpp"

namespace pmf::settings {

OrderedJson cmd_app_settings_get(app::CommandContext&, const app::Args& args) {
  return app_settings_get(*args.managed<context::AppContext>("ctx"));
}

OrderedJson cmd_app_settings_set(app::CommandContext&, const app::Args& args) {
  AppSettingsSetArgs a;
  a.close_hides = args.opt_boolean("closeHides");
  a.auto_manage_plugins = args.opt_boolean("autoManagePlugins");
  a.share_plugin_status = args.opt_boolean("sharePluginStatus");
  a.ui_theme = args.opt_text("uiTheme");
  a.spaces_tip_folded = args.opt_boolean("spacesTipFolded");
  a.spaces_view = args.opt_text("spacesView");
  a.upload_keep_local_path = args.opt_boolean("uploadKeepLocalPath");
  // Lifecycle and plug-in management join these effects when they land.
  return app_settings_set(*args.managed<context::AppContext>("ctx"), a, SettingsEffects{});
}

}  // namespace pmf::settings
