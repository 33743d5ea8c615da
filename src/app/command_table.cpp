#include "app/command_table.hpp"

#include <algorithm>

#include "account/account_commands.hpp"
#include "app/setup_services.hpp"
#include "auto_download/download_keys.hpp"
#include "auto_download/local_output.hpp"
#include "auto_download/output_commands.hpp"
#include "auto_download/reveal.hpp"
#include "auto_download/settings_commands.hpp"
#include "command/binder.hpp"
#include "i18n/ui_locale.hpp"
#include "lifecycle/lifecycle_commands.hpp"
#include "lifecycle/lifecycle_state.hpp"
#include "lifecycle/quit.hpp"
#include "settings/app_settings_cmd.hpp"
#include "settings/external_links.hpp"
#include "settings/last_screen.hpp"
#include "settings/settings_commands.hpp"
#include "settings/ui_flag.hpp"
#include "transfers_cmd/commands.hpp"
#include "transport/download_cmd/download_commands.hpp"
#include "transport/spaces/download_keys.hpp"
#include "transport/spaces/spaces_commands.hpp"
#include "transport/upload_cmd/boot_resume.hpp"
#include "transport/upload_cmd/local_files.hpp"
#include "transport/upload_cmd/submit_partial.hpp"
#include "transport/upload_cmd/upload_commands.hpp"
#include "transport/upload_cmd/upload_start.hpp"

