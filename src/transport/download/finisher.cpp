#include "transport/download/finisher.hpp"

#include <algorithm>
#include <atomic>
#include <set>

#include "log/log.hpp"
#include "transport/download/file_io.hpp"
#include "transport/download/ledger_writer.hpp"
#include "transport/download/orchestrator.hpp"
#include "transport/download/safe_path.hpp"
#include "util/best_effort.hpp"

namespace pmf::transport::download {

namespace {
std::atomic<std::uint64_t> g_batches{0};
std::atomic<std::uint64_t> g_drain_wait_ns{0};
std::atomic<std::uint64_t> g_sync_wall_ns{0};

std::uint64_t ns_since(std::chrono::steady_clock::time_point t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
}
}  // namespace

FileFinisher::FileFinisher(DownloadRunContext& run, Limits limits)
    : run_(run), limits_(limits), place_thread_([this] { place_loop(); }) {}

FileFinisher::~FileFinisher() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  work_.notify_all();
  synced_cv_.notify_all();
  // The syncing threads first: they sync what is left, and the batch
  // thread places it once they are gone.
  // Only hand_over starts syncing threads, and no file comes any more.
  for (auto& t : syncers_) t.join();
  {
    std::lock_guard lk(mu_);
    synced_all_ = true;
  }
  synced_cv_.notify_all();
  place_thread_.join();
}

std::uint64_t FileFinisher::batches() { return g_batches.load(); }

double FileFinisher::drain_wait_secs() { return double(g_drain_wait_ns.load()) / 1e9; }

double FileFinisher::sync_wall_secs() { return double(g_sync_wall_ns.load()) / 1e9; }

void FileFinisher::busy_begins() {
  if (busy_++ == 0) busy_since_ = std::chrono::steady_clock::now();
}

void FileFinisher::busy_ends() {
  if (--busy_ == 0) g_sync_wall_ns += ns_since(busy_since_);
}

void FileFinisher::hand_over(Verified f) {
  {
    std::lock_guard lk(mu_);
    todo_.push_back(std::move(f));
    // A thread more while every one is busy, up to the limit.
    if (idle_syncers_ == 0 && syncers_.size() < std::max<std::size_t>(1, limits_.sync_threads))
      syncers_.emplace_back([this] { sync_loop(); });
  }
  work_.notify_one();
}

std::vector<FileFinisher::Failed> FileFinisher::drain() {
  const auto t0 = std::chrono::steady_clock::now();
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return idle(); });
  g_drain_wait_ns += ns_since(t0);
  return std::exchange(failures_, {});
}

void FileFinisher::refuse(const Verified& f, const std::exception_ptr& err, bool drop_bytes) {
  const std::string text = util::error_chain_text(err);
  log::warn(kOrchestratorLogTarget, "download FAILED (verified file not made final)",
            {log::text("key", f.key), log::text("error", text)});
  // Bytes the disk refused to keep are no start for a resume: what a read
  // would see of them is the memory's copy, not the disk's.
  if (drop_bytes) {
    util::best_effort([&] { std::filesystem::remove(f.part); });
    run_.ledger().set_bytes_done(f.file_id, 0);
  }
  run_.ledger().set_error(f.file_id, text);
  std::lock_guard lk(mu_);
  failures_.emplace_back(f.key, err);
}

void FileFinisher::sync_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_syncers_;
    work_.wait(lk, [&] { return stop_ || !todo_.empty(); });
    --idle_syncers_;
    if (todo_.empty()) return;
    Verified f = std::move(todo_.front());
    todo_.pop_front();
    ++syncing_;
    busy_begins();
    lk.unlock();
    bool synced = false;
    try {
      sync_file_data(f.part);
      synced = true;
    } catch (...) {
      refuse(f, std::current_exception(), true);
    }
    lk.lock();
    if (synced) synced_.push_back(std::move(f));
    --syncing_;
    busy_ends();
    synced_cv_.notify_one();
    if (idle()) idle_.notify_all();
  }
}

void FileFinisher::place_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    synced_cv_.wait(lk, [&] { return !synced_.empty() || synced_all_; });
    if (synced_.empty()) return;
    // Whatever was synced while the last batch was placed.
    std::vector<Verified> batch = std::exchange(synced_, {});
    placing_ = true;
    busy_begins();
    lk.unlock();
    finish_batch(batch);
    lk.lock();
    placing_ = false;
    busy_ends();
    if (idle()) idle_.notify_all();
  }
}

bool FileFinisher::mark_verifying(const std::vector<Verified>& batch) {
  // Stored before any rename: a kill between a rename and its done mark
  // leaves a row the next start can tell from one never placed.
  std::vector<state::DownloadFileWrite> writes;
  writes.reserve(batch.size());
  for (const auto& f : batch)
    writes.push_back(
        {state::DownloadFileWrite::Kind::state, f.file_id, {}, std::nullopt, 0, state::DownloadFileState::verifying});
  // The writer's queued states of these rows go first, or they would
  // undo the mark.
  run_.ledger().flush();
  try {
    run_.store->apply_download_file_writes(writes);
    return true;
  } catch (...) {
    // Unmarked, a placed file would not be counted after a kill: the batch
    // stays verified ".part" files, resumable.
    for (const auto& f : batch) refuse(f, std::current_exception(), false);
    return false;
  }
}

void settle_placed_files(const state::DownloadStore& store) {
  for (const auto& row : store.select_verifying_files()) {
    if (row.local_path.empty() || !row.id) continue;
    const std::filesystem::path final_path(row.local_path);
    std::error_code ec;
    const bool placed = std::filesystem::is_regular_file(final_path, ec) &&
                        std::filesystem::file_size(final_path, ec) == static_cast<std::uintmax_t>(row.expected_size) &&
                        !ec && !std::filesystem::exists(part_path_for(final_path), ec) && !ec;
    // Not renamed yet: its ".part" file stays for the take-up to check.
    if (!placed) continue;
    store.update_download_file_state(*row.id, state::DownloadFileState::done);
    log::info(kOrchestratorLogTarget, "a file made final before a stop is counted done", {log::text("key", row.key)});
  }
}

void FileFinisher::finish_batch(std::vector<Verified>& batch) {
  // Bytes first (synced above), then the names: a name on disk never points
  // at bytes that are not. One thread renames, so the folder's lock is not
  // fought over while the workers create files in it.
  if (!mark_verifying(batch)) return;
  std::vector<const Verified*> renamed;
  std::set<std::filesystem::path> folders, failed_folders;
  for (const auto& f : batch) {
    try {
      rename_synced(f.part, f.final_path);
      renamed.push_back(&f);
      folders.insert(f.final_path.parent_path());
    } catch (...) {
      refuse(f, std::current_exception(), false);
    }
  }
  // The renames survive a crash once their folders are synced: one sync of
  // each folder serves the whole batch.
  std::exception_ptr folder_error;
  for (const auto& dir : folders) {
    try {
      sync_folder(dir);
    } catch (...) {
      folder_error = std::current_exception();
      failed_folders.insert(dir);
    }
  }
  std::vector<std::int64_t> ids;
  ids.reserve(renamed.size());
  for (const auto* f : renamed) {
    if (failed_folders.count(f->final_path.parent_path()))
      refuse(*f, folder_error, false);
    else
      ids.push_back(f->file_id);
  }
  if (ids.empty()) return;
  ++g_batches;
  // Counted once the rows are stored, as a file of the run is done only then.
  run_.ledger().set_states(ids, state::DownloadFileState::done,
                           [progress = run_.progress, n = ids.size()] { progress->files_ended(n); });
}

}  // namespace pmf::transport::download
