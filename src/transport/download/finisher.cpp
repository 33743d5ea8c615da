#include "transport/download/finisher.hpp"

#include <atomic>
#include <set>

#include "log/log.hpp"
#include "transport/download/file_io.hpp"
#include "transport/download/ledger_writer.hpp"
#include "transport/download/orchestrator.hpp"

namespace pmf::transport::download {

namespace {
std::atomic<std::uint64_t> g_batches{0};
}  // namespace

FileFinisher::FileFinisher(DownloadRunContext& run, Limits limits) : run_(run), limits_(limits) {
  const std::size_t syncers = std::max<std::size_t>(1, limits_.sync_threads);
  threads_.reserve(syncers + 1);
  for (std::size_t i = 0; i < syncers; ++i) threads_.emplace_back([this] { sync_loop(); });
  threads_.emplace_back([this] { batch_loop(); });
}

FileFinisher::~FileFinisher() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  work_.notify_all();
  batch_.notify_all();
  for (auto& t : threads_) t.join();
}

std::uint64_t FileFinisher::batches() { return g_batches.load(); }

void FileFinisher::hand_over(Verified f) {
  {
    std::lock_guard lk(mu_);
    todo_.push_back(std::move(f));
  }
  work_.notify_one();
}

std::vector<FileFinisher::Failed> FileFinisher::drain() {
  std::unique_lock lk(mu_);
  ++drains_;
  batch_.notify_one();
  idle_.wait(lk, [&] { return todo_.empty() && syncing_ == 0 && renamed_.empty() && !finishing_; });
  --drains_;
  return std::exchange(failures_, {});
}

void FileFinisher::refuse(const Verified& f, const std::exception_ptr& err, bool drop_bytes) {
  const std::string text = error_chain_text(err);
  log::warn(kOrchestratorTarget, "download FAILED (verified file not made final)",
            {log::text("key", f.key), log::text("error", text)});
  // Bytes the disk refused to keep are no start for a resume: what a read
  // would see of them is the memory's copy, not the disk's.
  if (drop_bytes) {
    remove_quietly(f.part);
    run_.ledger().set_bytes_done(f.file_id, 0);
  }
  run_.ledger().set_error(f.file_id, text);
  std::lock_guard lk(mu_);
  failures_.emplace_back(f.key, err);
}

void FileFinisher::sync_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    work_.wait(lk, [&] { return stop_ || !todo_.empty(); });
    if (todo_.empty()) return;
    Verified f = std::move(todo_.front());
    todo_.pop_front();
    ++syncing_;
    lk.unlock();
    // Bytes first, then the name: a name on disk never points at bytes
    // that are not.
    bool renamed = false;
    try {
      sync_file_data(f.part);
      try {
        rename_synced(f.part, f.final_path);
        renamed = true;
      } catch (...) {
        refuse(f, std::current_exception(), false);
      }
    } catch (...) {
      refuse(f, std::current_exception(), true);
    }
    lk.lock();
    --syncing_;
    if (renamed) {
      if (renamed_.empty()) first_renamed_at_ = std::chrono::steady_clock::now();
      renamed_bytes_ += f.bytes;
      renamed_.push_back(std::move(f));
    }
    batch_.notify_one();
    idle_.notify_all();
  }
}

bool FileFinisher::batch_ready(std::chrono::steady_clock::time_point now) const {
  if (renamed_.empty()) return false;
  if (renamed_bytes_ >= limits_.max_bytes || now - first_renamed_at_ >= limits_.max_age) return true;
  // Nothing more can join before the end the run waits for.
  return (drains_ > 0 || stop_) && todo_.empty() && syncing_ == 0;
}

void FileFinisher::batch_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    while (!batch_ready(std::chrono::steady_clock::now())) {
      if (stop_ && renamed_.empty() && todo_.empty() && syncing_ == 0) return;
      if (renamed_.empty()) batch_.wait(lk);
      else batch_.wait_until(lk, first_renamed_at_ + limits_.max_age);
    }
    std::vector<Verified> batch = std::exchange(renamed_, {});
    renamed_bytes_ = 0;
    finishing_ = true;
    lk.unlock();
    finish_batch(batch);
    lk.lock();
    finishing_ = false;
    idle_.notify_all();
  }
}

void FileFinisher::finish_batch(std::vector<Verified>& batch) {
  // The renames survive a crash once their folders are synced: one sync of
  // each folder serves the whole batch.
  std::set<std::filesystem::path> folders, failed_folders;
  for (const auto& f : batch) folders.insert(f.final_path.parent_path());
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
  ids.reserve(batch.size());
  for (const auto& f : batch) {
    if (failed_folders.count(f.final_path.parent_path())) refuse(f, folder_error, false);
    else ids.push_back(f.file_id);
  }
  if (ids.empty()) return;
  ++g_batches;
  // Counted once the rows are stored, as a file of the run is done only then.
  run_.ledger().set_states(ids, "done", [progress = run_.progress, n = ids.size()] {
    for (std::size_t i = 0; i < n; ++i) {
      progress->files_done.fetch_add(1);
      progress->emit_progress(true);
    }
  });
}

}  // namespace pmf::transport::download