namespace pmf::app {

using command::CommandSpec;

namespace {

using namespace command::bind;

// Managed state, never sent by the page.
constexpr auto ctx = managed<context::AppContext>("ctx", "AppContext");
constexpr auto lifecycle_state = managed<lifecycle::LifecycleState>("state", lifecycle::kLifecycleStateName);
constexpr auto pipeline = managed<AutopackagePipeline>("pipeline", "AutopackagePipeline");

std::vector<CommandSpec> build_table() {
  namespace dl = transport::download_cmd;
  namespace upload_cmd = transport::upload_cmd;
  namespace sp = transport::spaces;
  namespace ad = auto_download;
  return {
      // Application shell.
      row<&lifecycle::transfers_census>("transfers_census", host, ctx),
      row<&lifecycle::lifecycle_quit_ack>("lifecycle_quit_ack", lifecycle_state, integer("seq")),
      row<&lifecycle::lifecycle_quit_confirm>("lifecycle_quit_confirm", host, lifecycle_state, integer("seq")),
      row<&settings::app_settings_get>("app_settings_get", ctx),
      row<&settings::app_settings_set_for_page>("app_settings_set", host, ctx, opt_boolean("closeHides"),
                                                opt_boolean("autoManagePlugins"), opt_boolean("sharePluginStatus"),
                                                opt_text("uiTheme"), opt_boolean("spacesTipFolded"),
                                                opt_text("spacesView"), opt_boolean("uploadKeepLocalPath")),
      row<&lifecycle::autostart_get>("autostart_get", host),
      row<&lifecycle::autostart_set>("autostart_set", host, boolean("enabled")),
      row<&settings::ui_zoom_set>("ui_zoom_set", host, ctx, number("scale")),
      row<&settings::ui_flag_get>("ui_flag_get", ctx),
      row<&settings::last_screen_get>("last_screen_get", ctx),
      row<&settings::last_screen_set>("last_screen_set", ctx, text("path")),
      synchronous(row<&settings::platform_name>("os_platform")),
      row<&settings::open_external>("open_external", host, text("url")),
      row<&i18n::ui_locale_get>("ui_locale_get", ctx),
      row<&i18n::ui_locale_set>("ui_locale_set", host, ctx, opt_text("tag")),
      // Farm API client and sign-in.
      row<&account::auth_session_state>("auth_session_state", ctx),
      row<&account::auth_current_user>("auth_current_user", ctx),
      row<&account::auth_logout>("auth_logout", ctx),
      row<&account::auth_login>("auth_login", ctx, text("username"), text("password"), boolean("remember")),
      // Upload commands and cloud spaces.
      row<&upload_cmd::start_upload_run>("upload_start", ctx, opt_json("entries"), opt_json("files"),
                                         channel("onProgress"), channel("onPrepare")),
      row<&upload_cmd::upload_attach>("upload_attach", ctx, text("jobId"), channel("onProgress")),
      row<&upload_cmd::upload_active>("upload_active", ctx),
      row<&upload_cmd::upload_cancel>("upload_cancel", ctx, text("jobId")),
      row<&upload_cmd::upload_pause>("upload_pause", ctx, text("id")),
      row<&upload_cmd::upload_resume>("upload_resume", ctx, text("id")),
      row<&upload_cmd::upload_pause_all>("upload_pause_all", ctx),
      row<&upload_cmd::upload_resume_paused>("upload_resume_paused", ctx),
      row<&upload_cmd::upload_paused>("upload_paused", ctx),
      row<&upload_cmd::boot_resume_uploads>("upload_resume_all", ctx, channel("onProgress")),
      row<&upload_cmd::submit_partial>("submit_partial", ctx, opt_text("jobId"), json("entries"), json("accepted")),
      row<&upload_cmd::scan_scene_texts>("scan_scene_texts", texts("paths")),
      row<&upload_cmd::local_paths_kind>("local_paths_kind", texts("paths")),
      row<&upload_cmd::enumerate_dir_files_for_page>("enumerate_dir_files", text("dir"), channel("onScan")),
      row<&sp::spaces_list>("spaces_list", ctx, opt_text("prefix"), opt_text("cursor")),
      row<&sp::spaces_create_folder>("spaces_create_folder", ctx, text("relPath")),
      row<&sp::spaces_delete>("spaces_delete", ctx, text("key")),
      row<&sp::spaces_download_keys_for_page>("spaces_download_keys", ctx, text("base"), texts("keys"),
                                              opt_text("destFolder"), channel("onProgress")),
      // Transfer ledger.
      row<&transfers_cmd::transfers_list>("transfers_list", ctx, json("filter")),
      row<&transfers_cmd::transfer_set_target>("transfer_set_target", ctx, text("engineId"), text("target")),
      row<&transfers_cmd::transfer_guide_seen>("transfer_guide_seen", ctx, integer("id")),
      row<&transfers_cmd::transfer_omitted>("transfer_omitted", ctx, integer("id")),
      row<&transfers_cmd::transfer_keys>("transfer_keys", ctx, integer("id")),
      // Download engine.
      row<&dl::download_start_for_page>("download_start", ctx, opt_text("prefix"), text("destFolder"),
                                        channel("onProgress"), opt_text("transferId")),
      row<&dl::download_transfer_id>("download_transfer_id", ctx, opt_text("prefix"), text("destFolder")),
      row<&dl::download_cancel>("download_cancel", ctx, text("jobId")),
      row<&dl::download_pause>("download_pause", ctx, text("id")),
      row<&dl::download_resume>("download_resume", ctx, text("id")),
      row<&dl::download_resume_all_for_page>("download_resume_all", ctx, channel("onProgress")),
      // Realtime events and auto-download.
      row("realtime_subscribe", channel("onEvent")),
      row<&ad::auto_download_job_set>("auto_download_job_set", ctx, integer("backendJobId"), boolean("optedIn")),
      row<&ad::auto_download_job_get>("auto_download_job_get", ctx, integer("backendJobId")),
      row<&ad::auto_download_job_opt_out>("auto_download_job_opt_out", ctx, integer("backendJobId"),
                                          boolean("optedOut")),
      row<&ad::auto_download_config_get>("auto_download_config_get", ctx),
      row<&ad::auto_download_config_set>("auto_download_config_set", ctx, boolean("enabled"), opt_text("destFolder")),
      row<&ad::auto_download_mode_set>("auto_download_mode_set", ctx, text("mode")),
      row<&ad::job_output_dir>("job_output_dir", ctx, integer("backendJobId"), opt_text("sceneName")),
      row<&ad::job_output_prefix>("job_output_prefix", ctx, integer("backendJobId")),
      row<&ad::output_local_state>("output_local_state", ctx, integer("backendJobId"), opt_text("sceneName")),
      row<&ad::output_local_counts>("output_local_counts", ctx, integer("backendJobId"), opt_text("sceneName")),
      row<&ad::download_keys_for_page>("download_keys", ctx, integer("backendJobId"), opt_text("sceneName"),
                                       texts("keys"), channel("onProgress")),
      row<&ad::output_dirs_scan>("output_dirs_scan", ctx),
      row<&ad::reveal_in_folder_for_page>("reveal_in_folder", host, ctx, text("path")),
      row<&ad::open_log_dir_for_page>("open_log_dir", host),
      row<&ad::log_dir_get_for_page>("log_dir_get"),
      // Render jobs.
      row("render_resume_all", pipeline),
      row("credits_check"),
      row("render_jobs"),
      row("render_job_meta"),
      row("render_job_one", integer("id")),
      row("job_failure_reason", integer("id")),
      row("job_analysis_result", integer("id")),
      row("job_plaintext_log", integer("id")),
      row("job_qc_report", integer("id")),
      row("job_board", integer("id")),
      row("job_board_answer", integer("id"), json("body")),
      row("job_board_say", integer("id"), json("body")),
      row("job_board_flag", integer("id"), json("body")),
      row("chat_dialogues", opt_text("state"), opt_integer("page")),
      // Submission from plug-ins.
      row("plugin_submissions"),
      row("plugin_submit_load", text("submissionId")),
      row("plugin_submit_action", text("submissionId"), text("action"), json("payload")),
      row("plugin_submit_result", text("submissionId")),
      row("dcc_farm_versions"),
      // DCC detection.
      row("dcc_detect"),
      row("dcc_detect_cached"),
      row("dcc_browse_for_dcc", text("dcc"), text("path"), opt_boolean("mustExist")),
      synchronous(row("dcc_farm_support")),
      // Plug-in installation and management.
      row("dcc_install_plugin", text("dcc"), text("version"), boolean("confirm")),
      row("dcc_repair_plugin", text("dcc"), text("version")),
      row("dcc_reinstall_plugin", text("dcc"), text("version")),
      row("dcc_uninstall_plugin", text("dcc"), text("version")),
      row("dcc_install_resume_all"),
      row("dcc_set_managed", text("dcc"), text("version"), text("installPath"), boolean("managed")),
      row("dcc_open_plugin_folder", text("dcc"), text("version")),
      row("dcc_auto_manage_run", text("scope")),
      synchronous(row("dcc_auto_manage_running")),
      row("auto_manage_intro_ack"),
      row("dcc_legacy_scan"),
      row("dcc_legacy_cleanup"),
      row("dcc_legacy_open_uninstaller"),
      // Notifications and bell.
      row("notify_permission_request"),
      row("notify_prefs_get"),
      row("notify_prefs_set", opt_boolean("enabled"), opt_texts("kinds"), opt_boolean("asked")),
      row("bell_list", opt_integer("limit")),
      row("bell_mark_read", opt_integers("ids")),
  };
}

}  // namespace

std::span<const CommandSpec> command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  auto table = command_table();
  auto it = std::find_if(table.begin(), table.end(), [&](const CommandSpec& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace pmf::app
