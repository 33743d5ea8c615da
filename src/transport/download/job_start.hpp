#pragma once
// A caller's manifest to a running download job: folder, emptiness and
// free-space checks, destination lock, job row, run context, spawned task.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "transport/download/dest_lock.hpp"
#include "transport/download/orchestrator.hpp"
#include "transport/download/run_context.hpp"
#include "transport/pause_switches.hpp"
#include "util/locked.hpp"

namespace pmf::transport::download {

inline constexpr const char* kCmdTarget = "pmf_desktop_lib::transport::download_cmd";

using CancelsMap = Locked<std::map<std::string, std::stop_source>>;

// Removes the job id's entry only while it is still `flag` (the entry this
// caller put there), never a successor's.
void remove_cancel_entry(CancelsMap& cancels, const std::string& job_id, const CancelFlag& flag);

// The shared services every starter of a run hands on.
struct DownloadServices {
  std::shared_ptr<DownloadSignApi> sign_api;
  http::Client http{std::shared_ptr<http::Transport>()};
  sync::Semaphore* byte_budget = nullptr;
  std::shared_ptr<const sync::Watch<bool>> global_pause;
  std::shared_ptr<PauseSwitchRegistry> pauses;
  const state::DownloadStore* store = nullptr;
  CancelsMap* cancels = nullptr;
  std::shared_ptr<DestLockRegistry> dest_locks;
  // Whatever owns the raw pointers above (the application context): the
  // job's task keeps it alive until the task ends.
  std::shared_ptr<const void> keep_alive;
};

struct DownloadStartResult {
  std::string job_id;
  std::uint32_t total_files = 0;
  std::uint64_t total_bytes = 0;
};

// Throws command::CmdError. The job runs on its own thread; `on_end` (tests,
// benchmarks) runs after its registrations were released.
DownloadStartResult start_download_job(const std::string& job_id, const std::string& prefix,
                                       const std::filesystem::path& dest, std::vector<DownloadEntry> manifest,
                                       const DownloadTuning& tuning, const DownloadServices& services,
                                       ProgressSink sink, OnRelease on_release = {},
                                       std::function<void(const RunSummary&)> on_end = {});

// Drops the file ledger of a reused job id that now points elsewhere.
void reset_download_job_ledger(const state::DownloadStore& store, const std::string& job_id,
                               const std::string& prefix, const std::filesystem::path& dest);

}  // namespace pmf::transport::download
