#pragma once
// Verified ".part" files of a run made final: each file's own bytes synced
// (several files at once, so the file system commits them as a group); then,
// per batch, the files renamed into place, each folder synced once and the
// rows marked done in one ledger commit that the finisher does not wait
// for, the files counted in the progress once it is stored. A row so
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
  // A batch of synced files goes to its renames, folder syncs and commit
  // once its first file waited `max_age`, or it holds `max_bytes`, or
  // nothing is left to sync while the run waits for the end.
  struct Limits {
    std::chrono::milliseconds max_age{20};
    std::uint64_t max_bytes = 64ull << 20;
    std::size_t sync_threads = 32;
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

 private:
  using Failed = std::pair<std::string, std::exception_ptr>;
  void sync_loop();
  void batch_loop();
  bool batch_ready(std::chrono::steady_clock::time_point now) const;
  void finish_batch(std::vector<Verified>& batch);
  void refuse(const Verified& f, const std::exception_ptr& err, bool drop_bytes);

  DownloadRunContext& run_;
  const Limits limits_;
  std::mutex mu_;
  std::condition_variable work_, batch_, idle_;
  std::deque<Verified> todo_;     // handed over, not synced yet
  std::size_t syncing_ = 0;       // being synced now
  std::vector<Verified> synced_;  // bytes synced, not renamed yet
  std::uint64_t synced_bytes_ = 0;
  std::chrono::steady_clock::time_point first_synced_at_{};
  bool finishing_ = false;  // a batch's renames and folder syncs are running
  std::size_t drains_ = 0;  // callers waiting in drain(): close batches at once
  bool stop_ = false;
  std::vector<Failed> failures_;
  std::size_t idle_syncers_ = 0;  // syncing threads waiting for a file
  // Last: started once everything above is there; the batch thread first,
  // syncing threads as files wait (under mu_).
  std::vector<std::thread> threads_;
};

}  // namespace pmf::transport::download
