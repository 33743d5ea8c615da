#pragma once
// "Choose files" on a job's Output tab: the chosen output keys of one farm
// job into the job's local folder, leaving out what earlier downloads put
// there. Answers once the run has started.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auto_download/tuning.hpp"
#include "transfer_commands/spaces/download_keys.hpp"
#include "transport/progress.hpp"

namespace pmf::context {
class AppContext;
}

namespace pmf::auto_download {

// Throws command::CmdError.
transfer_commands::spaces::DownloadKeysSummary download_keys(const std::shared_ptr<context::AppContext>& ctx,
                                                             std::int64_t backend_job_id,
                                                             const std::optional<std::string>& scene_name,
                                                             const std::vector<std::string>& keys,
                                                             transport::ProgressSink on_progress,
                                                             const Tuning& tuning = Tuning::production());

}  // namespace pmf::auto_download
