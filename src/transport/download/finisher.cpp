#include "transport/download/finisher.hpp"

#include <atomic>
#include <set>

#include "log/log.hpp"
#include "transport/download/file_io.hpp"
#include "transport/download/ledger_writer.hpp"
#include "transport/download/orchestrator.hpp"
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
    : run_(run), limits_(limits), batch_thread_([this] { batch_loop(); }) {}

FileFinisher::~FileFinisher() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  work_.notify_all();
  batch_cv_.notify_all();
  // The batch thread first: it finishes what is left, and only it starts
  // syncing threads.
  batch_thread_.join();
  work_.notify_all();
  for (auto& t : syncers_) t.join();
}

std::uint64_t FileFinisher::batches() { return g_batches.load(); }

double FileFinisher::drain_wait_secs() { return double(g_drain_wait_ns.load()) / 1e9; }

double FileFinisher::sync_wall_secs() { return double(g_sync_wall_ns.load()) / 1e9; }

void FileFinisher::hand_over(Verified f) {
  bool first = false, full = false;
  {
    std::lock_guard lk(mu_);
    first = todo_.empty();
    if (first) first_todo_at_ = std::chrono::steady_clock::now();
    full = todo_bytes_ < limits_.max_bytes && todo_bytes_ + f.bytes >= limits_.max_bytes;
    todo_bytes_ += f.bytes;
    todo_.push_back(std::move(f));
  }
  // The batch thread sets its time by the first file, and wakes early for a full batch.
  if (first || full) batch_cv_.notify_one();
}

std::vector<FileFinisher::Failed> FileFinisher::drain() {
  const auto t0 = std::chrono::steady_clock::now();
  std::unique_lock lk(mu_);
  ++drains_;
  batch_cv_.notify_one();
  idle_.wait(lk, [&] { return todo_.empty() && !finishing_; });
  --drains_;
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

bool FileFinisher::sync_next(std::unique_lock<std::mutex>& lk) {
  if (next_sync_ >= batch_.size()) return false;
  const std::size_t i = next_sync_++;
  ++syncing_;
  // The batch stays as it is until every sync of it ended.
  const Verified& f = batch_[i];
  lk.unlock();
  bool synced = false;
  try {
    sync_file_data(f.part);
    synced = true;
  } catch (...) {
    refuse(f, std::current_exception(), true);
  }
  lk.lock();
  batch_ok_[i] = synced ? 1 : 0;
  if (--syncing_ == 0 && next_sync_ >= batch_.size()) batch_cv_.notify_all();
  return true;
}

void FileFinisher::sync_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    work_.wait(lk, [&] { return stop_ || next_sync_ < batch_.size(); });
    if (!sync_next(lk) && stop_) return;
  }
}

std::vector<FileFinisher::Verified> FileFinisher::sync_batch(std::unique_lock<std::mutex>& lk) {
  batch_.assign(std::make_move_iterator(todo_.begin()), std::make_move_iterator(todo_.end()));
  todo_.clear();
  todo_bytes_ = 0;
  batch_ok_.assign(batch_.size(), 0);
  next_sync_ = 0;
  // Syncing threads as the batch can use, this one among them.
  const std::size_t want = std::min(batch_.size(), std::max<std::size_t>(1, limits_.sync_threads));
  while (syncers_.size() + 1 < want) syncers_.emplace_back([this] { sync_loop(); });
  work_.notify_all();
  while (sync_next(lk)) {
  }
  batch_cv_.wait(lk, [&] { return syncing_ == 0; });
  std::vector<Verified> synced;
  synced.reserve(batch_.size());
  for (std::size_t i = 0; i < batch_.size(); ++i)
    if (batch_ok_[i]) synced.push_back(std::move(batch_[i]));
  batch_.clear();
  next_sync_ = 0;
  return synced;
}

bool FileFinisher::batch_ready(std::chrono::steady_clock::time_point now) const {
  if (todo_.empty()) return false;
  if (todo_bytes_ >= limits_.max_bytes || now - first_todo_at_ >= limits_.max_age) return true;
  // Nothing more joins before the end the run waits for.
  return drains_ > 0 || stop_;
}

void FileFinisher::batch_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    while (!batch_ready(std::chrono::steady_clock::now())) {
      if (stop_ && todo_.empty()) return;
      if (todo_.empty())
        batch_cv_.wait(lk);
      else
        batch_cv_.wait_until(lk, first_todo_at_ + limits_.max_age);
    }
    finishing_ = true;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<Verified> synced = sync_batch(lk);
    lk.unlock();
    finish_batch(synced);
    g_sync_wall_ns += ns_since(t0);
    lk.lock();
    finishing_ = false;
    idle_.notify_all();
  }
}

void FileFinisher::finish_batch(std::vector<Verified>& batch) {
  // Bytes first (synced above), then the names: a name on disk never points
  // at bytes that are not. One thread renames, so the folder's lock is not
  // fought over while the workers create files in it.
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
  run_.ledger().set_states(ids, state::DownloadFileState::done, [progress = run_.progress, n = ids.size()] {
    for (std::size_t i = 0; i < n; ++i) {
      progress->files_done.fetch_add(1);
      progress->emit_progress(true);
    }
  });
}

}  // namespace pmf::transport::download
