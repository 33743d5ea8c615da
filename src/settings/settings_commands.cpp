#include "settings/settings_commands.hpp"

#include "command/host.hpp"
#include "context/app_context.hpp"
#include "dcc/install/auto_manage.hpp"
#include "lifecycle/lifecycle_state.hpp"
#include "settings/app_settings_cmd.hpp"

namespace pmf::settings {

OrderedJson cmd_app_settings_get(command::CommandContext&, const command::Args& args) {
  return app_settings_get(*args.managed<context::AppContext>("ctx"));
}

OrderedJson cmd_app_settings_set(command::CommandContext& cx, const command::Args& args) {
  AppSettingsSetArgs a;
  a.close_hides = args.opt_boolean("closeHides");
  a.auto_manage_plugins = args.opt_boolean("autoManagePlugins");
  a.share_plugin_status = args.opt_boolean("sharePluginStatus");
  a.ui_theme = args.opt_text("uiTheme");
  a.spaces_tip_folded = args.opt_boolean("spacesTipFolded");
  a.spaces_view = args.opt_text("spacesView");
  a.upload_keep_local_path = args.opt_boolean("uploadKeepLocalPath");
  SettingsEffects effects;
  auto lifecycle = cx.app.state().get<lifecycle::LifecycleState>(lifecycle::kLifecycleStateName);
  if (lifecycle) effects.close_hides_flag = &lifecycle->close_hides_flag;
  command::Host* app = &cx.app;
  effects.request_auto_manage_toggle_on = [app] { dcc::request_auto_manage(*app, dcc::AutoManageTrigger::toggle_on); };
  return app_settings_set(*args.managed<context::AppContext>("ctx"), a, effects);
}

}  // namespace pmf::settings
