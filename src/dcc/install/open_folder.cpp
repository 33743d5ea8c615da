/*
 * Finds the plug-in folder of a DCC version and has the desktop open it, or its parent while the
 * plug-in folder is absent. The command checks its arguments on the calling thread, then hands the
 * blocking half to a worker task. Each failing step becomes a CmdError with its own code.
 */
#include "dcc/install/open_folder.hpp"

#include "command/cmd_error.hpp"
#include "dcc/install/install_flow.hpp"
#include "dcc/install/worker_task.hpp"
#include "dcc/targets.hpp"
#include "platform/desktop.hpp"
#include "util/error.hpp"

namespace pmf::dcc::install {

namespace {

namespace fs = std::filesystem;

// A path without metadata and a path that is not a folder both count as missing.
bool existing_dir(platform::FileSystem& files, const fs::path& p) {
  auto m = files.metadata(p);
  return m && m->is_dir;
}

}  // namespace

std::string open_plugin_folder_blocking(platform::Desktop& desktop, const DccHost& host, DccKind kind,
                                        const std::string& version) {
  PluginTarget t;
  try {
    t = plugin_target_dirs(host, kind, version, "windows", "");
  } catch (const std::exception& e) {
    throw command::cmd_error_new(command::Code::dcc_target_unresolved, util::error_chain_text(e));
  }
  auto& files = host.files();
  fs::path pick = t.plugin_dir;
  // Only one level up is tried: with a/b/plugin and a/b both missing, the check below throws and
  // names a/b, even if a exists.
  if (!existing_dir(files, pick) && t.plugin_dir.has_parent_path()) pick = t.plugin_dir.parent_path();
  if (!existing_dir(files, pick))
    throw command::cmd_error_new(command::Code::dcc_folder_missing,
                                 platform::path_text(pick) + " does not exist yet — install the plugin first");
  const std::string shown = platform::path_text(pick);
  try {
    desktop.open_path(shown);
  } catch (const std::exception& e) {
    throw command::cmd_error_new(command::Code::shell_open_failed, util::error_chain_text(e));
  }
  return shown;
}

std::string dcc_open_plugin_folder(platform::Desktop& desktop, const DccHost& host, const std::string& dcc,
                                   const std::string& version) {
  const DccKind kind = require_dcc_kind(dcc);
  const std::string v = require_dcc_version(version);
  // The desktop is captured by reference and must outlive the task; host, kind and version are
  // copied.
  return run_command_task("open folder task",
                          [&desktop, host, kind, v] { return open_plugin_folder_blocking(desktop, host, kind, v); });
}

}  // namespace pmf::dcc::install
