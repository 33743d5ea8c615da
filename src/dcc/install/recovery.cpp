#include <mutex>

#include "util/error.hpp"
#include "dcc/companions.hpp"
#include "dcc/install/install_lock.hpp"
#include "dcc/install/ledger_passes.hpp"

namespace pmf::dcc::install {

namespace {

bool unfinished(const std::string& state) {
  return state != "installed" && state != "failed" && state != "deferred" && state != "uninstalled";
}

}  // namespace

std::uint64_t recover_on_startup(const DccHost& host, const state::DccStore& store) {
  const auto rows = store.ledger_recover_incomplete();
  auto& files = host.files();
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
    if (row->backup_path && files.exists(*row->backup_path)) {
      try {
        rollback_to_backup(files, *row->backup_path, row->target_dir);
      } catch (const std::exception&) {
      }
    }
    if (row->staging_path) {
      try {
        files.remove_all(*row->staging_path);
      } catch (const std::exception&) {
      }
    }
    try {
      store.ledger_mark_failed(row->id, kRecoveredMessage, host.now());
    } catch (const std::exception&) {
    }
  }
  return handled;
}

std::uint64_t resume_plugin_installs(const DccHost& host, const state::DccStore& store) {
  const std::uint64_t interrupted = recover_on_startup(host, store);
  return interrupted + apply_deferred_installs(host, store);
}

std::pair<std::uint64_t, std::uint64_t> auto_manage_recovery(const DccHost& host, const state::DccStore& store,
                                                             bool run_deferred) {
  const std::uint64_t interrupted = recover_on_startup(host, store);
  if (!run_deferred) return {interrupted, 0};
  return {interrupted, apply_deferred_installs(host, store)};
}

}  // namespace pmf::dcc::install
