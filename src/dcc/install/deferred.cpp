/*
 * Finishes plug-in installs that were staged but left waiting for the DCC to close.
 * apply_deferred_installs reads the deferred ledger rows, keeps back those whose program runs or
 * cannot be judged, and gives the others to apply_row. That function takes the folder's lock,
 * checks processes and ledger again, and ends in one Outcome, which handle turns into changes to
 * folders, marker and ledger. The ledger row and the marker beside the target must name the same
 * folders before anything is swapped. A final sweep removes markers that no deferred row will use.
 */
#include <mutex>
#include <set>
#include <variant>

#include "dcc/companions.hpp"
#include "dcc/install/install_lock.hpp"
#include "dcc/install/ledger_passes.hpp"
#include "dcc/install/legacy.hpp"
#include "dcc/marker.hpp"
#include "dcc/running.hpp"
#include "dcc/targets.hpp"
#include "log/log.hpp"
#include "util/best_effort.hpp"
#include "util/error.hpp"
#include "util/warn_on_failure.hpp"

namespace pmf::dcc::install {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "pmf_desktop_lib::dcc::install";
// Carries the two messages about removing a stale marker; the other messages here go to
// kLogTarget.
constexpr std::string_view kStatusLogTarget = "pmf_desktop_lib::dcc::plugin_status";

// The staged tree is live at the target, but nothing has been recorded yet; that is left to
// handle.
struct Applied {};
// Nothing is left to swap in, because the marker or the staged folder no longer exists. The
// payload may still be live, so handle looks before it fails the row.
struct Gone {
  std::string reason;
};
// The swap itself, or the marker check just before it, threw. This is the one outcome that leaves
// the row deferred for another try.
struct SwapFailed {
  std::string chain;
};
// The marker cannot be read or disagrees with its row, so the row is abandoned at once, without a
// retry.
struct GiveUp {
  std::string message;
};
using Outcome = std::variant<Applied, Gone, SwapFailed, GiveUp>;

std::string text(const fs::path& p) { return platform::path_text(p); }

// The marker, used only when it names the row's own folders (the writer
// writes the same texts): a damaged or edited marker must not make the
// pass rename or delete folders of its choosing.
DeferredMarker marker_of_row(platform::FileSystem& files, const fs::path& m, const state::LedgerRow& row) {
  DeferredMarker d = parse_deferred_marker(files, m);
  // The texts are compared exactly, so another spelling of the same folder is refused too. A row
  // without a staging path matches no marker.
  if (d.target != row.target_dir || !row.staging_path || d.staging != *row.staging_path)
    throw util::Error("it names other folders than its ledger row (staging " + d.staging + ", target " + d.target +
                      ")");
  return d;
}

// Where a backup would be when the marker cannot tell.
fs::path row_backup(const state::LedgerRow& row, const fs::path& target) {
  std::optional<fs::path> root;
  // The staging folder's parent is the root, the same derivation swap_marker uses for the swap.
  // Without a staging path, or with one that has no parent, the root stays empty.
  if (row.staging_path) {
    fs::path parent = fs::path(*row.staging_path).parent_path();
    if (!parent.empty()) root = parent;
  }
  return backup_folder_for(target, root);
}

// Reads the marker once more just before folders are renamed. The re-read only has to succeed; the
// paths used are those of d, which apply_row already checked against the same row.
Outcome swap_marker(platform::FileSystem& files, const fs::path& m, const state::LedgerRow& row,
                    const DeferredMarker& d, const fs::path& recorded_backup) {
  try {
    (void)marker_of_row(files, m, row);
  } catch (const std::exception& e) {
    return SwapFailed{util::error_chain_text(e)};
  }
  const fs::path s = d.staging, t2 = d.target;
  // A marker without staged files can do nothing more, so it is dropped here, and Gone lets handle
  // find out whether an earlier run already made the payload live.
  if (!files.exists(s)) {
    util::best_effort([&] { files.remove_file(m); });
    return Gone{"the staged files are gone"};
  }
  std::optional<fs::path> root;
  if (!s.parent_path().empty()) root = s.parent_path();
  std::optional<fs::path> backup;
  try {
    backup = swap_into_place(files, s, t2, root);
  } catch (const std::exception& e) {
    return SwapFailed{util::error_chain_text(e)};
  }
  // The old folder goes through its trash; a backup left by an earlier
  // attempt cut off between its renames goes too, the new tree being live.
  for (const fs::path& b : {backup.value_or(recorded_backup), recorded_backup}) {
    // When the swap answers no backup, or the recorded one, both rounds name the same folder. A
    // failed discard does not undo the swap.
    util::best_effort([&] { discard_tree(files, b, t2); });  // a leftover is swept by the next recovery
  }
  // The marker goes only after the swap. If the process stops in between, the next pass finds a
  // marker without staged files, gets Gone, and can still recognise the live payload by its
  // version.
  util::best_effort([&] { files.remove_file(m); });
  return Applied{};
}

// Holds references to apply_row's arguments and locals, so it must not outlive that call. The time
// is taken once, so each ledger write for the row carries the same value. The backup path is
// filled in before handle runs.
struct RowContext {
  const DccHost& host;
  const state::DccStore& store;
  const state::LedgerRow& row;  // as read again under the lock
  fs::path target, marker, backup;
  std::int64_t now;
};

// Restores, removes the row's staging folder and the marker, logs the
// message and marks the row failed with it. Never fails.
void abandon(const RowContext& c, std::string_view message) {
  auto& files = c.host.files();
  const auto& r = c.row;
  restore_from_backup(files, r, c.backup, c.target);
  // Whole or gone: a half-deleted staging folder must never be swapped in.
  if (r.staging_path) discard_staging(files, *r.staging_path, c.target);
  // Left, it is read only for a deferred row whose folders it names; this row is failed below.
  util::best_effort([&] { files.remove_file(c.marker); });
  log::warn(kLogTarget, message, {log::text("dcc", r.dcc), log::display("target", r.target_dir)});
  // The state changes last: if the process stops earlier, the row is still deferred and a later
  // pass takes it up again.
  mark_ledger_failed(c.store, r.id, message, c.now);
}

// Answers whether an install was applied and recorded.
bool handle(const RowContext& c, Outcome outcome) {
  auto& files = c.host.files();
  const auto& r = c.row;
  if (std::holds_alternative<Applied>(outcome)) {
    // Old loaders are swept only once the new tree is live; a failed swap leaves them in place.
    if (r.dcc == "3dsmax") sweep_legacy_max_loaders(c.host);
    return write_plugin_marker(c.host, c.store, r, c.target, "deferred swap applied", c.now);
  }
  if (auto* g = std::get_if<Gone>(&outcome)) {
    // A healthy folder at the row's own version counts as this install already done. With a row
    // for 1.4.0, a live 1.4.0 is recorded as installed, while a live 1.3.0 falls through and the
    // row is failed.
    if (read_marker_version(files, c.target) == FolderHealth::healthy) {
      auto live = read_plugin_marker(files, c.target);
      if (live && compare_versions(live->plugin_version, r.plugin_version) == 0) {
        (void)write_plugin_marker(c.host, c.store, r, c.target,
                                  "nothing left to apply but the payload is live — recorded as installed", c.now);
        // False although the row was settled, because this pass swapped nothing and must not count
        // it.
        return false;
      }
    }
    const std::string msg = "deferred install could not be finished: " + g->reason + " and nothing of version " +
                            r.plugin_version + " is installed — click Install";
    log::warn(kLogTarget, msg, {log::text("dcc", r.dcc), log::display("target", r.target_dir)});
    util::best_effort([&] { files.remove_file(c.marker); });
    mark_ledger_failed(c.store, r.id, msg, c.now);
    return false;
  }
  if (auto* f = std::get_if<SwapFailed>(&outcome)) {
    // Restoring comes before the choice between retrying and giving up, so a swap cut off between
    // its renames does not leave the target empty until the next pass.
    restore_from_backup(files, r, c.backup, c.target);
    // The prefix in last_error is the memory of an earlier failure. The first failure stores
    // prefix plus cause and keeps the row deferred; the second finds the prefix and abandons. The
    // copy in r was read before this attempt wrote to the ledger, so it shows earlier failures
    // only.
    if (r.last_error && r.last_error->starts_with(kRetryPrefix)) {
      abandon(c,
              "finishing the deferred install failed twice: " + f->chain + " — click Install or Repair to reinstall");
    } else {
      log::warn(kLogTarget, "deferred swap failed, will retry once at the next scan/launch: " + f->chain,
                {log::text("dcc", r.dcc), log::display("target", r.target_dir)});
      // If the note cannot be written, the next failure is treated as a first one again.
      util::warn_on_failure(kLogTarget, "the install ledger did not take the swap's failure",
                            [&] { c.store.ledger_note_error(r.id, std::string(kRetryPrefix) + f->chain, c.now); });
    }
    return false;
  }
  abandon(c, std::get<GiveUp>(outcome).message);
  return false;
}

// One row under its folder's lock; answers whether it was applied.
bool apply_row(const DccHost& host, const state::DccStore& store, const state::LedgerRow& first,
               const std::vector<std::string>& fragments) {
  // Waiting for the lock can outlast the caller's process check, so both the process state and the
  // row are read again once it is held.
  std::unique_lock lock(*install_lock(first.target_dir));
  const RunningState now_running = dcc_running_state(*host.processes, fragments);
  // Not knowing is treated like running: the row stays deferred and no error is noted, so its
  // single retry is not used up.
  if (now_running == RunningState::unknown) {
    log::info(kLogTarget,
              "deferred swap kept: the process list cannot be read, so nobody can tell whether the DCC is closed",
              {log::text("dcc", first.dcc), log::display("target", first.target_dir)});
    return false;
  }
  if (now_running == RunningState::running) {
    log::info(kLogTarget, "deferred swap kept: DCC started while waiting for the install lock",
              {log::text("dcc", first.dcc), log::display("target", first.target_dir)});
    return false;
  }
  std::optional<state::LedgerRow> again;
  try {
    again = store.ledger_get(first.id);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "deferred: ledger re-read failed, skipping this row for now",
              {log::num("id", first.id), log::display("error", util::error_chain_text(e))});
    return false;
  }
  if (!again || again->state != state::LedgerState::deferred) return false;  // another flow finished it meanwhile
  const state::LedgerRow& r = *again;
  auto& files = host.files();
  RowContext c{host, store, r, fs::path(first.target_dir), {}, {}, host.now()};
  c.marker = companion_path(c.target, kDeferredSuffix);
  // Without a marker the backup path can only be worked out from the row.
  if (!files.exists(c.marker)) {
    c.backup = row_backup(r, c.target);
    return handle(c, Gone{"the deferred marker is gone"});
  }
  std::optional<DeferredMarker> d;
  try {
    d = marker_of_row(files, c.marker, r);
  } catch (const std::exception& e) {
    c.backup = row_backup(r, c.target);
    return handle(c, GiveUp{"the deferred marker " + text(c.marker) + " is unreadable: " + util::error_chain_text(e)});
  }
  c.backup = deferred_backup_path(*d);
  try {
    // The backup path is recorded before the first rename, so the old folder can be found after an
    // interruption. If the write fails, nothing has been moved yet and the row can simply wait.
    store.ledger_set_state(r.id, state::LedgerState::deferred, std::nullopt, text(c.backup), c.now);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "deferred: could not record the backup path, skipping this row for now",
              {log::num("id", r.id), log::display("error", util::error_chain_text(e))});
    return false;
  }
  return handle(c, swap_marker(files, c.marker, r, *d, c.backup));
}

}  // namespace

