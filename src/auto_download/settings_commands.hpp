#pragma once
// The page's auto-download settings: the switch and root, the mode, and the
// per-job tick and opt-out. Each throws command::CmdError.
#include <cstdint>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace pmf::context {
class AppContext;
}

namespace pmf::auto_download {

// AutoDownloadConfig: enabled, destFolder, mode (effective), modeChosen.
util::OrderedJson auto_download_config_get(context::AppContext& ctx);
util::OrderedJson auto_download_config_set(context::AppContext& ctx, bool enabled,
                                           const std::optional<std::string>& dest_folder);
util::OrderedJson auto_download_mode_set(context::AppContext& ctx, const std::string& mode);
// AutoDownloadJobState: optedIn, optedOut, fromThisMachine, willDownload,
// mode, modeChosen.
util::OrderedJson auto_download_job_get(context::AppContext& ctx, std::int64_t backend_job_id);
util::OrderedJson auto_download_job_set(context::AppContext& ctx, std::int64_t backend_job_id, bool opted_in);
util::OrderedJson auto_download_job_opt_out(context::AppContext& ctx, std::int64_t backend_job_id, bool opted_out);

}  // namespace pmf::auto_download
