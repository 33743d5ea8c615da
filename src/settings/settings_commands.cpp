/*
 * Turns the page's separate optional arguments into one argument struct and hands it to
 * app_settings_set together with the store, the telemetry object and the side effects to apply.
 * The effects tie a settings change to the running application: a pointer to the lifecycle's close
 * flag and a callback that requests plug-in management.
 */
#include "settings/settings_commands.hpp"

#include <utility>

#include "command/host.hpp"
#include "context/app_context.hpp"
#include "dcc/auto_manage_request.hpp"
#include "lifecycle/lifecycle_state.hpp"
#include "settings/app_settings_cmd.hpp"

namespace pmf::settings {

util::OrderedJson app_settings_set_for_page(command::Host& app, context::AppContext& ctx,
                                            const dcc::AutoManageRequester& auto_manage,
                                            std::optional<bool> close_hides, std::optional<bool> auto_manage_plugins,
                                            std::optional<bool> share_plugin_status,
                                            std::optional<std::string> ui_theme, std::optional<bool> spaces_tip_folded,
                                            std::optional<std::string> spaces_view,
                                            std::optional<bool> upload_keep_local_path) {
  AppSettingsSetArgs a;
  a.close_hides = close_hides;
  a.auto_manage_plugins = auto_manage_plugins;
  a.share_plugin_status = share_plugin_status;
  a.ui_theme = std::move(ui_theme);
  a.spaces_tip_folded = spaces_tip_folded;
  a.spaces_view = std::move(spaces_view);
  a.upload_keep_local_path = upload_keep_local_path;
  SettingsEffects effects;
  auto lifecycle = app.state().get<lifecycle::LifecycleState>(lifecycle::kLifecycleStateName);
  // Without a registered lifecycle state the pointer keeps its default. The local handle stays in
  // scope until app_settings_set has returned.
  if (lifecycle) effects.close_hides_flag = &lifecycle->close_hides_flag;
  // Captures the requester by reference, so the callback must not outlive this call's auto_manage
  // argument.
  effects.request_auto_manage_toggle_on = [&auto_manage] { auto_manage(dcc::AutoManageTrigger::toggle_on); };
  return app_settings_set(ctx.settings_store, ctx.plugin_telemetry.get(), a, effects);
}

}  // namespace pmf::settings
