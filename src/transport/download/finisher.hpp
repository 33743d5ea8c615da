#pragma once
// Verified ".part" files of a run made final, a batch at a time: the
// batch's files synced (several at once, their writeback begun as each was
// closed, so the file system commits them as a group), then renamed into
// place, each folder synced once and the rows marked done in one ledger
// commit that the finisher does not wait for, the files counted in the
// progress once it is stored. A row so says done only of a whole file
// whose bytes and name are on stable storage, while a file worker hands its
// file over and takes the next one. Nothing else of the volume is synced:
// what other programs left to write there costs this run nothing.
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
  // Files handed over go as a batch to their syncs, renames, folder syncs
  // and commit once the first of them waited `max_age`, or they hold
  // `max_bytes`, or the run waits for the end; the next batch gathers
  // meanwhile. A batch's files are synced on up to `sync_threads` at once.
  // Each batch costs its folders' syncs and journal commits while no file
  // of the next one syncs, so small files arriving fast go in large batches:
  // a lone file waits for nothing, as the run's end closes its batch.
  struct Limits {
    std::chrono::milliseconds max_age{100};
    std::uint64_t max_bytes = 256ull << 20;
    std::size_t sync_threads = 8;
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
  // Seconds the batches spent syncing their files and folders, as a wall.
  static double sync_wall_secs();

 private:
  using Failed = std::pair<std::string, std::exception_ptr>;
  void sync_loop();
  void batch_loop();
  bool batch_ready(std::chrono::steady_clock::time_point now) const;
  // Under mu_: syncs the next file of the batch; false when none is left.
  bool sync_next(std::unique_lock<std::mutex>& lk);
  // Under mu_: the batch's files synced; answers those whose sync held.
  std::vector<Verified> sync_batch(std::unique_lock<std::mutex>& lk);
  void finish_batch(std::vector<Verified>& batch);
  void refuse(const Verified& f, const std::exception_ptr& err, bool drop_bytes);

  DownloadRunContext& run_;
  const Limits limits_;
  std::mutex mu_;
  std::condition_variable work_, batch_cv_, idle_;
  std::deque<Verified> todo_;  // handed over, waiting for their batch
  std::uint64_t todo_bytes_ = 0;
  std::chrono::steady_clock::time_point first_todo_at_{};
  std::vector<Verified> batch_;  // the batch being synced
  std::vector<char> batch_ok_;   // of each: its sync held
  std::size_t next_sync_ = 0;    // the batch's next file to sync
  std::size_t syncing_ = 0;      // being synced now
  bool finishing_ = false;       // a batch is being synced, renamed and committed
  std::size_t drains_ = 0;       // callers waiting in drain(): close batches at once
  bool stop_ = false;
  std::vector<Failed> failures_;
  std::vector<std::thread> syncers_;  // started by the batch thread as batches need them
  // Last: started once everything above is there.
  std::thread batch_thread_;
};

}  // namespace pmf::transport::download
