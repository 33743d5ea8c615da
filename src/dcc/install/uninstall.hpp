#pragma once
// Removes the farm's plug-in from one DCC version's target and forgets it:
// the folder, its loader files, a waiting deferred install, the backups the
// ledger recorded, for 3ds Max the pre-0.1.8 loaders; then the ledger rows
// end 'uninstalled' and the version (every version of a shared folder) is
// no longer managed. Holds the folder's install lock throughout. Blocking.
#include <cstdint>
#include <string>
#include <string_view>

#include "dcc/host.hpp"
#include "dcc/targets.hpp"
#include "state/dcc_store.hpp"

namespace pmf::dcc::install {

struct UninstallReport {
  bool plugin_dir_removed = false;
  std::uint64_t pointers_removed = 0;
  bool staged_removed = false;
  bool marker_removed = false;  // the deferred-install marker
  std::uint64_t backups_removed = 0;
  std::uint64_t ledger_rows = 0;
  std::uint64_t unmanaged_rows = 0;
  bool operator==(const UninstallReport&) const = default;
};
// UninstallReport { plugin_dir_removed: true, ... } for the log line.
std::string debug_text(const UninstallReport& r);

// Throws at the first failure ("remove pointer P", "ledger backup paths", ...);
// what was removed before stays removed, the ledger rows keep their states.
// Folders are moved to their trash in one step before they are deleted, and
// the rows read 'uninstalling' while the files go: a kill leaves each folder
// whole or gone, and the next recovery finishes the uninstall.
UninstallReport uninstall_plugin(const DccHost& host, const state::DccStore& store, DccKind kind,
                                 std::string_view version, const PluginTarget& target);
// The steps alone, the folder's lock held by the caller (the recovery's
// finish of an interrupted uninstall).
UninstallReport uninstall_plugin_locked(const DccHost& host, const state::DccStore& store, DccKind kind,
                                        std::string_view version, const PluginTarget& target);

}  // namespace pmf::dcc::install
