/*
 * Ties each command name that the page may call to the typed function that carries it out.
 * build_table lists one row per command, giving the function, the name and a descriptor for each
 * argument; command_table builds that list on first use and keeps it for the life of the process.
 * find_command searches it by name for the dispatcher, which decodes the call's arguments by the
 * row's descriptors and then runs the row's body. The table is constant once built, so it is read
 * from several threads without a lock.
 */
#include "app/command_table.hpp"

#include <algorithm>

#include "account/account_commands.hpp"
#include "auto_download/download_keys.hpp"
#include "auto_download/local_output.hpp"
#include "auto_download/output_commands.hpp"
#include "auto_download/reveal.hpp"
#include "auto_download/settings_commands.hpp"
#include "bell/cmd.hpp"
#include "command/binder.hpp"
#include "dcc/auto_manage_request.hpp"
#include "dcc/detect/commands.hpp"
#include "dcc/install/commands.hpp"
#include "dcc/install/legacy_app.hpp"
#include "dcc/install/open_folder.hpp"
#include "i18n/ui_locale.hpp"
#include "lifecycle/lifecycle_commands.hpp"
#include "lifecycle/lifecycle_state.hpp"
#include "lifecycle/quit.hpp"
#include "lifecycle/start_failure.hpp"
#include "notify/prefs.hpp"
#include "panel/panel_commands.hpp"
#include "realtime/subscribe.hpp"
#include "render/cmd.hpp"
#include "render/job_cmd.hpp"
#include "settings/app_settings_cmd.hpp"
#include "settings/external_links.hpp"
#include "settings/last_screen.hpp"
#include "settings/settings_commands.hpp"
#include "settings/ui_flag.hpp"
#include "submission/control.hpp"
#include "submission/farm_versions_cmd.hpp"
#include "submission/pipeline.hpp"
#include "submission/submission_registry.hpp"
#include "transfer_commands/download/download_commands.hpp"
#include "transfer_commands/download/resume.hpp"
#include "transfer_commands/ledger/commands.hpp"
#include "transfer_commands/spaces/download_keys.hpp"
#include "transfer_commands/spaces/spaces_commands.hpp"
#include "transfer_commands/upload/boot_resume.hpp"
#include "transfer_commands/upload/local_files.hpp"
#include "transfer_commands/upload/submit_partial.hpp"
#include "transfer_commands/upload/upload_commands.hpp"
#include "transfer_commands/upload/upload_start.hpp"

