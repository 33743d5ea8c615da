#pragma once
// The names settled for one farm job: its output prefix in the cloud space
// and its local output folder (pinned by the call). Throw command::CmdError.
#include <cstdint>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace pmf::context {
class AppContext;
}

namespace pmf::auto_download {

// A JSON text ending in "/".
util::OrderedJson job_output_prefix(context::AppContext& ctx, std::int64_t backend_job_id);
// {dir, folderName}.
util::OrderedJson job_output_dir(context::AppContext& ctx, std::int64_t backend_job_id,
                                 const std::optional<std::string>& scene_name);

}  // namespace pmf::auto_download
