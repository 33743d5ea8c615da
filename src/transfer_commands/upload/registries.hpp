#pragma once
// The registries of running uploads kept in the context, and the progress
// path of a run: the page's channel, the latest snapshot, the history handle.
//
// `running_uploads` plays two roles: an entry exists from a run's start to
// its clean-up and holds the run's cancel flag (what `upload_cancel` sets and
// the quit census counts); its `latest` holds the last progress message from
// the first one to the terminal one (what `upload_active` and
// `upload_attach` read). The keys an entry drives let the boot resume keep
// its hands off files a live run owns.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "command/cmd_error.hpp"
#include "transfer_commands/upload/names.hpp"
#include "transfers/handle.hpp"
#include "transport/progress.hpp"
#include "transport/running.hpp"

namespace pmf::command::ipc {
class PageChannel;
}

namespace pmf::transfer_commands::upload {

// A run's entry, made before its progress path (which reads it) and
// registered with register_running_upload before its task starts.
std::shared_ptr<transport::RunningUpload> running_entry(std::stop_source cancel, std::vector<std::string> keys,
                                                        std::string label);
// Inserts (or replaces) the run's entry.
void register_running_upload(transport::RunningUploads& runs, const std::string& engine_id,
                             std::shared_ptr<transport::RunningUpload> entry);
void set_upload_channel(transport::UploadChannels& channels, const std::string& engine_id,
                        std::shared_ptr<command::ipc::PageChannel> channel);
// The clean-up: the entry, its snapshot and its channel go.
void forget_running_upload(transport::RunningUploads& runs, transport::UploadChannels& channels,
                           const std::string& engine_id);

// Keeps the snapshot (removed on the terminal message) and forwards the
// message to the page's channel, whose entry goes with the terminal one.
// The channel send is a queue push of the shell, so the engine never waits.
transport::ProgressSink publish_upload_progress(transport::UploadRegistries registries, std::string engine_id);

// The entry and channel of the resume of interrupted uploads itself.
inline constexpr const char* kResumeAllId = "resume:all";

// The resume's own channel (the command's, under "resume:all") hears every
// message of the runs it took up as well, each with the run's "jobId":
// a caller that waits on the command's channel is told as much as one that
// attached to each run. The channel stays until the resume's task ends.
transport::ProgressSink tee_to_resume_channel(transport::UploadRegistries registries, std::string engine_id,
                                              transport::ProgressSink sink);

// The reason a run's end carries when a sign-out stopped it.
inline constexpr command::Code kSignedOutReason = command::Code::transfers_signed_out;
// The reason an interrupted upload's row ends with when none of its files
// can go on from this computer.
inline constexpr command::Code kNotResumableReason = command::Code::transfers_not_resumable;

// A run's progress to the page (publish_upload_progress) and, with a handle,
// to its history row. The end of a run that a sign-out stopped names the
// sign-out instead of a cancel; after a shutdown the row hears no end and
// stays open, as after a crash, for the next launch to take up.
transport::ProgressSink run_progress_sink(transport::UploadRegistries registries, std::string engine_id,
                                          std::optional<transfers::TransferHandle> handle,
                                          std::shared_ptr<const std::atomic<bool>> shutdown,
                                          std::shared_ptr<const transport::RunningUpload> entry);

// {"done","total"}; a failed send is ignored.
void send_prepare_progress(const std::shared_ptr<command::ipc::PageChannel>& channel, std::uint32_t done,
                           std::uint32_t total);

}  // namespace pmf::transfer_commands::upload
