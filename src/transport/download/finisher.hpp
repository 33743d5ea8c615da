#pragma once
// Verified ".part" files of a run made final: each file's bytes synced as
// soon as one of a few syncing threads is free (many at once, their
// writeback begun as each was closed, so the file system commits them as a
// group), then, a batch at a time on one thread, the rows marked verifying
// in one stored commit, the synced files renamed
// into place, each folder synced once and the rows marked done in one
// ledger commit that the finisher does not wait for, the files counted in
// the progress once it is stored. Files go on being synced while a batch
// is renamed and its folders synced, and a batch is whatever was synced
// meanwhile, so a folder sync costs the run no sync of its files. A row so
// says done only of a whole file whose bytes and name are on stable
// storage, while a file worker hands its file over and takes the next one.
// Nothing else of the volume is synced: what other programs left to write
// there costs this run nothing.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "transport/download/run_context.hpp"

namespace pmf::transport::download {

class FileFinisher {
 public:
  struct Verified {
    std::int64_t file_id = 0;
    std::string key;
    std::filesystem::path part;
    std::filesystem::path final_path;
    std::uint64_t bytes = 0;
  };
  // Files handed over are synced on up to `sync_threads` at once, started
  // as the files come.
  struct Limits {
    std::size_t sync_threads = 16;
  };

  explicit FileFinisher(DownloadRunContext& run) : FileFinisher(run, Limits{}) {}
  FileFinisher(DownloadRunContext& run, Limits limits);
  // Finishes what was handed over, then stops.
  ~FileFinisher();
  FileFinisher(const FileFinisher&) = delete;
  FileFinisher& operator=(const FileFinisher&) = delete;

  void hand_over(Verified f);
  // Waits until every file handed over so far is final (its row queued as
  // done) or failed; answers the keys that failed, with their errors, since
  // the last call.
  std::vector<std::pair<std::string, std::exception_ptr>> drain();

  // Batches finished by every finisher of this process so far, and the
  // seconds their drains waited: what the syncs still cost a run once its
  // last file was handed over.
  static std::uint64_t batches();
  static double drain_wait_secs();
  // Seconds in which some file or folder of a finisher was being synced
  // or renamed, as a wall.
  static double sync_wall_secs();

 private:
  using Failed = std::pair<std::string, std::exception_ptr>;
  void sync_loop();
  void place_loop();
  void finish_batch(std::vector<Verified>& batch);
  // False when the mark could not be stored: the batch is refused.
  bool mark_verifying(const std::vector<Verified>& batch);
  void refuse(const Verified& f, const std::exception_ptr& err, bool drop_bytes);
  // Under mu_: one more step under way, or one fewer; times the wall.
  void busy_begins();
  void busy_ends();
  bool idle() const { return todo_.empty() && syncing_ == 0 && synced_.empty() && !placing_; }

  DownloadRunContext& run_;
  const Limits limits_;
  std::mutex mu_;
  std::condition_variable work_, synced_cv_, idle_;
  std::deque<Verified> todo_;     // handed over, waiting for a syncing thread
  std::vector<Verified> synced_;  // bytes synced, waiting for the next batch
  std::size_t syncing_ = 0;       // being synced now
  std::size_t idle_syncers_ = 0;  // syncing threads waiting for a file
  bool placing_ = false;          // a batch is being renamed, its folders synced and marked
  std::size_t busy_ = 0;          // syncs and batches under way
  std::chrono::steady_clock::time_point busy_since_{};
  bool stop_ = false;
  bool synced_all_ = false;  // stopping, and every syncing thread is gone
  std::vector<Failed> failures_;
  std::vector<std::thread> syncers_;  // started as files come
  // Last: started once everything above is there.
  std::thread place_thread_;
};

// At start, before the history counts from the ledger: a row marked
// verifying whose file stands under its final name, its ".part" gone, was
// renamed by a run stopped before its done mark; it is done.
void settle_placed_files(const state::DownloadStore& store);

}  // namespace pmf::transport::download
