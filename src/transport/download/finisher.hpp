#pragma once
// Verified ".part" files of a run made final in batches: each file's bytes
// synced, the file renamed into place, each folder synced once, then the
// batch's rows marked done in one ledger commit and counted in the
// progress. A row so says done only of a whole file whose bytes and name
// are on stable storage, while a file worker hands its file over and takes
// the next one instead of waiting for syncs and a commit of its own.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "transport/download/run_context.hpp"
#include "util/sync/batch_worker.hpp"

namespace pmf::transport::download {

class FileFinisher {
 public:
  struct Verified {
    std::int64_t file_id = 0;
    std::string key;
    std::filesystem::path part;
    std::filesystem::path final_path;
  };

  explicit FileFinisher(DownloadRunContext& run);
  FileFinisher(const FileFinisher&) = delete;
  FileFinisher& operator=(const FileFinisher&) = delete;

  void hand_over(Verified f) { worker_.push(std::move(f)); }
  // Waits until every file handed over so far is final or failed; answers
  // the keys that failed, with their errors, since the last call.
  std::vector<std::pair<std::string, std::exception_ptr>> drain() { return worker_.drain(); }

  // Batches finished by every finisher of this process so far.
  static std::uint64_t batches();

 private:
  using Failed = std::pair<std::string, std::exception_ptr>;
  void finish(std::vector<Verified>& batch, std::vector<Failed>& failed);

  DownloadRunContext& run_;
  // Last: finishes what was handed over, then stops, before the rest goes.
  util::sync::BatchWorker<Verified, Failed> worker_;
};

}  // namespace pmf::transport::download
