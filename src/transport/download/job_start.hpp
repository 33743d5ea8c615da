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
#include "transport/running.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"
#include "util/task_group.hpp"

namespace pmf::transport::download {

inline constexpr const char* kLogTarget = "pmf_desktop_lib::transport::download_cmd";

using CancelsMap = CancelRegistry;

// The shared services every starter of a run hands on.
struct DownloadServices {
  std::shared_ptr<DownloadSignApi> sign_api;
  util::http::Client http{std::shared_ptr<util::http::Transport>()};
  util::sync::Semaphore* byte_budget = nullptr;
  std::shared_ptr<const util::sync::Watch<bool>> global_pause;
  std::shared_ptr<PauseSwitchRegistry> pauses;
  const state::DownloadStore* store = nullptr;
  CancelsMap* cancels = nullptr;
  std::shared_ptr<DestLockRegistry> dest_locks;
  // The runs' back-offs and the signed URLs' expiry.
  std::shared_ptr<const platform::Clock> clock;
  // Where the run's task goes (none: the shared runtime, tests); stopping
  // the group cancels the run.
  util::TaskGroup* tasks = nullptr;
  // Whatever owns the raw pointers above (the application context): the
  // job's task keeps it alive until the task ends.
  std::shared_ptr<const void> keep_alive;
};

struct DownloadStartResult {
  std::string job_id;
  std::uint32_t total_files = 0;
  std::uint64_t total_bytes = 0;
};
// The page's form: {"job_id", "total_files", "total_bytes"}.
void to_json(util::OrderedJson& j, const DownloadStartResult& r);

// Runs a job's task in the services' group (or on the shared runtime), with
// the group's stop linked to the run's cancel flag.
void spawn_run_task(const DownloadServices& services, const std::shared_ptr<DownloadRunContext>& run,
                    std::function<void()> task);

// A caller's manifest to a running job, named field by field; start() takes
// its steps in order and throws command::CmdError. The job runs as a task;
// `on_end` (tests, benchmarks) runs after its registrations were released.
struct DownloadJobStart {
  std::string job_id;
  std::string prefix;
  std::filesystem::path dest;
  std::vector<DownloadEntry> manifest;
  DownloadTuning tuning;
  const DownloadServices& services;
  ProgressSink sink;
  OnRelease on_release = {};
  std::function<void(const RunSummary&)> on_end = {};
  // The flag its starter reserved (and a cancel may have found) before the
  // job was listed: the run stops on it.
  std::optional<CancelFlag> cancel = {};

  DownloadStartResult start() &&;

 private:
  DownloadStartResult check_folder_and_space() const;
  std::uint64_t bytes_to_write() const;
  DestLease lock_folder();
  std::shared_ptr<DownloadRunContext> build_run(const DownloadStartResult& totals);
  void write_rows(DownloadRunContext& run);
  void take_cancel_flag(DownloadRunContext& run) const;
};

// Drops the file ledger of a reused job id that now points elsewhere.
void reset_download_job_ledger(const state::DownloadStore& store, const std::string& job_id, const std::string& prefix,
                               const std::filesystem::path& dest);

// The user's cancel of a running job, told apart from a stop at quit or
// sign-out: the run then discards its unfinished files (rows and ".part"
// files), since the user's word wins over a later resume they never asked
// for. A new start of the same download is the way back.
void mark_user_cancel(const std::string& job_id);
// Whether the user cancelled the job, forgetting it: for a job stopped
// before its run began.
bool take_user_cancel(const std::string& job_id);

}  // namespace pmf::transport::download
