#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/command_table.hpp"

using namespace pmf::app;
using namespace pmf::command;

namespace {

// The one place the commands are pinned. Page arguments in declaration
// order: "name(arg:kind, ...)" (a decoded argument shows its type's name); a
// trailing "!" marks the synchronous commands, " [not built]" those without a
// body yet.
const char* const kExpected[] = {
    "transfers_census()",
    "lifecycle_quit_ack(seq:integer)",
    "lifecycle_quit_confirm(seq:integer)",
    "lifecycle_start_notices()",
    "app_settings_get()",
    "app_settings_set(closeHides:optional boolean, autoManagePlugins:optional boolean, sharePluginStatus:optional "
    "boolean, uiTheme:optional text, spacesTipFolded:optional boolean, spacesView:optional text, "
    "uploadKeepLocalPath:optional boolean)",
    "autostart_get()",
    "autostart_set(enabled:boolean)",
    "ui_zoom_set(scale:number)",
    "ui_flag_get()",
    "last_screen_get()",
    "last_screen_set(path:text)",
    "os_platform()!",
    "open_external(url:text)",
    "ui_locale_get()",
    "ui_locale_set(tag:optional text)",
    "auth_session_state()",
    "auth_current_user()",
    "auth_logout()",
    "auth_login(username:text, password:text, remember:boolean)",
    "upload_start(entries:optional JSON value, files:optional JSON value, onProgress:channel, onPrepare:channel)",
    "upload_attach(jobId:text, onProgress:channel)",
    "upload_active()",
    "upload_cancel(jobId:text)",
    "upload_pause(id:text)",
    "upload_resume(id:text)",
    "upload_pause_all()",
    "upload_resume_paused()",
    "upload_paused()",
    "upload_resume_all(onProgress:channel)",
    "submit_partial(jobId:optional text, entries:JSON value, accepted:JSON value)",
    "scan_scene_texts(paths:list of texts)",
    "local_paths_kind(paths:list of texts)",
    "enumerate_dir_files(dir:text, onScan:channel)",
    "spaces_list(prefix:optional text, cursor:optional text)",
    "spaces_create_folder(relPath:text)",
    "spaces_delete(key:text)",
    "spaces_download_keys(base:text, keys:list of texts, destFolder:optional text, onProgress:channel)",
    "transfers_list(filter:JSON value)",
    "transfer_set_target(engineId:text, target:text)",
    "transfer_guide_seen(id:integer)",
    "transfer_omitted(id:integer)",
    "transfer_keys(id:integer)",
    "download_start(prefix:optional text, destFolder:text, onProgress:channel, transferId:optional text)",
    "download_transfer_id(prefix:optional text, destFolder:text)",
    "download_cancel(jobId:text)",
    "download_pause(id:text)",
    "download_resume(id:text)",
    "download_resume_all(onProgress:channel)",
    "realtime_subscribe(onEvent:channel)",
    "auto_download_job_set(backendJobId:integer, optedIn:boolean)",
    "auto_download_job_get(backendJobId:integer)",
    "auto_download_job_opt_out(backendJobId:integer, optedOut:boolean)",
    "auto_download_config_get()",
    "auto_download_config_set(enabled:boolean, destFolder:optional text)",
    "auto_download_mode_set(mode:text)",
    "job_output_dir(backendJobId:integer, sceneName:optional text)",
    "job_output_prefix(backendJobId:integer)",
    "output_local_state(backendJobId:integer, sceneName:optional text)",
    "output_local_counts(backendJobId:integer, sceneName:optional text)",
    "download_keys(backendJobId:integer, sceneName:optional text, keys:list of texts, onProgress:channel)",
    "output_dirs_scan()",
    "reveal_in_folder(path:text)",
    "open_log_dir()",
    "log_dir_get()",
    "render_resume_all()",
    "credits_check()",
    "render_jobs()",
    "render_job_meta()",
    "render_job_one(id:integer)",
    "job_failure_reason(id:integer)",
    "job_analysis_result(id:integer)",
    "job_plaintext_log(id:integer)",
    "job_qc_report(id:integer)",
    "job_board(id:integer)",
    "job_board_answer(id:integer, body:BoardAnswerReq)",
    "job_board_say(id:integer, body:BoardSayReq)",
    "job_board_flag(id:integer, body:BoardFlagReq)",
    "chat_dialogues(state:optional text, page:optional unsigned 32-bit integer)",
    "plugin_submissions()",
    "plugin_submit_load(submissionId:text)",
    "plugin_submit_action(submissionId:text, action:text, payload:JSON value)",
    "plugin_submit_result(submissionId:text)",
    "dcc_farm_versions()",
    "dcc_detect()",
    "dcc_detect_cached()",
    "dcc_browse_for_dcc(dcc:text, path:text, mustExist:optional boolean)",
    "dcc_farm_support()!",
    "dcc_install_plugin(dcc:text, version:text, confirm:boolean)",
    "dcc_repair_plugin(dcc:text, version:text)",
    "dcc_reinstall_plugin(dcc:text, version:text)",
    "dcc_uninstall_plugin(dcc:text, version:text)",
    "dcc_install_resume_all()",
    "dcc_set_managed(dcc:text, version:text, installPath:text, managed:boolean)",
    "dcc_open_plugin_folder(dcc:text, version:text)",
    "dcc_auto_manage_run(scope:text)",
    "dcc_auto_manage_running()!",
    "auto_manage_intro_ack()",
    "dcc_legacy_scan()",
    "dcc_legacy_cleanup()",
    "dcc_legacy_open_uninstaller()",
    "notify_permission_request()",
    "notify_prefs_get()",
    "notify_prefs_set(enabled:optional boolean, kinds:optional list of texts, asked:optional boolean)",
    "bell_list(limit:optional unsigned 32-bit integer)",
    "bell_mark_read(ids:optional list of integers)",
};

std::string describe(const CommandSpec& c) {
  std::string out(c.name);
  out += '(';
  bool first = true;
  for (const auto& a : c.args) {
    if (a.kind == ArgKind::managed) continue;
    if (!first) out += ", ";
    first = false;
    out += a.name;
    out += ':';
    out += arg_kind_text(a);
  }
  out += ')';
  if (c.synchronous) out += '!';
  if (c.body == nullptr) out += " [not built]";
  return out;
}

}  // namespace

