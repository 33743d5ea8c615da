/*
 * Deletes a plug-in folder and what installs left around it, then closes its ledger rows. The
 * outer function takes the folder's lock and marks the rows before any file is touched; the inner
 * one removes the deferred install, the loader files, the folder, the legacy loaders and the
 * backups, and settles the ledger last. A marker, loader, folder or backup that is already gone is
 * skipped, so the removal can be run again after a partial one.
 */
#include "dcc/install/uninstall.hpp"

#include <mutex>

#include "dcc/companions.hpp"
#include "dcc/install/install_lock.hpp"
#include "dcc/install/legacy.hpp"
#include "dcc/install/pause_points.hpp"
#include "log/log.hpp"
#include "util/error.hpp"

namespace pmf::dcc::install {

namespace {
namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "pmf_desktop_lib::dcc::install";
std::string text(const fs::path& p) { return platform::path_text(p); }
std::string yes(bool b) { return b ? "true" : "false"; }
}  // namespace

std::string debug_text(const UninstallReport& r) {
  return "UninstallReport { plugin_dir_removed: " + yes(r.plugin_dir_removed) +
         ", pointers_removed: " + std::to_string(r.pointers_removed) + ", staged_removed: " + yes(r.staged_removed) +
         ", marker_removed: " + yes(r.marker_removed) + ", backups_removed: " + std::to_string(r.backups_removed) +
         ", ledger_rows: " + std::to_string(r.ledger_rows) + ", unmanaged_rows: " + std::to_string(r.unmanaged_rows) +
         " }";
}

UninstallReport uninstall_plugin_locked(const DccHost& host, const state::DccStore& store, DccKind kind,
                                        std::string_view version, const PluginTarget& target) {
  const fs::path& t = target.plugin_dir;
  auto& files = host.files();
  UninstallReport rep;
  const fs::path marker = companion_path(t, kDeferredSuffix);
  if (files.exists(marker)) {
    // Stays empty when the marker cannot be parsed; the staging step is then skipped, but the
    // marker itself is still removed below.
    std::optional<DeferredMarker> d;
    try {
      d = parse_deferred_marker(files, marker);
    } catch (const std::exception&) {
      // An unreadable marker names no staging folder to remove.
    }
    // The staging path comes from a file on disk, so it is deleted only if it passes as a staging
    // companion of this very target.
    if (d && is_companion_path(d->staging, t, kStagingSuffix, target.work_dir) && files.exists(d->staging)) {
      util::with_context("remove staged " + d->staging, [&] { discard_tree(files, d->staging, t); });
      rep.staged_removed = true;
    }
    // Goes after the staging folder: if that removal throws, the marker still names the folder for
    // the next attempt.
    util::with_context("remove marker " + text(marker), [&] { files.remove_file(marker); });
    rep.marker_removed = true;
  }
  // Loaders go before the folder, so that a stop in between leaves an unloaded folder and not a
  // loader pointing at a missing one.
  for (const auto& p : target.pointers) {
    if (!files.exists(p.path)) continue;
    util::with_context("remove pointer " + text(p.path), [&] { files.remove_file(p.path); });
    ++rep.pointers_removed;
  }
  install_pause_point("uninstall pointers removed");
  if (files.exists(t)) {
    util::with_context("remove plugin dir " + text(t), [&] { discard_tree(files, t, t); });
    rep.plugin_dir_removed = true;
  }
  install_pause_point("uninstall folder removed");
  if (kind == DccKind::max3ds) sweep_legacy_max_loaders(host);
  const std::string t_text = text(t);
  for (const auto& b : store.ledger_backup_paths(t_text)) {
    // A recorded path that is no backup companion of this target, or where nothing stands any
    // more, is passed over and not counted.
    if (!is_companion_path(b, t, kBackupSuffix, target.work_dir) || !files.occupied(b)) continue;
    util::with_context("remove backup " + b, [&] { discard_tree(files, b, t); });
    ++rep.backups_removed;
  }
  install_pause_point("uninstall backups removed");
  // An empty filter stands for every version, as a shared folder serves them all; otherwise only
  // the given version is unmanaged.
  std::optional<std::string> filter;
  if (!target.shared_install) filter = std::string(version);
  const auto [rows, unmanaged] = store.ledger_finish_uninstall(host.now(), t_text, kind_token(kind), filter);
  rep.ledger_rows = static_cast<std::uint64_t>(rows);
  rep.unmanaged_rows = static_cast<std::uint64_t>(unmanaged);
  log::info(kLogTarget, "plugin uninstalled", {log::display("dir", t_text), log::display("rep", debug_text(rep))});
  return rep;
}

UninstallReport uninstall_plugin(const DccHost& host, const state::DccStore& store, DccKind kind,
                                 std::string_view version, const PluginTarget& target) {
  // Taken before the ledger is touched and held until return, which is why the call below must be
  // the variant that does not lock.
  std::unique_lock lock(*install_lock(target.plugin_dir));
  const auto stamps = store.ledger_begin_uninstall(text(target.plugin_dir), host.now());
  install_pause_point("uninstalling");
  try {
    return uninstall_plugin_locked(host, store, kind, version, target);
  } catch (...) {
    // The undo has its own try block so that its failure is only logged and the rethrow below
    // still carries the uninstall's own error.
    try {
      store.ledger_undo_uninstall(stamps);
    } catch (const std::exception& e) {
      // The rows stay 'uninstalling': the next recovery finishes the uninstall.
      log::warn(kLogTarget, "uninstall failed and its ledger rows could not be put back",
                {log::display("dir", text(target.plugin_dir)), log::display("error", util::error_chain_text(e))});
    }
    throw;
  }
}

}  // namespace pmf::dcc::install
