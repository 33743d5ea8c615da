#pragma once
// The passes that bring plug-in folders back to a known state from the
// install ledger: the crash recovery of installs cut off half-way, and the
// deferred-install pass that finishes swaps left waiting while their DCC
// ran, with its sweep of deferred markers no row will apply. Each takes a
// folder's install lock while it works on it. Blocking.
#include <cstdint>
#include <utility>

#include "dcc/host.hpp"
#include "state/dcc_store.hpp"

namespace pmf::dcc::install {

inline constexpr std::string_view kRecoveredMessage = "recovered from crash — install was interrupted";
inline constexpr std::string_view kRetryPrefix = "deferred swap retry: ";

// Settles every row still in an intermediate state. A row is read again
// under its folder's lock and handled only when it is still unfinished then
// (a flow that held the lock may have finished it). Before the swap the
// install is undone (the row 'failed' with kRecoveredMessage); once the new
// tree stands at the target it is finished (loader files written, the
// backup dropped, the row 'installed'; when the loader files cannot be
// written and the backup is there, the install is undone instead); a backup
// is put back only where the new tree is not in place. An interrupted
// uninstall is finished. Answers
// the rows handled; throws "recover incomplete" when the rows cannot be read.
std::uint64_t recover_on_startup(const DccHost& host, const state::DccStore& store);
// Beside every folder the ledger names, under its lock: trash folders go,
// staging folders that no row will use, and such backups while the live
// folder stands. Failures are only logged.
void sweep_companions(const DccHost& host, const state::DccStore& store);

// Finishes, retries once, or gives up each 'deferred' row whose DCC is not
// running, then sweeps stale deferred markers. Answers the installs applied;
// throws "pending deferred" when the rows cannot be read.
std::uint64_t apply_deferred_installs(const DccHost& host, const state::DccStore& store);
void sweep_stale_deferred_markers(const DccHost& host, const state::DccStore& store);

// Recovery, then the deferred pass, then the companion sweep: the sum of
// both counts.
std::uint64_t resume_plugin_installs(const DccHost& host, const state::DccStore& store);
// Recovery, then the deferred pass when asked, then the companion sweep:
// (interrupted, applied).
std::pair<std::uint64_t, std::uint64_t> auto_manage_recovery(const DccHost& host, const state::DccStore& store,
                                                             bool run_deferred);

}  // namespace pmf::dcc::install