TEST(CommandTable, NamesArgumentsAndKindsInDeclarationOrder) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 106u);
  ASSERT_EQ(std::size(kExpected), 106u);
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(describe(table[i]), kExpected[i]) << "entry " << i;
}

// Only these answer on the main thread; every other body (one that may read
// the keyring, the disk or the network) runs on the runtime, so a slow one
// never freezes the window and the tray.
TEST(CommandTable, ExactlyThreeCommandsAreSynchronous) {
  std::set<std::string> sync;
  for (const auto& c : command_table())
    if (c.synchronous) sync.insert(std::string(c.name));
  EXPECT_EQ(sync, (std::set<std::string>{"os_platform", "dcc_farm_support", "dcc_auto_manage_running"}));
}

TEST(CommandTable, ManagedStateComesFirstAndNamesTheRegisteredTypes) {
  auto managed = [](std::string_view name) {
    std::string out;
    for (const auto& a : find_command(name)->args)
      if (a.kind == ArgKind::managed) out += std::string(a.name) + "=" + std::string(a.type_name) + " ";
    return out;
  };
  EXPECT_EQ(managed("ui_zoom_set"), "ctx=AppContext ");
  EXPECT_EQ(managed("lifecycle_quit_confirm"), "state=LifecycleState ");
  EXPECT_EQ(managed("render_resume_all"), "ctx=AppContext pipeline=AutopackagePipeline ");
  EXPECT_EQ(managed("os_platform"), "");
  EXPECT_EQ(managed("auth_login"), "ctx=AppContext requester=AutoManageRequester ");
  EXPECT_EQ(managed("dcc_browse_for_dcc"), "ctx=AppContext machine=DccHost ");
  EXPECT_EQ(managed("dcc_set_managed"), "ctx=AppContext autoManage=AutoManageApp ");
  for (const auto& c : command_table()) {
    bool page_arg_seen = false;
    for (const auto& a : c.args) {
      if (a.kind != ArgKind::managed)
        page_arg_seen = true;
      else {
        EXPECT_FALSE(page_arg_seen) << c.name;
      }
    }
  }
}

TEST(CommandTable, NamesAndArgumentNamesAreUnique) {
  std::set<std::string_view> names;
  for (const auto& c : command_table()) {
    EXPECT_TRUE(names.insert(c.name).second) << "registered twice: " << c.name;
    std::set<std::string_view> args;
    for (const auto& a : c.args)
      EXPECT_TRUE(args.insert(a.name).second) << c.name << " declares " << a.name << " twice";
  }
}

TEST(CommandTable, LookUpIsExactAndCaseSensitive) {
  EXPECT_NE(find_command("os_platform"), nullptr);
  EXPECT_EQ(find_command("OS_PLATFORM"), nullptr);
  EXPECT_EQ(find_command("os_platform "), nullptr);
  EXPECT_EQ(find_command("os_"), nullptr);
  EXPECT_EQ(find_command(""), nullptr);
}
