#include "app/command_table.hpp"

#include <algorithm>

#include "account/account_commands.hpp"
#include "i18n/ui_locale.hpp"
#include "lifecycle/lifecycle_commands.hpp"
#include "settings/external_links.hpp"
#include "settings/last_screen.hpp"
#include "settings/settings_commands.hpp"
#include "settings/ui_flag.hpp"
#include "transfers_cmd/commands.hpp"
#include "transport/download_cmd/download_commands.hpp"
#include "transport/spaces/download_keys.hpp"
#include "transport/spaces/spaces_commands.hpp"
#include "transport/upload_cmd/local_files.hpp"
#include "transport/upload_cmd/upload_commands.hpp"

namespace pmf::app {

using command::ArgKind;
using command::ArgSpec;
using command::CommandBody;
using command::CommandSpec;

namespace {

ArgSpec text(std::string_view n) { return {n, ArgKind::text}; }
ArgSpec opt_text(std::string_view n) { return {n, ArgKind::optional_text}; }
ArgSpec integer(std::string_view n) { return {n, ArgKind::integer}; }
ArgSpec opt_integer(std::string_view n) { return {n, ArgKind::optional_integer}; }
ArgSpec number(std::string_view n) { return {n, ArgKind::number}; }
ArgSpec boolean(std::string_view n) { return {n, ArgKind::boolean}; }
ArgSpec opt_boolean(std::string_view n) { return {n, ArgKind::optional_boolean}; }
ArgSpec texts(std::string_view n) { return {n, ArgKind::list_of_texts}; }
ArgSpec opt_texts(std::string_view n) { return {n, ArgKind::optional_list_of_texts}; }
ArgSpec opt_integers(std::string_view n) { return {n, ArgKind::optional_list_of_integers}; }
ArgSpec json(std::string_view n) { return {n, ArgKind::json_value}; }
ArgSpec opt_json(std::string_view n) { return {n, ArgKind::optional_json_value}; }
ArgSpec channel(std::string_view n) { return {n, ArgKind::channel}; }
// Managed state, never sent by the page.
ArgSpec ctx() { return {"ctx", ArgKind::managed, "AppContext"}; }
ArgSpec lifecycle() { return {"state", ArgKind::managed, "LifecycleState"}; }
ArgSpec pipeline() { return {"pipeline", ArgKind::managed, "AutopackagePipeline"}; }

CommandSpec cmd(std::string_view name, std::vector<ArgSpec> args, CommandBody body = nullptr) {
  return CommandSpec{name, std::move(args), false, body};
}
CommandSpec sync_cmd(std::string_view name, std::vector<ArgSpec> args, CommandBody body = nullptr) {
  return CommandSpec{name, std::move(args), true, body};
}

std::vector<CommandSpec> build_table() {
  return {
      // Application shell.
      cmd("transfers_census", {ctx()}, lifecycle::cmd_transfers_census),
      cmd("lifecycle_quit_ack", {lifecycle(), integer("seq")}, lifecycle::cmd_lifecycle_quit_ack),
      cmd("lifecycle_quit_confirm", {lifecycle(), integer("seq")}, lifecycle::cmd_lifecycle_quit_confirm),
      cmd("app_settings_get", {ctx()}, settings::cmd_app_settings_get),
      cmd("app_settings_set", {ctx(), opt_boolean("closeHides"), opt_boolean("autoManagePlugins"),
                               opt_boolean("sharePluginStatus"), opt_text("uiTheme"),
                               opt_boolean("spacesTipFolded"), opt_text("spacesView"),
                               opt_boolean("uploadKeepLocalPath")},
          settings::cmd_app_settings_set),
      cmd("autostart_get", {}, lifecycle::cmd_autostart_get),
      cmd("autostart_set", {boolean("enabled")}, lifecycle::cmd_autostart_set),
      cmd("ui_zoom_set", {ctx(), number("scale")}, settings::cmd_ui_zoom_set),
      cmd("ui_flag_get", {ctx()}, settings::cmd_ui_flag_get),
      cmd("last_screen_get", {ctx()}, settings::cmd_last_screen_get),
      cmd("last_screen_set", {ctx(), text("path")}, settings::cmd_last_screen_set),
      sync_cmd("os_platform", {}, settings::cmd_os_platform),
      cmd("open_external", {text("url")}, settings::cmd_open_external),
      cmd("ui_locale_get", {ctx()}, i18n::cmd_ui_locale_get),
      cmd("ui_locale_set", {ctx(), opt_text("tag")}, i18n::cmd_ui_locale_set),
      // Farm API client and sign-in.
      cmd("auth_session_state", {ctx()}, account::cmd_auth_session_state),
      cmd("auth_current_user", {ctx()}, account::cmd_auth_current_user),
      cmd("auth_logout", {ctx()}, account::cmd_auth_logout),
      cmd("auth_login", {ctx(), text("username"), text("password"), boolean("remember")}, account::cmd_auth_login),
      // Upload commands and cloud spaces.
      cmd("upload_start", {ctx(), opt_json("entries"), opt_json("files"), channel("onProgress"), channel("onPrepare")},
          transport::upload_cmd::cmd_upload_start),
      cmd("upload_attach", {ctx(), text("jobId"), channel("onProgress")}, transport::upload_cmd::cmd_upload_attach),
      cmd("upload_active", {ctx()}, transport::upload_cmd::cmd_upload_active),
      cmd("upload_cancel", {ctx(), text("jobId")}, transport::upload_cmd::cmd_upload_cancel),
      cmd("upload_pause", {ctx(), text("id")}, transport::upload_cmd::cmd_upload_pause),
      cmd("upload_resume", {ctx(), text("id")}, transport::upload_cmd::cmd_upload_resume),
      cmd("upload_pause_all", {ctx()}, transport::upload_cmd::cmd_upload_pause_all),
      cmd("upload_resume_paused", {ctx()}, transport::upload_cmd::cmd_upload_resume_paused),
      cmd("upload_paused", {ctx()}, transport::upload_cmd::cmd_upload_paused),
      cmd("upload_resume_all", {ctx(), channel("onProgress")}, transport::upload_cmd::cmd_upload_resume_all),
      cmd("submit_partial", {ctx(), opt_text("jobId"), json("entries"), json("accepted")},
          transport::upload_cmd::cmd_submit_partial),
      cmd("scan_scene_texts", {texts("paths")}, transport::upload_cmd::cmd_scan_scene_texts),
      cmd("local_paths_kind", {texts("paths")}, transport::upload_cmd::cmd_local_paths_kind),
      cmd("enumerate_dir_files", {text("dir"), channel("onScan")}, transport::upload_cmd::cmd_enumerate_dir_files),
      cmd("spaces_list", {ctx(), opt_text("prefix"), opt_text("cursor")}, transport::spaces::cmd_spaces_list),
      cmd("spaces_create_folder", {ctx(), text("relPath")}, transport::spaces::cmd_spaces_create_folder),
      cmd("spaces_delete", {ctx(), text("key")}, transport::spaces::cmd_spaces_delete),
      cmd("spaces_download_keys", {ctx(), text("base"), texts("keys"), opt_text("destFolder"), channel("onProgress")},
          transport::spaces::cmd_spaces_download_keys),
      // Transfer ledger.
      cmd("transfers_list", {ctx(), json("filter")}, transfers_cmd::cmd_transfers_list),
      cmd("transfer_set_target", {ctx(), text("engineId"), text("target")}, transfers_cmd::cmd_transfer_set_target),
      cmd("transfer_guide_seen", {ctx(), integer("id")}, transfers_cmd::cmd_transfer_guide_seen),
      cmd("transfer_omitted", {ctx(), integer("id")}, transfers_cmd::cmd_transfer_omitted),
      cmd("transfer_keys", {ctx(), integer("id")}, transfers_cmd::cmd_transfer_keys),
      // Download engine.
      cmd("download_start", {ctx(), opt_text("prefix"), text("destFolder"), channel("onProgress"), opt_text("transferId")},
          transport::download_cmd::cmd_download_start),
      cmd("download_transfer_id", {ctx(), opt_text("prefix"), text("destFolder")},
          transport::download_cmd::cmd_download_transfer_id),
      cmd("download_cancel", {ctx(), text("jobId")}, transport::download_cmd::cmd_download_cancel),
      cmd("download_pause", {ctx(), text("id")}, transport::download_cmd::cmd_download_pause),
      cmd("download_resume", {ctx(), text("id")}, transport::download_cmd::cmd_download_resume),
      cmd("download_resume_all", {ctx(), channel("onProgress")}, transport::download_cmd::cmd_download_resume_all),
      // Realtime events and auto-download.
      cmd("realtime_subscribe", {channel("onEvent")}),
      cmd("auto_download_job_set", {integer("backendJobId"), boolean("optedIn")}),
      cmd("auto_download_job_get", {integer("backendJobId")}),
      cmd("auto_download_job_opt_out", {integer("backendJobId"), boolean("optedOut")}),
      cmd("auto_download_config_get", {}),
      cmd("auto_download_config_set", {boolean("enabled"), opt_text("destFolder")}),
      cmd("auto_download_mode_set", {text("mode")}),
      cmd("job_output_dir", {integer("backendJobId"), opt_text("sceneName")}),
      cmd("job_output_prefix", {integer("backendJobId")}),
      cmd("output_local_state", {integer("backendJobId"), opt_text("sceneName")}),
      cmd("output_local_counts", {integer("backendJobId"), opt_text("sceneName")}),
      cmd("download_keys", {integer("backendJobId"), opt_text("sceneName"), texts("keys"), channel("onProgress")}),
      cmd("output_dirs_scan", {}),
      cmd("reveal_in_folder", {text("path")}),
      cmd("open_log_dir", {}),
      cmd("log_dir_get", {}),
      // Render jobs.
      cmd("render_resume_all", {pipeline()}),
      cmd("credits_check", {}),
      cmd("render_jobs", {}),
      cmd("render_job_meta", {}),
      cmd("render_job_one", {integer("id")}),
      cmd("job_failure_reason", {integer("id")}),
      cmd("job_analysis_result", {integer("id")}),
      cmd("job_plaintext_log", {integer("id")}),
      cmd("job_qc_report", {integer("id")}),
      cmd("job_board", {integer("id")}),
      cmd("job_board_answer", {integer("id"), json("body")}),
      cmd("job_board_say", {integer("id"), json("body")}),
      cmd("job_board_flag", {integer("id"), json("body")}),
      cmd("chat_dialogues", {opt_text("state"), opt_integer("page")}),
      // Submission from plug-ins.
      cmd("plugin_submissions", {}),
      cmd("plugin_submit_load", {text("submissionId")}),
      cmd("plugin_submit_action", {text("submissionId"), text("action"), json("payload")}),
      cmd("plugin_submit_result", {text("submissionId")}),
      cmd("dcc_farm_versions", {}),
      // DCC detection.
      cmd("dcc_detect", {}),
      cmd("dcc_detect_cached", {}),
      cmd("dcc_browse_for_dcc", {text("dcc"), text("path"), opt_boolean("mustExist")}),
      sync_cmd("dcc_farm_support", {}),
      // Plug-in installation and management.
      cmd("dcc_install_plugin", {text("dcc"), text("version"), boolean("confirm")}),
      cmd("dcc_repair_plugin", {text("dcc"), text("version")}),
      cmd("dcc_reinstall_plugin", {text("dcc"), text("version")}),
      cmd("dcc_uninstall_plugin", {text("dcc"), text("version")}),
      cmd("dcc_install_resume_all", {}),
      cmd("dcc_set_managed", {text("dcc"), text("version"), text("installPath"), boolean("managed")}),
      cmd("dcc_open_plugin_folder", {text("dcc"), text("version")}),
      cmd("dcc_auto_manage_run", {text("scope")}),
      sync_cmd("dcc_auto_manage_running", {}),
      cmd("auto_manage_intro_ack", {}),
      cmd("dcc_legacy_scan", {}),
      cmd("dcc_legacy_cleanup", {}),
      cmd("dcc_legacy_open_uninstaller", {}),
      // Notifications and bell.
      cmd("notify_permission_request", {}),
      cmd("notify_prefs_get", {}),
      cmd("notify_prefs_set", {opt_boolean("enabled"), opt_texts("kinds"), opt_boolean("asked")}),
      cmd("bell_list", {opt_integer("limit")}),
      cmd("bell_mark_read", {opt_integers("ids")}),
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

bool is_unavailable(std::string_view name) {
  auto names = unavailable_commands();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace pmf::app
