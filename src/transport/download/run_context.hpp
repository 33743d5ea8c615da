#pragma once
// What one download run shares with its file steps: tuning, manifest
// entries, the progress emitter and the cancel flag.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "state/download_store.hpp"
#include "transport/download/chunk_grid.hpp"
#include "transport/download/storage_requests.hpp"
#include "transport/failure.hpp"
#include "transport/progress.hpp"
#include "transport/retry.hpp"
#include "util/sync/semaphore.hpp"
#include "util/sync/watch.hpp"

namespace pmf::transport::download {

class LedgerWriter;
class FileFinisher;

inline constexpr std::uint64_t kRangedAbove = 268'435'456;

// A failed file's or chunk round's back-off, slept on the policy's clock.
using RetryPolicy = transport::RetryPolicy;

struct DownloadTuning {
  // Ranged files at once, and the chunk streams of each.
  std::uint64_t parallel = 16;
  // Files fetched in one GET at once: far from the farm each waits a round
  // trip for its answer, and more of them keep the line busy.
  std::uint64_t single_stream_parallel = 32;
  std::uint64_t piece_bytes = 524'288;
  std::uint64_t range_chunk = kRangeChunk;
  // A farm that is away is waited for (kAwayPatience) before a file is left.
  RetryPolicy retry = transport::user_retry_policy();
  bool stable_id = false;
};

struct DownloadEntry {
  std::string key;
  std::string etag;
  std::uint64_t size = 0;
  bool is_ranged = false;
  bool operator==(const DownloadEntry&) const = default;
};
DownloadEntry make_entry(std::string key, std::string etag, std::uint64_t size);

enum class FileOutcome { done, unfinished, failed };

// The cancel flag is a stop source: requests in flight wake on it at once,
// and a map entry is "still ours" when it shares its state.
using CancelFlag = std::stop_source;

struct DownloadRunContext {
  std::string job_id;
  std::string prefix;
  std::filesystem::path dest_root;
  DownloadTuning tuning;
  std::shared_ptr<DownloadSigner> signer;
  util::sync::Semaphore* byte_budget = nullptr;
  std::shared_ptr<const util::sync::Watch<bool>> global_pause;
  std::shared_ptr<const util::sync::Watch<bool>> job_pause;
  const state::DownloadStore* store = nullptr;
  std::shared_ptr<ProgressEmitter> progress;
  CancelFlag cancelled;
  std::mutex first_error_mu;
  std::optional<command::Code> first_error;
  // Keys refused before the run because their local paths collide with an
  // earlier key of the same manifest.
  std::map<std::string, std::string> colliding_keys;
  // The starter wrote every file's row before the run began.
  bool rows_in_ledger = false;

  bool is_cancelled() const { return cancelled.stop_requested(); }
  // The run's batched writer of file rows (ledger_writer.hpp), started on
  // first use.
  LedgerWriter& ledger();
  // The run's finisher of verified single-stream files (finisher.hpp),
  // started on first use.
  FileFinisher& finisher();

 private:
  std::once_flag ledger_once_, finisher_once_;
  std::shared_ptr<LedgerWriter> ledger_;
  // After the writer: it is stopped first, and stores through the writer.
  std::shared_ptr<FileFinisher> finisher_;
};

std::shared_ptr<DownloadRunContext> build_run_context(std::shared_ptr<DownloadSigner> signer,
                                                      util::sync::Semaphore& budget, const state::DownloadStore& store,
                                                      std::shared_ptr<ProgressEmitter> progress, std::string job_id,
                                                      std::string prefix, std::filesystem::path dest_root,
                                                      DownloadTuning tuning);

// The run's reason: the code of its first file failure, unless it was cancelled.
void keep_first_error(DownloadRunContext& run, Failure failure);

// The run's progress follows its two pause switches as they stand now:
// called once they are in place.
void follow_pauses(DownloadRunContext& run);
// Waits while either pause is on; false when the run was cancelled.
bool pause_gate(const DownloadRunContext& run);

}  // namespace pmf::transport::download
