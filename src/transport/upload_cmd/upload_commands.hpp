/*
 * Declares the upload commands in two layers. The upload_ functions take the application context
 * and typed arguments, so they can be called without a command line of arguments; the cmd_
 * functions share one signature, parsed arguments in and ordered JSON out. Only active, attach,
 * cancel, pause-all, resume-paused and paused appear in both layers.
 */
#pragma once
// Command-table entry points of the upload commands, and the bodies the
// tests and the benchmark call directly.
#include <memory>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace pmf::command {
// Forward declarations are enough here, since these types are used only by reference or through
// shared_ptr; code that works with the objects needs their full headers.
struct CommandContext;
class Args;
namespace ipc {
class PageChannel;
}
}  // namespace pmf::command
namespace pmf::context {
class AppContext;
}

namespace pmf::transport::upload_cmd {

OrderedJson upload_active(context::AppContext& ctx);
// The channel is passed as a shared pointer, so the callee can keep it beyond this call.
void upload_attach(context::AppContext& ctx, const std::string& job_id,
                   std::shared_ptr<command::ipc::PageChannel> on_progress);
void upload_cancel(context::AppContext& ctx, const std::string& job_id);
void upload_pause_all(context::AppContext& ctx);
void upload_resume_paused(context::AppContext& ctx);
bool upload_paused(context::AppContext& ctx);

// The identical signatures let these functions sit in one table of function pointers; a changed
// parameter list would break that.
OrderedJson cmd_upload_start(command::CommandContext&, const command::Args& args);
OrderedJson cmd_upload_attach(command::CommandContext&, const command::Args& args);
OrderedJson cmd_upload_active(command::CommandContext&, const command::Args& args);
OrderedJson cmd_upload_cancel(command::CommandContext&, const command::Args& args);
OrderedJson cmd_upload_pause(command::CommandContext&, const command::Args& args);
OrderedJson cmd_upload_resume(command::CommandContext&, const command::Args& args);
OrderedJson cmd_upload_pause_all(command::CommandContext&, const command::Args& args);
OrderedJson cmd_upload_resume_paused(command::CommandContext&, const command::Args& args);
OrderedJson cmd_upload_paused(command::CommandContext&, const command::Args& args);
OrderedJson cmd_upload_resume_all(command::CommandContext&, const command::Args& args);
OrderedJson cmd_submit_partial(command::CommandContext&, const command::Args& args);

}  // namespace pmf::transport::upload_cmd
