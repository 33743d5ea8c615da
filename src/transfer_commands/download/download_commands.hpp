#pragma once
// The download commands of the page: start, transfer id, resume of
// unfinished jobs, and those that act on running downloads.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transfer_commands/ledger/control.hpp"
#include "transfers/recorder.hpp"
#include "transport/download/job_start.hpp"
#include "transport/download/transfer_ids.hpp"
#include "transport/running.hpp"
#include "util/json.hpp"

namespace pmf::context {
class AppContext;
}
namespace pmf::api {
class ApiClient;
}
namespace pmf::transfers {
class TransferHandle;
class TransfersRecorder;
}  // namespace pmf::transfers
namespace pmf::command {
class CmdError;
}  // namespace pmf::command

namespace pmf::transfer_commands::download {

using namespace transport::download;

// The shared services of the context, signing through `client` (the
// client pinned to the account that starts the download).
DownloadServices download_services(const std::shared_ptr<context::AppContext>& ctx, const api::ApiClient& client);

// `on_end` (tests) runs when the job's task has released everything.
DownloadStartResult download_start(const std::shared_ptr<context::AppContext>& ctx,
                                   const std::optional<std::string>& prefix, const std::string& dest_folder,
                                   transport::ProgressSink on_progress, const std::optional<std::string>& transfer_id,
                                   std::function<void(const RunSummary&)> on_end = {});
std::string download_transfer_id(context::AppContext& ctx, const std::optional<std::string>& prefix,
                                 const std::string& dest_folder);

// The download family of the pause operation: by running engine id.
void set_download_paused(const ledger::TransferControl& on, const std::string& id, bool paused);
void download_pause(context::AppContext& ctx, const std::string& id);
// The same, and the number of a download row that ended short of complete
// takes that row up (download_resume_all) and lets it go.
void download_resume(const std::shared_ptr<context::AppContext>& ctx, const std::string& id);
void download_cancel(context::AppContext& ctx, const std::string& job_id);
// Cancels every running download (a sign-out's); their files stay resumable.
std::size_t cancel_running_downloads(transport::CancelRegistry& cancels);

// A folder or output download's history row: a start's (`repoint`: a retry
// that takes over the row of the run it retries), or a take-up's of a run
// whose row the killed launch never wrote.
transfers::StartRow folder_download_row(const DownloadTarget& target, bool repoint, const std::string& job_id,
                                        const std::string& prefix, const std::string& dest_folder);
// Begins that row, when history is recorded.
std::optional<transfers::TransferHandle> begin_folder_download_row(const transfers::TransfersRecorder& recorder,
                                                                   transfers::StartRow row,
                                                                   const std::optional<std::string>& owner);

// The history's view of a start: its totals, or a failed row when the
// destination was the cause; nothing for other refusals.
void record_download_start(const transfers::TransferHandle& handle, const DownloadStartResult* started,
                           const command::CmdError* refused);

// A keys download's job with the production tuning; its start, or the
// refusal that stopped it, goes to its history row when there is one.
DownloadStartResult start_recorded_download(const std::string& job_id, const std::string& prefix,
                                            const std::filesystem::path& dest, std::vector<DownloadEntry> plan,
                                            const DownloadServices& services, transport::ProgressSink sink,
                                            const transfers::TransferHandle* handle);

}  // namespace pmf::transfer_commands::download
