#pragma once
// Re-drives the jobs the ledger still shows unfinished (or finished in the
// last day), one after another in one background task.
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

struct ResumedDownloads {
  std::vector<std::string> job_ids;  // handed to the task, in its order
};
// The page's form: {"resumed": job ids}.
void to_json(util::OrderedJson& j, const ResumedDownloads& r);

// `on_end` (tests) runs when the task has taken every job.
ResumedDownloads download_resume_all(const std::shared_ptr<context::AppContext>& ctx,
                                     transport::ProgressSink on_progress, std::function<void()> on_end = {});

}  // namespace pmf::transfer_commands::download
