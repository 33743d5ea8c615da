#include "transport/download/finisher.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "log/log.hpp"
#include "transport/download/file_io.hpp"
#include "transport/download/ledger_writer.hpp"
#include "transport/download/orchestrator.hpp"
#include "transport/download/safe_path.hpp"
#include "util/best_effort.hpp"
#include "util/run_bounded.hpp"

namespace pmf::transport::download {

namespace {
std::atomic<std::uint64_t> g_batches{0};
std::atomic<std::uint64_t> g_drain_wait_ns{0};
std::atomic<std::uint64_t> g_sync_wall_ns{0};
std::atomic<std::uint64_t> g_place_ns{0};

std::uint64_t ns_since(std::chrono::steady_clock::time_point t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
}
}  // namespace

FileFinisher::FileFinisher(DownloadRunContext& run, Limits limits)
    : run_(run), limits_(limits), place_thread_([this] { place_loop(); }), seal_thread_([this] { seal_loop(); }) {}

FileFinisher::~FileFinisher() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  work_.notify_all();
  synced_cv_.notify_all();
  // Stage by stage: the syncing threads sync what is left, the batch
  // thread places it once they are gone, and the last folders are synced
  // once that is gone too.
  // Only hand_over starts syncing threads, and no file comes any more.
  for (auto& t : syncers_) t.join();
  {
    std::lock_guard lk(mu_);
    synced_all_ = true;
  }
  synced_cv_.notify_all();
  place_thread_.join();
  {
    std::lock_guard lk(mu_);
    placed_all_ = true;
  }
  renamed_cv_.notify_all();
  seal_thread_.join();
}

std::uint64_t FileFinisher::batches() { return g_batches.load(); }

double FileFinisher::drain_wait_secs() { return double(g_drain_wait_ns.load()) / 1e9; }

double FileFinisher::sync_wall_secs() { return double(g_sync_wall_ns.load()) / 1e9; }

double FileFinisher::place_secs() { return double(g_place_ns.load()) / 1e9; }

void FileFinisher::busy_begins() {
  if (busy_++ == 0) busy_since_ = std::chrono::steady_clock::now();
}

void FileFinisher::busy_ends() {
  if (--busy_ == 0) g_sync_wall_ns += ns_since(busy_since_);
}

void FileFinisher::hand_over(Verified f) {
  {
    f.ledger_ticket = run_.ledger().last_ticket();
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
  batch_loop(
      {synced_cv_, synced_, placing_, synced_all_, &renamed_, &renamed_cv_, [this](std::vector<Verified>& batch) {
         const auto t0 = std::chrono::steady_clock::now();
         auto renamed = place_batch(batch);
         g_place_ns += ns_since(t0);
         return renamed;
       }});
}

void FileFinisher::seal_loop() {
  batch_loop({renamed_cv_, renamed_, sealing_, placed_all_, nullptr, nullptr, [this](std::vector<Verified>& renamed) {
                seal(renamed);
                return std::vector<Verified>{};
              }});
}

void FileFinisher::batch_loop(Stage stage) {
  std::unique_lock lk(mu_);
  for (;;) {
    stage.ready.wait(lk, [&] { return !stage.in.empty() || stage.in_ended; });
    if (stage.in.empty()) return;
    // Whatever came while the last batch was at this stage.
    std::vector<Verified> batch = std::exchange(stage.in, {});
    stage.running = true;
    busy_begins();
    lk.unlock();
    std::vector<Verified> passed = stage.step(batch);
    lk.lock();
    if (stage.out) {
      for (auto& f : passed) stage.out->push_back(std::move(f));
      stage.out_ready->notify_one();
    }
    stage.running = false;
    busy_ends();
    if (idle()) idle_.notify_all();
  }
}

bool FileFinisher::mark_verifying(const std::vector<Verified>& batch) {
  // Stored before any rename: a kill between a rename and its done mark
  // leaves a row the next start can tell from one never placed.
  std::vector<state::DownloadFileWrite> writes;
  writes.reserve(batch.size());
  std::uint64_t ticket = 0;
  for (const auto& f : batch) {
    writes.push_back(
        {state::DownloadFileWrite::Kind::state, f.file_id, {}, std::nullopt, 0, state::DownloadFileState::verifying});
    ticket = std::max(ticket, f.ledger_ticket);
  }
  // The writer's queued states of these rows go first, or they would undo
  // the mark; most often stored already, while the files were synced. Not
  // the writes queued since, of other files, nor the last batch's done marks.
  run_.ledger().flush_until(ticket);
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
  std::map<std::filesystem::path, std::vector<state::DownloadFileRow>> placed;  // by folder
  for (auto& row : store.select_verifying_files()) {
    if (row.local_path.empty() || !row.id) continue;
    const std::filesystem::path final_path(row.local_path);
    std::error_code ec;
    const bool whole = std::filesystem::is_regular_file(final_path, ec) &&
                       std::filesystem::file_size(final_path, ec) == static_cast<std::uintmax_t>(row.expected_size) &&
                       !ec && !std::filesystem::exists(part_path_for(final_path), ec) && !ec;
    // Not renamed yet: its ".part" file stays for the take-up to check.
    if (whole) placed[final_path.parent_path()].push_back(std::move(row));
  }
  std::vector<state::DownloadFileWrite> writes;
  for (const auto& [dir, rows] : placed) {
    try {
      // The stopped run may have died before this sync: until it, the name
      // is only in memory.
      sync_folder(dir);
    } catch (const std::exception& e) {
      log::warn(kOrchestratorLogTarget, "a folder of files made final before a stop could not be synced",
                {log::text("error", util::error_chain_text(e))});
      continue;  // left verifying: the take-up checks them
    }
    for (const auto& row : rows) {
      writes.push_back(
          {state::DownloadFileWrite::Kind::state, *row.id, {}, std::nullopt, 0, state::DownloadFileState::done});
      log::info(kOrchestratorLogTarget, "a file made final before a stop is counted done", {log::text("key", row.key)});
    }
  }
  store.apply_download_file_writes(writes);
}

std::vector<FileFinisher::Verified> FileFinisher::place_batch(std::vector<Verified>& batch) {
  // Bytes first (synced above), then the names: a name on disk never points
  // at bytes that are not.
  if (!mark_verifying(batch)) return {};
  std::vector<std::exception_ptr> errors(batch.size());
  util::run_bounded(batch.size(), limits_.rename_threads, [&](std::size_t i) {
    try {
      rename_synced(batch[i].part, batch[i].final_path);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  });
  std::vector<Verified> renamed;
  renamed.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (errors[i])
      refuse(batch[i], errors[i], false);
    else
      renamed.push_back(std::move(batch[i]));
  }
  return renamed;
}

void FileFinisher::seal(std::vector<Verified>& renamed) {
  // The renames survive a crash once their folders are synced: one sync of
  // each folder serves every file renamed into it meanwhile.
  std::set<std::filesystem::path> folders, failed_folders;
  for (const auto& f : renamed) folders.insert(f.final_path.parent_path());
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
  for (const auto& f : renamed) {
    if (failed_folders.count(f.final_path.parent_path()))
      refuse(f, folder_error, false);
    else
      ids.push_back(f.file_id);
  }
  if (ids.empty()) return;
  ++g_batches;
  // Counted once the rows are stored, as a file of the run is done only then.
  run_.ledger().set_states(ids, state::DownloadFileState::done,
                           [progress = run_.progress, n = ids.size()] { progress->files_ended(n); });
}

}  // namespace pmf::transport::download