// One process listing filters all rows, then apply_row decides each remaining one under its lock.
// The result counts rows swapped and recorded. A failure to list the deferred rows is passed on to
// the caller.
std::uint64_t apply_deferred_installs(const DccHost& host, const state::DccStore& store) {
  const auto rows = store.ledger_pending_deferred();
  std::vector<DccProcessSpec> specs;
  std::set<std::string> seen, unknown;
  for (const auto& r : rows) {
    // Each token is looked up once, so three 3dsmax rows add a single process spec.
    if (!seen.insert(r.dcc).second) continue;
    if (auto k = dcc_from_token(r.dcc))
      specs.push_back(dcc_process_spec(*k));
    else
      unknown.insert(r.dcc);
  }
  std::set<std::string> running;
  bool unreadable = false;
  try {
    running = running_dcc_tokens(*host.processes, specs);
  } catch (const std::exception&) {
    // Nobody can tell which programs are closed: keep every row waiting.
    unreadable = true;
  }
  std::uint64_t applied = 0;
  for (const auto& r : rows) {
    // This test has to stay ahead of the apply_row call, which dereferences dcc_from_token without
    // checking it.
    if (unknown.count(r.dcc)) {
      log::warn(kLogTarget, "deferred swap kept: unknown DCC token, cannot check whether it is running",
                {log::text("dcc", r.dcc), log::display("target", r.target_dir)});
      continue;
    }
    if (unreadable) {
      log::info(kLogTarget,
                "deferred swap kept: the process list cannot be read, so nobody can tell whether the DCC is closed",
                {log::text("dcc", r.dcc), log::display("target", r.target_dir)});
      continue;
    }
    if (running.count(r.dcc)) {
      log::info(kLogTarget, "deferred swap kept: DCC still running",
                {log::text("dcc", r.dcc), log::display("target", r.target_dir)});
      continue;
    }
    if (apply_row(host, store, r, dcc_process_fragments(*dcc_from_token(r.dcc)))) ++applied;
  }
  // Runs after the rows, so markers are judged against the ledger as this pass left it.
  sweep_stale_deferred_markers(host, store);
  return applied;
}

