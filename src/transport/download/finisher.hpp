#pragma once
// Verified ".part" files of a run made final in three stages, each on its
// own threads, so none waits for the others: each file's bytes synced as
// soon as one of a few syncing threads is free (many at once, their
// writeback begun as each was closed, so the file system commits them as a
// group); then, whatever was synced meanwhile as one batch, the rows marked
// verifying in one stored commit and the files renamed into place by a few
// threads at once (a rename waits on the folder's lock and the journal, so
// one thread renaming falls behind the syncs); then, whatever was renamed
// meanwhile, each folder synced once and the rows marked done in one
// ledger commit that the finisher does not wait for, the files counted in
// the progress once it is stored. A row so says done only of a whole file
// whose bytes and name are on stable storage, while a file worker hands its
// file over and takes the next one. Nothing else of the volume is synced:
// what other programs left to write there costs this run nothing.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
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
    // The ledger's last ticket when it was handed over: its row's writes
    // up to then are stored before it is marked verifying.
    std::uint64_t ledger_ticket = 0;
  };
  // Files handed over are synced on up to `sync_threads` at once, started
  // as the files come.
  struct Limits {
    std::size_t sync_threads = 16;
    std::size_t rename_threads = 8;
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
  // Seconds the batch thread spent marking and renaming batches, summed.
  static double place_secs();

 private:
  using Failed = std::pair<std::string, std::exception_ptr>;
  void sync_loop();
  // A stage after the syncs: takes whatever waits in `in` as one batch,
  // runs `step` on it and passes what it answers on to `out`, until `in`
  // is empty once the stage before ended.
  struct Stage {
    std::condition_variable& ready;
    std::vector<Verified>& in;
    bool& running;
    const bool& in_ended;
    std::vector<Verified>* out;
    std::condition_variable* out_ready;
    std::function<std::vector<Verified>(std::vector<Verified>&)> step;
  };
  void batch_loop(Stage stage);
  void place_loop();
  void seal_loop();
  // Marks the batch verifying and renames it; answers the files renamed.
  std::vector<Verified> place_batch(std::vector<Verified>& batch);
  // Syncs the folders of renamed files and marks those done.
  void seal(std::vector<Verified>& renamed);
  // False when the mark could not be stored: the batch is refused.
  bool mark_verifying(const std::vector<Verified>& batch);
  void refuse(const Verified& f, const std::exception_ptr& err, bool drop_bytes);
  // Under mu_: one more step under way, or one fewer; times the wall.
  void busy_begins();
  void busy_ends();
  bool idle() const {
    return todo_.empty() && syncing_ == 0 && synced_.empty() && !placing_ && renamed_.empty() && !sealing_;
  }

  DownloadRunContext& run_;
  const Limits limits_;
  std::mutex mu_;
  std::condition_variable work_, synced_cv_, renamed_cv_, idle_;
  std::deque<Verified> todo_;      // handed over, waiting for a syncing thread
  std::vector<Verified> synced_;   // bytes synced, waiting for the next batch
  std::size_t syncing_ = 0;        // being synced now
  std::size_t idle_syncers_ = 0;   // syncing threads waiting for a file
  bool placing_ = false;           // a batch is being marked verifying and renamed
  std::vector<Verified> renamed_;  // renamed, waiting for their folders' sync
  bool sealing_ = false;           // folders being synced, their files marked done
  std::size_t busy_ = 0;           // syncs and batches under way
  std::chrono::steady_clock::time_point busy_since_{};
  bool stop_ = false;
  bool synced_all_ = false;  // stopping, and every syncing thread is gone
  bool placed_all_ = false;  // stopping, and the batch thread is gone too
  std::vector<Failed> failures_;
  std::vector<std::thread> syncers_;  // started as files come
  // Last: started once everything above is there.
  std::thread place_thread_, seal_thread_;
};

// At start, before the history counts from the ledger: a row marked
// verifying whose file stands under its final name, its ".part" gone, was
// renamed by a run stopped before its done mark; it is done once its folder
// is synced (the stopped run may not have got that far).
void settle_placed_files(const state::DownloadStore& store);

}  // namespace pmf::transport::download
