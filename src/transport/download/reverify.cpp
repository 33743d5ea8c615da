// The tail of an earlier run, read once more before its rows are trusted.
#include <map>
#include <sstream>
#include <system_error>

#include "log/log.hpp"
#include "transport/download/prefix_download.hpp"
#include "util/runtime.hpp"

namespace pmf::transport::download {

namespace fs = std::filesystem;

namespace {

// Compares length alone, so a file of the right size with damaged bytes still passes. A missing or
// unreadable path sets ec and counts as not in place, without throwing.
bool done_file_in_place(const state::DownloadFileRow& r) {
  std::error_code ec;
  auto size = fs::file_size(r.local_path, ec);
  return !ec && size == static_cast<std::uint64_t>(r.expected_size);
}

}  // namespace

// Changes the store and the caller's rows together, so the rows stay usable without another
// select. Of three done rows expecting 100 bytes, with 100, 40 and nothing on disk, the last two
// turn pending and the result is 2. A row without an id is passed over, because the reset needs
// one.
std::uint64_t refetch_lost_done_files(const state::DownloadStore& store, const std::string& job_id,
                                      std::vector<state::DownloadFileRow>& rows) {
  std::uint64_t lost = 0;
  for (auto& r : rows) {
    if (!r.is(state::DownloadFileState::done) || !r.id || done_file_in_place(r)) continue;
    // The store goes first: if it throws, this row still says done in memory, while rows handled
    // before it stay reset.
    store.reset_download_file(*r.id, r.local_path, r.expected_size, r.expected_etag, r.is_ranged);
    r.state = state::DownloadFileState::pending;
    ++lost;
  }
  if (lost > 0)
    log::info(kLogTarget, "done files of a download taken up are gone or short — fetching them again",
              {log::text("job_id", job_id), log::num("files", lost)});
  return lost;
}

bool left_to_fetch(const state::DownloadFileRow& r) {
  using S = state::DownloadFileState;
  return r.is(S::pending) || r.is(S::in_progress) || r.is(S::verifying);
}

// Walks the manifest rather than the rows, so a done row whose key is no longer listed drops out.
// What lands in to_reverify is also in done_in_ledger.
LedgerLoad load_download_ledger(const state::DownloadStore& store, const std::string& job_id,
                                const std::vector<DownloadEntry>& manifest) {
  // A failed read travels: the start's caller answers it as "internal".
  auto rows = util::with_context("select download_files", [&] { return store.select_download_files(job_id); });
  std::set<std::string> recent = store.select_done_files_to_reverify(job_id);
  // Holds pointers into rows, which must not grow or be reordered while this map is in use.
  std::map<std::string, const state::DownloadFileRow*> done;
  for (const auto& r : rows)
    if (r.is(state::DownloadFileState::done)) done[r.key] = &r;
  LedgerLoad out;
  for (const auto& e : manifest) {
    auto it = done.find(e.key);
    if (it == done.end()) continue;
    const auto& row = *it->second;
    // Only the listed version counts as done; a replaced object is fetched.
    if (row.expected_etag != e.etag || static_cast<std::uint64_t>(row.expected_size) != e.size) continue;
    out.done_in_ledger.insert(e.key);
    // A done file the user deleted stays deleted.
    std::error_code ec;
    // When exists() fails with an error it gives false, so the file is not queued for the check
    // but still counts as done.
    if (recent.count(e.key) && fs::exists(row.local_path, ec)) out.to_reverify.push_back(e);
  }
  return out;
}

// False means nothing was started and on_end will not be called: the destination lock was not
// obtained, or the job already has a cancel entry. After true, on_end runs at the end of the
// spawned task.
bool reverify_done_downloads(std::vector<DownloadEntry> files, const DownloadServices& sv, const std::string& job_id,
                             const std::string& prefix, const fs::path& dest, bool stable_id,
                             std::function<void(const RunSummary&)> on_end) {
  auto locked = lock_destination({}, dest, job_id, sv.dest_locks);
  if (!std::holds_alternative<DestLease>(locked)) return false;
  auto lease = std::make_shared<DestLease>(std::move(std::get<DestLease>(locked)));
  std::uint64_t total = 0;
  for (const auto& e : files) total += e.size;
  auto progress = std::make_shared<ProgressEmitter>(ProgressSink{}, total, static_cast<std::uint32_t>(files.size()));
  DownloadTuning tuning;
  tuning.stable_id = stable_id;
  auto run = build_run_context(new_download_signer(sv.sign_api, sv.http, sv.clock), *sv.byte_budget, *sv.store,
                               progress, job_id, prefix, dest, tuning);
  // Without a global switch from the services, the run keeps the one build_run_context made, which
  // starts off.
  if (sv.global_pause) run->global_pause = sv.global_pause;
  auto guard = std::make_shared<PauseSwitchRegistry::Guard>(
      PauseSwitchRegistry::acquire(sv.pauses, TransferFamily::download, job_id));
  run->job_pause = guard->sw();
  {
    // Lookup and insert share one lock, so two starts of the same job cannot both register. The
    // stored stop source shares its state with the run's, so a stop requested through the map
    // reaches this run.
    auto map = sv.cancels->lock();
    if (map->count(job_id)) return false;
    (*map)[job_id] = run->cancelled;
  }
  log::info(kLogTarget, "re-verifying the done files an earlier run wrote (B4583)",
            {log::text("job_id", job_id), log::num("files", static_cast<std::uint64_t>(files.size()))});
  CancelsMap* cancels = sv.cancels;
  // The task outlives this call, so it captures by value; lease and guard stay held until it lets
  // go of them.
  spawn_run_task(
      sv, run, [run, files = std::move(files), lease, guard, cancels, on_end, keep_alive = sv.keep_alive]() mutable {
        RunSummary summary = run_download(std::move(files), *run);
        if (!summary.complete) {
          log::warn(kLogTarget, "done re-verify ended incomplete — a damaged file may still be on disk",
                    {log::text("job_id", run->job_id),
                     log::display("state", "IncompleteRetryable { failed: " + std::to_string(summary.failed) + " }")});
        }
        // The cancel entry, lease and guard go before on_end, so a callback that starts the job
        // again does not run into this run's own hold on it.
        remove_cancel_entry(*cancels, run->job_id, run->cancelled);
        lease->release();
        guard.reset();
        if (on_end) on_end(summary);
        run.reset();
      });
  return true;
}

}  // namespace pmf::transport::download