namespace pmf::app {

using command::CommandSpec;

namespace {

using namespace command::bind;

// Managed state, never sent by the page.
constexpr auto ctx = managed<context::AppContext>("ctx", "AppContext");
// The second name comes from the lifecycle area's own constant, while the descriptors below spell
// theirs out as literals. Both lifecycle_quit_ack and lifecycle_quit_confirm take this state,
// together with the "seq" number that the page sends.
constexpr auto lifecycle_state = managed<lifecycle::LifecycleState>("state", lifecycle::kLifecycleStateName);
// Needed by render_resume_all alone, whose body receives the pipeline and no context.
constexpr auto pipeline = managed<submission::AutopackagePipeline>("pipeline", "AutopackagePipeline");
// Shared by upload_cancel, upload_pause and upload_resume as well as plugin_submissions. The id
// that the page sends to the first three may belong to an upload or to a submission, so their
// bodies need this registry beside the context.
constexpr auto submissions = managed<submission::SubmissionRegistry>("registry", "SubmissionRegistry");
// The whole argument list of dcc_farm_versions: that row takes neither the context nor a value
// from the page.
constexpr auto farm_versions = managed<submission::FarmVersionsCommand>("versions", "FarmVersionsCommand");
// Passed to the commands that work on installed DCCs and their plug-ins: cached detection,
// browsing, install, repair, reinstall, uninstall and the legacy clean-up. dcc_detect is the
// exception, as it takes autoManage instead.
constexpr auto machine = managed<dcc::DccHost>("machine", "DccHost");
// Used by dcc_detect, dcc_set_managed and the two dcc_auto_manage commands. One of these,
// dcc_auto_manage_running, is synchronous, so this object is also reached outside the
// application's tasks.
constexpr auto auto_manage = managed<dcc::install::AutoManageApp>("autoManage", "AutoManageApp");
// Goes to app_settings_set and auth_login, two commands of different areas that take it in
// addition to the context.
constexpr auto requester = managed<dcc::AutoManageRequester>("requester", "AutoManageRequester");

// A page channel as a transfer's progress sink.
constexpr auto progress(std::string_view name) { return sink<&transport::to_json>(name); }

// The bell's command bodies, not its store-level namesakes.
constexpr auto kBellList =
    static_cast<util::OrderedJson (*)(context::AppContext&, std::optional<std::uint32_t>)>(&bell::bell_list);
// A bare &bell::bell_mark_read names several overloads and cannot serve as a template argument, so
// the cast picks one by its exact signature. If that signature changes, the build stops here
// instead of binding another overload; change the cast and the opt_integers("ids") descriptor of
// its row together.
constexpr auto kBellMarkRead =
    static_cast<std::int64_t (*)(context::AppContext&, const std::optional<std::vector<std::int64_t>>&)>(
        &bell::bell_mark_read);

// Descriptors stand in the order of the function's parameters, while the page's values are found
// by the quoted names. For dcc_install_plugin, ctx and machine are filled in on this side, and the
// page sends "dcc", "version" and "confirm". Renaming a quoted string therefore breaks the page's
// calls even though the code still compiles. The unset and supplied<...> entries cover parameters
// that the page has no name for, such as the tuning of download_keys.
std::vector<CommandSpec> build_table() {
  namespace dl = transfer_commands::download;
  namespace upload_cmd = transfer_commands::upload;
  namespace sp = transfer_commands::spaces;
  namespace ad = auto_download;
  // A row runs as a task of the application unless it is wrapped in synchronous(...), as
  // os_platform, dcc_farm_support and dcc_auto_manage_running are. Those three hold up the thread
  // that dispatches the call, so their bodies have to be quick. The page's name and the function's
  // often differ: upload_resume_all runs boot_resume_uploads and render_resume_all runs
  // resend_kept_jobs. Argument names vary between neighbours as well: upload_cancel reads "jobId"
  // where upload_pause reads "id".
  return {
      // Application shell.
      row<&lifecycle::transfers_census>("transfers_census", host, ctx),
      row<&lifecycle::lifecycle_quit_ack>("lifecycle_quit_ack", lifecycle_state, integer("seq")),
      row<&lifecycle::lifecycle_quit_confirm>("lifecycle_quit_confirm", host, lifecycle_state, integer("seq")),
      row<&lifecycle::lifecycle_start_notices>("lifecycle_start_notices", ctx),
      row<&settings::app_settings_get>("app_settings_get", ctx),
      row<&settings::app_settings_set_for_page>("app_settings_set", host, ctx, requester, opt_boolean("closeHides"),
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
      row<&account::auth_login_for_page>("auth_login", ctx, requester, text("username"), text("password"),
                                         boolean("remember")),
      // Upload commands and cloud spaces.
      row<&upload_cmd::start_upload_run>("upload_start", ctx, opt_json("entries"), opt_json("files"),
                                         channel("onProgress"), channel("onPrepare")),
      row<&upload_cmd::upload_attach>("upload_attach", ctx, text("jobId"), channel("onProgress")),
      row<&upload_cmd::upload_active>("upload_active", ctx),
      row<&submission::cancel_upload_or_submission>("upload_cancel", ctx, submissions, text("jobId")),
      row<&submission::pause_upload_or_submission>("upload_pause", ctx, submissions, text("id")),
      row<&submission::resume_upload_or_submission>("upload_resume", ctx, submissions, text("id")),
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
      row<&sp::spaces_download_keys>("spaces_download_keys", ctx, text("base"), texts("keys"), opt_text("destFolder"),
                                     progress("onProgress")),
      // Transfer ledger.
      row<&transfer_commands::ledger::transfers_list>("transfers_list", ctx, json("filter")),
      row<&transfer_commands::ledger::transfer_set_target>("transfer_set_target", ctx, text("engineId"),
                                                           text("target")),
      row<&transfer_commands::ledger::transfer_guide_seen>("transfer_guide_seen", ctx, integer("id")),
      row<&transfer_commands::ledger::transfer_omitted>("transfer_omitted", ctx, integer("id")),
      row<&transfer_commands::ledger::transfer_keys>("transfer_keys", ctx, integer("id")),
      // Download engine.
      row<&dl::download_start>("download_start", ctx, opt_text("prefix"), text("destFolder"), progress("onProgress"),
                               opt_text("transferId"), unset),
      row<&dl::download_transfer_id>("download_transfer_id", ctx, opt_text("prefix"), text("destFolder")),
      row<&dl::download_cancel>("download_cancel", ctx, text("jobId")),
      row<&dl::download_pause>("download_pause", ctx, text("id")),
      row<&dl::download_resume>("download_resume", ctx, text("id")),
      row<&dl::download_resume_all_for_page>("download_resume_all", ctx, channel("onProgress")),
      // Realtime events and auto-download.
      row<&realtime::realtime_subscribe_channel>("realtime_subscribe", ctx, channel("onEvent")),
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
      row<&ad::download_keys>("download_keys", ctx, integer("backendJobId"), opt_text("sceneName"), texts("keys"),
                              progress("onProgress"), supplied<&ad::Tuning::production>),
      row<&ad::output_dirs_scan>("output_dirs_scan", ctx),
      row<&ad::reveal_in_folder>("reveal_in_folder", ctx, desktop, text("path")),
      row<&ad::open_log_dir>("open_log_dir", desktop, supplied<&ad::resolve_log_dir>),
      row<&ad::log_dir_get>("log_dir_get", supplied<&ad::resolve_log_dir>),
      // Render jobs.
      row<&submission::resend_kept_jobs>("render_resume_all", pipeline),
      row<&render::credits_check>("credits_check", ctx),
      row<&render::render_jobs>("render_jobs", ctx),
      row<&render::render_job_meta>("render_job_meta", ctx),
      row<&render::render_job_one>("render_job_one", ctx, integer("id")),
      row<&render::job_failure_reason>("job_failure_reason", ctx, integer("id")),
      row<&render::job_analysis_result>("job_analysis_result", ctx, integer("id")),
      row<&render::job_plaintext_log>("job_plaintext_log", ctx, integer("id")),
      row<&render::job_qc_report>("job_qc_report", ctx, integer("id")),
      row<&render::job_board>("job_board", ctx, integer("id")),
      row<&render::job_board_answer>("job_board_answer", ctx, integer("id"),
                                     decoded<&render::decode_board_answer_req>("body", "BoardAnswerReq")),
      row<&render::job_board_say>("job_board_say", ctx, integer("id"),
                                  decoded<&render::decode_board_say_req>("body", "BoardSayReq")),
      row<&render::job_board_flag>("job_board_flag", ctx, integer("id"),
                                   decoded<&render::decode_board_flag_req>("body", "BoardFlagReq")),
      row<&render::chat_dialogues>("chat_dialogues", ctx, opt_text("state"), opt_u32("page")),
      // Submission from plug-ins.
      row<&submission::plugin_submissions_for_page>("plugin_submissions", ctx, submissions),
      row<&panel::plugin_submit_load_for_page>("plugin_submit_load", text("submissionId")),
      row<&panel::plugin_submit_action_for_page>("plugin_submit_action", text("submissionId"), text("action"),
                                                 json("payload")),
      row<&panel::plugin_submit_result_for_page>("plugin_submit_result", text("submissionId")),
      row<&submission::dcc_farm_versions>("dcc_farm_versions", farm_versions),
      // DCC detection.
      row<&dcc::install::dcc_detect_for_page>("dcc_detect", ctx, auto_manage),
      row<&dcc::detect::dcc_detect_cached>("dcc_detect_cached", ctx, machine),
      row<&dcc::detect::dcc_browse_for_dcc>("dcc_browse_for_dcc", ctx, machine, text("dcc"), text("path"),
                                            opt_boolean("mustExist")),
      synchronous(row<&dcc::detect::dcc_farm_support>("dcc_farm_support")),
      // Plug-in installation and management.
      row<&dcc::install::dcc_install_plugin>("dcc_install_plugin", ctx, machine, text("dcc"), text("version"),
                                             boolean("confirm")),
      row<&dcc::install::dcc_repair_plugin>("dcc_repair_plugin", ctx, machine, text("dcc"), text("version")),
      row<&dcc::install::dcc_reinstall_plugin>("dcc_reinstall_plugin", ctx, machine, text("dcc"), text("version")),
      row<&dcc::install::dcc_uninstall_plugin>("dcc_uninstall_plugin", ctx, machine, text("dcc"), text("version")),
      row<&dcc::install::dcc_install_resume_all>("dcc_install_resume_all", ctx, machine),
      row<&dcc::install::dcc_set_managed>("dcc_set_managed", ctx, auto_manage, text("dcc"), text("version"),
                                          text("installPath"), boolean("managed")),
      row<&dcc::install::dcc_open_plugin_folder>("dcc_open_plugin_folder", desktop, machine, text("dcc"),
                                                 text("version")),
      row<&dcc::install::dcc_auto_manage_run>("dcc_auto_manage_run", auto_manage, text("scope")),
      synchronous(row<&dcc::install::dcc_auto_manage_running>("dcc_auto_manage_running", auto_manage)),
      row<&dcc::install::auto_manage_intro_ack>("auto_manage_intro_ack", ctx),
      row<&dcc::install::dcc_legacy_scan>("dcc_legacy_scan", machine),
      row<&dcc::install::dcc_legacy_cleanup>("dcc_legacy_cleanup", machine),
      row<&dcc::install::dcc_legacy_open_uninstaller>("dcc_legacy_open_uninstaller", machine),
      // Notifications and bell.
      row<&notify::notify_permission_request>("notify_permission_request"),
      row<&notify::notify_prefs_get>("notify_prefs_get", ctx),
      row<&notify::notify_prefs_set>("notify_prefs_set", ctx, opt_boolean("enabled"), opt_texts("kinds"),
                                     opt_boolean("asked")),
      row<kBellList>("bell_list", ctx, opt_u32("limit")),
      row<kBellMarkRead>("bell_mark_read", ctx, opt_integers("ids")),
  };
}

}  // namespace

std::span<const CommandSpec> command_table() {
  // A local static is initialised once, on the first call, even when several threads arrive
  // together. Being const, the vector does not grow afterwards, so its rows keep their addresses.
  static const std::vector<CommandSpec> table = build_table();
  // The span only points into the static vector: no row is copied, and it may be kept after the
  // call.
  return table;
}

// A null answer is how the dispatcher learns that a name is unknown, and it then tells the page
// that the command was not found. A non-null one also matters before the body runs: it subjects
// the call to the check for the main window's own page, and lets it be held until the application
// has started.
const CommandSpec* find_command(std::string_view name) {
  auto table = command_table();
  // A linear scan, repeated up to three times for one page call, which is cheap for a table of
  // this size. The first match wins, so a second row with the same name would not be reached. Nor
  // would a row named like a framework command, since handle_call tests for those before it looks
  // here.
  auto it = std::find_if(table.begin(), table.end(), [&](const CommandSpec& c) { return c.name == name; });
  // Returns the address of the row inside the static table. The dispatcher relies on this, because
  // its task keeps the pointer and reads the row after the call that started it has returned.
  return it == table.end() ? nullptr : &*it;
}

}  // namespace pmf::app
