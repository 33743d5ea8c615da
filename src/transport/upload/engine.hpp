#pragma once
// One upload run's engine: the multipart uploader (part sources, signed-URL
// cache, signing coalescers, first-creation flag) and the orchestrator (the
// tuning, the shared budget and pause switches, the ledger, progress and the
// run's cells). A starter builds both in order and calls run_project_upload.
//
//   auto holder = join_shared_lease(ctx.shared_leases, prefix, sub);
//   auto up = new_multipart_client(api, prefix, holder->cell(), holder->project_lock());
//   for (auto& f : files) register_part_source(*up, f.key, {f.source_path, f.part_size});
//   auto orch = new_upload_orchestrator(up, api, budget, ctx.resume_store, progress, prefix,
//                                       holder->cell(), UploadTuning{});
//   with_pause_watch(*orch, global_pause); with_own_pause(*orch, own_pause);
//   UploadRunResult r = run_project_upload(*orch, files);   // blocks; cancel: orch->cancel
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "state/resume_store.hpp"
#include "transport/progress.hpp"
#include "transport/upload/gate.hpp"
#include "transport/upload/outcome.hpp"
#include "transport/upload/part_pacer.hpp"
#include "transport/upload/shared_lease.hpp"
#include "transport/upload/upload_api.hpp"

namespace pmf::transport::upload {

struct UploadTuning {
  std::uint64_t part_concurrency = 12;
  std::uint64_t file_concurrency = 8;
  // Small files cost a round trip each: at a farm 25 ms away, 8 in flight
  // left a run of small frames at a third of what the line carries. Their
  // memory is bounded apart (run.cpp).
  std::uint64_t single_put_concurrency = 32;
  RetryPolicy retry{};
};

// The tuning of the user's own uploads: waits on the application's clock,
// and waits for a farm that is away (kAwayPatience) instead of failing files.
inline UploadTuning user_upload_tuning(std::shared_ptr<const platform::Clock> clock) {
  UploadTuning t;
  t.retry = user_retry_policy(std::move(clock));
  return t;
}

// Size and modification time (ns since the epoch, 0 before 1970).
struct Fingerprint {
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  bool operator==(const Fingerprint&) const = default;
};
// Throws "fstat {path}" over the file system's error.
Fingerprint source_fingerprint(const std::string& path);
std::optional<SourceChange> check_source_fingerprint(const std::string& path,
                                                     const std::optional<Fingerprint>& expected);

struct UploadFileSpec {
  std::optional<Fingerprint> pinned;
  std::string key;
  std::string source_path;
  std::string rel;
  std::uint64_t size = 0;
  std::uint64_t part_size = 0;
};

struct PartSource {
  std::string path;
  std::uint64_t part_size = 0;
};

// Part plan.
std::uint64_t plan_part_size(std::uint64_t size);
std::uint32_t part_count(std::uint64_t size, std::uint64_t part_size);
std::pair<std::uint64_t, std::uint64_t> part_range(std::uint32_t part_number, std::uint64_t part_size,
                                                   std::uint64_t size);

struct SignState;  // coalescer lists (sign_coalescer.cpp)

struct MultipartUploader {
  MultipartUploader(std::shared_ptr<UploadApi> api, std::string project_prefix, std::shared_ptr<LeaseCell> cell,
                    std::shared_ptr<std::mutex> project_lock);
  ~MultipartUploader();

  const std::string project_prefix;
  const std::string content_type = "application/octet-stream";
  const std::shared_ptr<UploadApi> api;
  const std::shared_ptr<LeaseCell> lease_cell;
  const std::shared_ptr<std::mutex> project_lock;

  std::mutex sources_mu;
  std::map<std::string, PartSource> sources;
  std::mutex url_mu;
  // Part URLs by (upload id, part number): a file sent again goes under a
  // new upload, whose parts the old URLs do not name.
  std::map<std::pair<std::string, std::uint32_t>, std::string> url_cache;
  std::unique_ptr<SignState> sign;
  std::mutex first_mu;
  bool first_creation_started = false;

