#pragma once
// Re-drives the jobs the ledger still shows unfinished (or finished in the
// last day), each as its own run under its job id: pause, resume and cancel
// reach it from the answer on, held when its row was paused, and its figures
// start from what its ledger holds done and in place on disk, as its history
// row's do. An interrupted row whose job left no file in the ledger is listed
// again.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/download/run_context.hpp"
#include "util/json.hpp"

namespace pmf::context {
class AppContext;
}
namespace pmf::command::ipc {
class PageChannel;
}
namespace pmf::transfers {
class TransferHandle;
}

namespace pmf::transfer_commands::download {

using namespace transport::download;

struct ResumeJob {
  std::string job_id;
  std::string prefix;
  std::filesystem::path dest_root;
  std::vector<DownloadEntry> files;
};

struct LedgerTotals {
  std::uint64_t done_bytes = 0, total_bytes = 0;
  std::uint32_t files_done = 0, files_total = 0;
};
// None when the ledger cannot be read (logged).
std::optional<LedgerTotals> read_ledger_totals(const state::DownloadStore& store, const std::string& job_id);
// Ends a job's row as its ledger stands: complete when every file is done,
// partial when some are, failed when none is; unread, the row is left.
void finish_from_ledger(const transfers::TransferHandle& row, const state::DownloadStore& store,
                        const std::string& job_id);

struct ResumedDownloadRun {
  std::string job_id;
  std::string label;    // its history row's, else its cloud folder's name
  bool paused = false;  // held, as its row was when the launch that ran it ended
};
struct ResumedDownloads {
  std::vector<std::string> job_ids;  // each handed to its own task
  std::vector<ResumedDownloadRun> runs;
};
// The page's form: {"resumed": job ids, "runs": [{jobId, label, paused}]}.
void to_json(util::OrderedJson& j, const ResumedDownloads& r);

// A resumed job's progress, named by its job id.
using JobProgressSink = std::function<void(const std::string& job_id, const transport::ProgressEvent& e)>;
// `on_end` (tests) runs as each job's task ends.
ResumedDownloads download_resume_all(const std::shared_ptr<context::AppContext>& ctx, JobProgressSink on_progress,
                                     std::function<void()> on_end = {});
// The command: every message on the one channel carries its job's "jobId".
ResumedDownloads download_resume_all_for_page(const std::shared_ptr<context::AppContext>& ctx,
                                              std::shared_ptr<command::ipc::PageChannel> on_progress);

}  // namespace pmf::transfer_commands::download
