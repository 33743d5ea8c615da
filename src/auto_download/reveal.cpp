/*
 * Resolves and opens the log folder, and shows downloaded items through the desktop, with a
 * separate command error code for each kind of refusal. The log commands take the folder as an
 * optional, the form in which it is resolved, and stop when it is empty. A path to show is first
 * resolved on disk together with the configured root, and the two are compared only then; the
 * desktop is asked last, once the path is known to lie inside.
 */
#include "auto_download/reveal.hpp"

#include <sys/stat.h>

#include <system_error>

#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "log/setup.hpp"
#include "platform/desktop.hpp"
#include "platform/known_folders.hpp"
#include "util/utf8.hpp"

namespace pmf::auto_download {

namespace fs = std::filesystem;

namespace {

// The result refers into the caller's optional, so it must not be kept longer than that.
const fs::path& require_log_dir(const std::optional<fs::path>& dir) {
  if (!dir) throw command::CmdError(command::Code::shell_no_log_dir, "the application log folder is unknown");
  return *dir;
}

// Component by component: the folder itself counts as inside.
bool lies_within(const fs::path& p, const fs::path& folder) {
  // With the folder /data/out, the path /data/output/a fails at its third component, "output"
  // against "out"; a plain text prefix would have matched.
  auto a = p.begin(), b = folder.begin();
  for (; b != folder.end(); ++a, ++b) {
    if (b->empty()) continue;
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> resolve_log_dir() {
  return log::app_log_folder(platform::resolve_known_folders(platform::process_environment()).state_home);
}

util::OrderedJson log_dir_get(const std::optional<fs::path>& log_dir) {
  return util::utf8_lossy(require_log_dir(log_dir).string());
}

util::OrderedJson open_log_dir(platform::Desktop& desktop, const std::optional<fs::path>& log_dir) {
  const fs::path& dir = require_log_dir(log_dir);
  std::error_code ec;
  // The error code is not read: opening is tried in any case, and a failure there is what the
  // caller hears of.
  fs::create_directories(dir, ec);
  try {
    desktop.open_path(util::utf8_lossy(dir.string()));
  } catch (const std::exception& e) {
    throw command::CmdError(command::Code::shell_open_failed, e.what());
  }
  return nullptr;
}

util::OrderedJson reveal_in_folder(context::AppContext& ctx, platform::Desktop& desktop, const std::string& path) {
  std::optional<std::string> folder = ctx.realtime_store.auto_download_config_or_default().dest_folder;
  if (!folder) throw command::CmdError(command::Code::shell_no_download_folder, "no download folder is configured");
  std::error_code ec;
  // Both paths go through canonical, which follows links and removes "..", so a link inside the
  // root that leads elsewhere is judged by its destination. It also requires that the path exists.
  fs::path root = fs::canonical(*folder, ec);
  if (ec)
    throw command::CmdError(command::Code::shell_path_not_found, "download folder " + *folder + ": " + ec.message());
  fs::path target = fs::canonical(path, ec);
  if (ec) throw command::CmdError(command::Code::shell_path_not_found, path + ": " + ec.message());
  if (!lies_within(target, root))
    throw command::CmdError(command::Code::shell_path_not_allowed,
                            "refused to reveal a path outside the download folder");
  struct stat st {};
  // A failed lstat counts as "not a folder" and takes the reveal branch.
  bool plain_dir = ::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  try {
    if (plain_dir)
      desktop.open_path(util::utf8_lossy(target.string()));
    else
      desktop.reveal_path(util::utf8_lossy(target.string()));
  } catch (const std::exception& e) {
    throw command::CmdError(command::Code::shell_open_failed, e.what());
  }
  return nullptr;
}

}  // namespace pmf::auto_download