void sweep_stale_deferred_markers(const DccHost& host, const state::DccStore& store) {
  std::vector<std::string> dirs;
  try {
    dirs = store.ledger_target_dirs();
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "stale-marker sweep: could not list ledger dirs",
              {log::display("error", util::error_chain_text(e))});
    return;
  }
  auto& files = host.files();
  for (const auto& t_text : dirs) {
    const fs::path t = t_text;
    const fs::path m = companion_path(t, kDeferredSuffix);
    // A cheap look without the lock; it is repeated below because another flow may settle the
    // marker during the wait.
    if (!files.exists(m)) continue;
    std::unique_lock lock(*install_lock(t_text));
    std::vector<state::LedgerRow> pending;
    try {
      // Read afresh under each folder's lock. An older list could lack a row deferred meanwhile,
      // and its marker would be deleted as stale.
      pending = store.ledger_pending_deferred();
    } catch (const std::exception&) {
      continue;
    }
    if (!files.exists(m) || has_deferred_row(t, pending)) continue;
    try {
      const DeferredMarker d = parse_deferred_marker(files, m);
      // The staging path comes from the marker file, so the tree is discarded only when
      // is_companion_path accepts it as this target's staging folder. Otherwise just the marker is
      // removed.
      if (is_companion_path(d.staging, t, kStagingSuffix, work_dir_of_folder(host, t)) && files.exists(d.staging))
        discard_tree(files, d.staging, t);
    } catch (const std::exception&) {
      // An unreadable marker goes all the same.
    }
    try {
      files.remove_file(m);
      log::info(kStatusLogTarget, "removed a stale deferred-install marker (no ledger row will apply it)",
                {log::display("marker", text(m))});
    } catch (const std::exception& e) {
      log::warn(kStatusLogTarget, "could not remove a stale deferred-install marker",
                {log::display("marker", text(m)), log::display("error", e.what())});
    }
  }
}

}  // namespace pmf::dcc::install
