#pragma once
// Command-table entry points of the download commands that act on running
// downloads.
#include "app/command_args.hpp"
#include "app/command_table.hpp"
#include "util/json.hpp"

namespace pmf::context {
class AppContext;
}

namespace pmf::transport::download {

OrderedJson cmd_download_pause(app::CommandContext& cx, const app::Args& args);
OrderedJson cmd_download_resume(app::CommandContext& cx, const app::Args& args);
OrderedJson cmd_download_cancel(app::CommandContext& cx, const app::Args& args);

// The download family of the pause operation: by running engine id.
void set_download_paused(context::AppContext& ctx, const std::string& id, bool paused);
void download_cancel(context::AppContext& ctx, const std::string& job_id);

}  // namespace pmf::transport::download
