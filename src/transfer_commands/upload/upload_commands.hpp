#pragma once
// Page commands that act on running uploads (the start is upload_start.hpp,
// the resume boot_resume.hpp, the partial submit submit_partial.hpp).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "transport/running.hpp"
#include "util/json.hpp"

namespace pmf::command {
namespace ipc {
class PageChannel;
}
}  // namespace pmf::command
namespace pmf::transport {
class PauseSwitchRegistry;
}
namespace pmf::context {
class AppContext;
}
namespace pmf::transfers {
class EngineOwners;
struct TransferControl;
}  // namespace pmf::transfers
namespace pmf::api {
class ApiClient;
}

namespace pmf::transfer_commands::upload {

// Each item: {jobId, progress, label, paused}.
util::OrderedJson upload_active(context::AppContext& ctx);
// The run's own pause switch reads paused.
bool run_paused(const transport::PauseSwitchRegistry& switches, const std::string& engine_id);
void upload_attach(context::AppContext& ctx, const std::string& job_id,
                   std::shared_ptr<command::ipc::PageChannel> on_progress);
// Cancels the signed-in account's run of that id ("resume:all": every
// resume); a submission's run past its render request is told too late.
void upload_cancel(const transfers::EngineOwners& owners, const api::ApiClient* api, transport::RunningUploads& runs,
                   const std::string& job_id);
// Stops every running upload for a sign-out (its multipart uploads aborted,
// its lease given back, its files kept to be sent again, its end told as the
// sign-out's) and waits until each has ended or `until` came; answers how
// many were running. The sign-out calls it while the account's tokens still
// sign the clean-up.
std::size_t cancel_running_uploads(transport::RunningUploads& uploads, std::chrono::steady_clock::time_point until);
void upload_pause_all(context::AppContext& ctx);
void upload_resume_paused(context::AppContext& ctx);
bool upload_paused(context::AppContext& ctx);
// One running upload by engine id; throws the transfer commands' CmdError.
void upload_pause(const transfers::TransferControl& control, const std::string& id);
// The same, and the number of an upload row that ended short of complete
// takes that row up (`take_up_ended`: upload_resume_all) and lets it go.
void upload_resume(const transfers::TransferControl& control, const transport::PauseSwitchRegistry& switches,
                   const std::function<void()>& take_up_ended, const std::string& id);

}  // namespace pmf::transfer_commands::upload
