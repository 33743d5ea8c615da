// Commands whose subsystem is not built yet: registered with their argument
// decoding, answering CmdError{"internal", "<name> is not available yet"}.
// Remove a name here when its body lands in the command table.
#include <vector>
#include <string_view>

#include "app/command_table.hpp"

namespace pmf::app {

// Hands out a fixed table of command names as a read-only view, without copying it. The table is
// built on the first call and the same storage is returned on later ones, so a caller may keep the
// span until static objects are destroyed at exit. Nothing here sorts the names or looks for
// duplicates: a name entered twice would be handed out twice.
std::span<const std::string_view> unavailable_commands() {
  // Static because a span does not own its elements: a plain local vector would be destroyed on
  // return and leave the caller a dangling view.
  static const std::vector<std::string_view> names = {
    "realtime_subscribe",
    "auto_download_job_set",
    "auto_download_job_get",
    "auto_download_job_opt_out",
    "auto_download_config_get",
    "auto_download_config_set",
    "auto_download_mode_set",
    "job_output_dir",
    "job_output_prefix",
    "output_local_state",
    "output_local_counts",
    "download_keys",
    "output_dirs_scan",
    "reveal_in_folder",
    "open_log_dir",
    "log_dir_get",
    "render_resume_all",
    "credits_check",
    "render_jobs",
    "render_job_meta",
    "render_job_one",
    "job_failure_reason",
    "job_analysis_result",
    "job_plaintext_log",
    "job_qc_report",
    "job_board",
    "job_board_answer",
    "job_board_say",
    "job_board_flag",
    "chat_dialogues",
    "plugin_submissions",
    "plugin_submit_load",
    "plugin_submit_action",
    "plugin_submit_result",
    "dcc_farm_versions",
    "dcc_detect",
    "dcc_detect_cached",
    "dcc_browse_for_dcc",
    "dcc_farm_support",
    "dcc_install_plugin",
    "dcc_repair_plugin",
    "dcc_reinstall_plugin",
    "dcc_uninstall_plugin",
    "dcc_install_resume_all",
    "dcc_set_managed",
    "dcc_open_plugin_folder",
    "dcc_auto_manage_run",
    "dcc_auto_manage_running",
    "auto_manage_intro_ack",
    "dcc_legacy_scan",
    "dcc_legacy_cleanup",
    "dcc_legacy_open_uninstaller",
    "notify_permission_request",
    "notify_prefs_get",
    "notify_prefs_set",
    "bell_list",
    "bell_mark_read",
  };
  return names;
}

}  // namespace pmf::app