  // Gathering windows of the two signing coalescers.
  std::chrono::milliseconds part_window{3};
  std::chrono::milliseconds single_window{25};
};

std::shared_ptr<MultipartUploader> new_multipart_client(std::shared_ptr<UploadApi> api, std::string project_prefix,
                                                        std::shared_ptr<LeaseCell> cell,
                                                        std::shared_ptr<std::mutex> project_lock);
// Refuses a key registered twice in one run (CmdError "uploads.duplicate-key"):
// two files on one key would race on one ledger row and one object.
void register_part_source(MultipartUploader& up, const std::string& key, PartSource source);
// Throws "no PartSource registered for {key}".
PartSource lookup_part_source(MultipartUploader& up, const std::string& key);

class LedgerWrites;
class LaneRows;

struct UploadOrchestrator {
  std::string project_prefix;
  UploadTuning tuning;
  std::shared_ptr<MultipartUploader> uploader;
  std::shared_ptr<UploadApi> api;
  std::shared_ptr<ByteBudget> budget;
  std::shared_ptr<const util::sync::Watch<bool>> global_pause = std::make_shared<util::sync::Watch<bool>>(false);
  std::shared_ptr<const util::sync::Watch<bool>> own_pause = std::make_shared<util::sync::Watch<bool>>(false);
  state::ResumeStore store{nullptr};
  // The single-PUT files' rows while the run's lanes go (set by
  // run_project_upload; stored before the run reads the ledger again).
  LedgerWrites* ledger = nullptr;
  // Their rows as the ledger held them when the run began its files (set
  // by run_project_upload too).
  LaneRows* lane_rows = nullptr;
  std::shared_ptr<ProgressEmitter> progress;
  std::shared_ptr<LeaseCell> lease_cell;

  // The run's cells. Cancelling: cancel.request_stop() (wakes every wait).
  std::stop_source cancel;
  FirstFatalSlot first_error;
  std::atomic<std::uint64_t> attempted{0};
  std::atomic<std::uint64_t> untyped{0};
  // A file failed because the ledger's disk (the data folder's) is full.
  std::atomic<bool> data_disk_full{false};
  // Picked files the starter left out (a pipe, a socket): told in the run's
  // end as skipped, with their reason, among the keys left out.
  std::vector<OmittedKeyInfo> left_out;

  // A storage PUT that moves no byte for this long is given up and tried
  // again; one whose bytes move may take as long as the line needs.
  std::chrono::milliseconds storage_stall_limit{30000};
  // How long the run's first create waits for another run's first create
  // of the project before it goes all the same.
  std::chrono::milliseconds project_turn_wait{5000};
  // The run's storage PUTs at once follow the line's measured rate.
  PartPacer pacer;
  // A pause cuts the bodies in flight (run_project_upload follows the switches).
  PauseCut pause_cut;
  // Bytes of parts an earlier run got up, counted when this run began so
  // that a run held before its files start shows what is stored; a file's
  // own start settles its count against what it finds (take_counted_ahead).
  std::mutex ahead_mu;
  std::map<std::string, std::uint64_t> counted_ahead;

  bool cancelled() const { return cancel.stop_requested(); }
};

std::unique_ptr<UploadOrchestrator> new_upload_orchestrator(
    std::shared_ptr<MultipartUploader> uploader, std::shared_ptr<UploadApi> api, std::shared_ptr<ByteBudget> budget,
    state::ResumeStore store, std::shared_ptr<ProgressEmitter> progress, std::string project_prefix,
    std::shared_ptr<LeaseCell> lease_cell, UploadTuning tuning);
void with_pause_watch(UploadOrchestrator& o, std::shared_ptr<const util::sync::Watch<bool>> global_pause);
void with_own_pause(UploadOrchestrator& o, std::shared_ptr<const util::sync::Watch<bool>> own_pause);

struct UploadRunState {
  enum class Kind : std::uint8_t { scanning, uploading, incomplete_retryable, sync_deferred, complete, failed };
  Kind kind = Kind::complete;
  std::uint32_t failed = 0;  // IncompleteRetryable only
  bool operator==(const UploadRunState& o) const {
    return kind == o.kind && (kind != Kind::incomplete_retryable || failed == o.failed);
  }
};
std::string debug_text(const UploadRunState& s);

struct UploadRunResult {
  std::vector<std::pair<std::string, FileOutcome>> outcomes;
  std::optional<std::string> failed_reason;
  UploadRunState state;
};

// Uploads the files, completes the project at the farm and reports the last
// progress event. Never throws: every failure ends in a terminal state.
UploadRunResult run_project_upload(UploadOrchestrator& o, std::vector<UploadFileSpec> files);
std::vector<UploadFileSpec> schedule_order(std::vector<UploadFileSpec> files);
// What a run that ended short leaves at the farm for the next one: its files
// that went up whole, and the parts of the others that the ledger keeps.
std::uint64_t bytes_held(const state::ResumeStore& store, const std::vector<UploadFileSpec>& files,
                         const UploadRunResult& r);
std::string next_upload_session_id();

// One file to its outcome (single PUT below two parts, else multipart); may
// throw a failure that the drive classifies.
FileOutcome upload_one_file(UploadOrchestrator& o, const UploadFileSpec& spec);

}  // namespace pmf::transport::upload
