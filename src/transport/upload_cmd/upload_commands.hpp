#pragma once
// Command-table entry points of the upload commands, and the bodies the
// tests and the benchmark call directly.
#include <memory>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace pmf::app {
class CommandContext;
class Args;
namespace ipc {
class PageChannel;
}
}  // namespace pmf::app
namespace pmf::context {
class AppContext;
}

namespace pmf::upload_cmd {

OrderedJson upload_active(context::AppContext& ctx);
void upload_attach(context::AppContext& ctx, const std::string& job_id,
                   std::shared_ptr<app::ipc::PageChannel> on_progress);
void upload_cancel(context::AppContext& ctx, const std::string& job_id);
void upload_pause_all(context::AppContext& ctx);
void upload_resume_paused(context::AppContext& ctx);
bool upload_paused(context::AppContext& ctx);

OrderedJson cmd_upload_start(app::CommandContext&, const app::Args& args);
OrderedJson cmd_upload_attach(app::CommandContext&, const app::Args& args);
OrderedJson cmd_upload_active(app::CommandContext&, const app::Args& args);
OrderedJson cmd_upload_cancel(app::CommandContext&, const app::Args& args);
OrderedJson cmd_upload_pause(app::CommandContext&, const app::Args& args);
OrderedJson cmd_upload_resume(app::CommandContext&, const app::Args& args);
OrderedJson cmd_upload_pause_all(app::CommandContext&, const app::Args& args);
OrderedJson cmd_upload_resume_paused(app::CommandContext&, const app::Args& args);
OrderedJson cmd_upload_paused(app::CommandContext&, const app::Args& args);
OrderedJson cmd_upload_resume_all(app::CommandContext&, const app::Args& args);
OrderedJson cmd_submit_partial(app::CommandContext&, const app::Args& args);

}  // namespace pmf::upload_cmd
