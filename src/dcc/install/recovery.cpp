#include <mutex>
#include <set>

#include "dcc/companions.hpp"
#include "dcc/install/install_lock.hpp"
#include "dcc/install/ledger_passes.hpp"
#include "dcc/install/legacy.hpp"
#include "dcc/install/staged_install.hpp"
#include "dcc/install/uninstall.hpp"
#include "dcc/marker.hpp"
#include "dcc/targets.hpp"
#include "log/log.hpp"
#include "util/best_effort.hpp"
#include "util/error.hpp"

namespace pmf::dcc::install {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "pmf_desktop_lib::dcc::install";

std::string text(const fs::path& p) { return platform::path_text(p); }

using state::LedgerState;

// An unknown state counts as cut off: recovery marks such a row failed.
bool unfinished(LedgerState s) {
  return s != LedgerState::installed && s != LedgerState::failed && s != LedgerState::deferred &&
         s != LedgerState::uninstalled;
}

bool exists(platform::FileSystem& files, const std::optional<std::string>& p) { return p && files.exists(*p); }

// A companion folder of the row's; a leftover is swept at the next start.
void discard_companion(platform::FileSystem& files, const std::optional<std::string>& p, const fs::path& target) {
  if (p) util::best_effort([&] { discard_tree(files, *p, target); });
}

void mark_failed(const DccHost& host, const state::DccStore& store, std::int64_t id, std::string_view why) {
  mark_ledger_failed(store, id, why, host.now());
}

// The target as the row's install resolved it, for its loader files; none
// when it no longer resolves to the row's folder (the environment moved).
std::optional<PluginTarget> row_target(const DccHost& host, const state::LedgerRow& row, const std::string& version,
                                       const std::string& plugin_version) {
  const auto kind = dcc_from_token(row.dcc);
  if (!kind) return std::nullopt;
  try {
    PluginTarget t = plugin_target_dirs(host, *kind, version, "windows", plugin_version);
    if (text(t.plugin_dir) != row.target_dir) return std::nullopt;
    return t;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The new tree is whole at T (it got its marker while it was the staging
// folder): the install is finished rather than undone. False when its
// loader files cannot be written and the whole backup can come back instead.
bool roll_forward(const DccHost& host, const state::DccStore& store, const state::LedgerRow& row,
                  const std::string& marker_text, const PluginMarker& marker) {
  auto& files = host.files();
  const fs::path t = row.target_dir;
  const std::string version = row.dcc_version == "*" ? marker.dcc_version : row.dcc_version;
  const auto target = row_target(host, row, version, row.plugin_version);
  try {
    if (!target)
      throw util::Error("the plug-in folder of " + row.dcc + " " + version + " no longer resolves to " +
                        row.target_dir);
    write_pointer_files(files, target->pointers);
    if (row.dcc == "3dsmax") sweep_legacy_max_loaders(host);
  } catch (const std::exception& e) {
    if (exists(files, row.backup_path)) return false;
    mark_failed(host, store, row.id,
                "the new plug-in is in place but its loader files could not be written after a crash: " +
                    util::error_chain_text(e) + " — click Install or Repair");
    return true;
  }
  discard_companion(files, row.backup_path, t);
  discard_companion(files, row.staging_path, t);
  try {
    store.ledger_mark_installed(row.id, marker_text, host.now());
    log::info(
        kLogTarget, "recovered from crash — the install was finished",
        {log::text("dcc", row.dcc), log::display("target", row.target_dir), log::text("version", row.plugin_version)});
  } catch (const std::exception&) {
    // Found again at the next recovery, which finishes it the same way.
  }
  return true;
}

// What stands at T is the new tree when a row that reached the swap finds
// its own marker there.
std::optional<std::pair<std::string, PluginMarker>> new_tree_at(platform::FileSystem& files,
                                                                const state::LedgerRow& row) {
  try {
    std::string marker_text = files.read_file(fs::path(row.target_dir) / std::string(kMarkerFile));
    auto m = parse_plugin_marker(marker_text);
    if (!m || compare_versions(m->plugin_version, row.plugin_version) != 0) return std::nullopt;
    return std::pair{std::move(marker_text), std::move(*m)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An uninstall cut off half-way is finished: its rows already say so.
void finish_uninstall(const DccHost& host, const state::DccStore& store, const state::LedgerRow& row) {
  const auto kind = dcc_from_token(row.dcc);
  if (!kind) {
    mark_failed(host, store, row.id, kRecoveredMessage);
    return;
  }
  PluginTarget target;
  if (auto t = row_target(host, row, row.dcc_version, "")) {
    target = std::move(*t);
  } else {
    target.plugin_dir = row.target_dir;  // its loader files cannot be told any more
    target.work_dir = work_dir_of_folder(host, target.plugin_dir);
  }
  target.shared_install = row.dcc_version == "*";
  try {
    (void)uninstall_plugin_locked(host, store, *kind, row.dcc_version, target);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "recovered from crash — the uninstall could not be finished",
              {log::display("target", row.target_dir), log::display("error", util::error_chain_text(e))});
  }
}

// The row then says what the folder is, not which step was cut off: a
// whole plug-in there (the one the user had) carries no failure, as after
// a repair that finds the folder healthy.
void keep_failure_only_if_broken(const DccHost& host, const state::DccStore& store, const state::LedgerRow& row) {
  if (!plugin_folder_whole(host.files(), row.target_dir)) return;
  try {
    (void)store.ledger_clear_failed_errors(row.target_dir);
    log::info(kLogTarget, "recovered from crash — the plug-in in place is whole",
              {log::display("target", row.target_dir)});
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "recovered from crash — the whole plug-in still reads as failed (ledger not written)",
              {log::display("target", row.target_dir), log::display("error", util::error_chain_text(e))});
  }
}

// One interrupted row, under its folder's lock.
void recover_row(const DccHost& host, const state::DccStore& store, const state::LedgerRow& row) {
  auto& files = host.files();
  const fs::path t = row.target_dir;
  if (row.state == LedgerState::uninstalling) {
    finish_uninstall(host, store, row);
    return;
  }
  if (row.state == LedgerState::staged || row.state == LedgerState::swapping || row.state == LedgerState::swapped) {
    const bool backup = exists(files, row.backup_path), at_t = files.exists(t);
    // 'swapped' comes after both renames; before it (a first install goes
    // from 'staged' to its one rename) the staging folder is gone only by
    // the rename that put it at T.
    const bool in_place =
        at_t && (row.state == LedgerState::swapped || (row.staging_path && !files.exists(*row.staging_path)));
    if (in_place) {
      if (auto fresh = new_tree_at(files, row); fresh && roll_forward(host, store, row, fresh->first, fresh->second))
        return;
    }
    // Otherwise the plug-in the user had is the backup, whole: it was made
    // by one rename and is only ever deleted through its trash.
    if (backup) {
      try {
        rollback_to_backup(files, *row.backup_path, t);
      } catch (const std::exception& e) {
        log::error(kLogTarget, "recovery: could NOT restore the plugin dir from its backup",
                   {log::display("target", row.target_dir), log::display("backup", *row.backup_path),
                    log::display("error", util::error_chain_text(e))});
      }
    }
  }
  discard_companion(files, row.staging_path, t);
  mark_failed(host, store, row.id, kRecoveredMessage);
  keep_failure_only_if_broken(host, store, row);
}

// The folders a target's companions may lie in: beside it, and where its
// rows put staging and backup folders (a work folder).
std::set<fs::path> companion_folders(const fs::path& t, const std::vector<state::LedgerRow>& rows) {
  std::set<fs::path> out{companion_path(t, kTrashSuffix).parent_path()};
  for (const auto& r : rows) {
    if (r.staging_path) out.insert(fs::path(*r.staging_path).parent_path());
    if (r.backup_path) out.insert(fs::path(*r.backup_path).parent_path());
  }
  return out;
}

// Under the folder's lock: trash always goes; staging folders once no row
// will use them (nothing unfinished or deferred), backups then too if the
// live folder stands, so a backup is never the only copy removed.
void sweep_target(const DccHost& host, const state::DccStore& store, const std::string& t_text) {
  const fs::path t = t_text;
  std::unique_lock lock(*install_lock(t_text));
  std::vector<state::LedgerRow> rows;
  try {
    rows = store.ledger_rows_for_target(t_text);
  } catch (const std::exception&) {
    return;
  }
  auto& files = host.files();
  bool pending = false;
  for (const auto& r : rows) pending = pending || unfinished(r.state) || r.state == LedgerState::deferred;
  // A sweep: what stays is swept again at the next start.
  const auto remove = [&](const fs::path& p) {
    util::best_effort([&] {
      if (files.occupied(p)) files.remove_all(p);
    });
  };
  for (const auto& folder : companion_folders(t, rows)) {
    remove(folder / companion_path(t, kTrashSuffix).filename());
    if (pending) continue;
    remove(folder / companion_path(t, kStagingSuffix).filename());
    if (!files.exists(t)) continue;
    const fs::path b = folder / companion_path(t, kBackupSuffix).filename();
    util::best_effort([&] { discard_tree(files, b, t); });
  }
}

}  // namespace

std::uint64_t recover_on_startup(const DccHost& host, const state::DccStore& store) {
  const auto rows = store.ledger_recover_incomplete();
  std::uint64_t handled = 0;
  for (const auto& first : rows) {
    std::unique_lock lock(*install_lock(first.target_dir));
    std::optional<state::LedgerRow> row;
    try {
      row = store.ledger_get(first.id);
    } catch (const std::exception&) {
      continue;  // found again at the next recovery
    }
    if (!row || !unfinished(row->state)) continue;
    ++handled;
    recover_row(host, store, *row);
  }
  return handled;
}

void sweep_companions(const DccHost& host, const state::DccStore& store) {
  std::vector<std::string> dirs;
  try {
    dirs = store.ledger_target_dirs();
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "companion sweep: could not list ledger dirs",
              {log::display("error", util::error_chain_text(e))});
    return;
  }
  for (const auto& t : dirs) sweep_target(host, store, t);
}

std::uint64_t resume_plugin_installs(const DccHost& host, const state::DccStore& store) {
  const std::uint64_t interrupted = recover_on_startup(host, store);
  const std::uint64_t applied = apply_deferred_installs(host, store);
  sweep_companions(host, store);
  return interrupted + applied;
}

std::pair<std::uint64_t, std::uint64_t> auto_manage_recovery(const DccHost& host, const state::DccStore& store,
                                                             bool run_deferred) {
  const std::uint64_t interrupted = recover_on_startup(host, store);
  const std::uint64_t applied = run_deferred ? apply_deferred_installs(host, store) : 0;
  sweep_companions(host, store);
  return {interrupted, applied};
}

}  // namespace pmf::dcc::install
