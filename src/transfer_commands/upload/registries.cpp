/*
 * Keeps the maps of running uploads and page channels, both keyed by engine id, and builds the
 * sinks a progress message passes through. The outer sink may reword the reason of an end; the
 * message then updates the entry's snapshot, goes to the page's channel and last to the history
 * handle. Entry and channel are looked up anew for each message, so a channel replaced midway gets
 * the next one, and a snapshot is kept only once the entry is registered. The two maps have
 * separate locks, which are not held together here.
 */
#include "transfer_commands/upload/registries.hpp"

#include "command/ipc_protocol.hpp"
#include "transport/page_pace.hpp"

namespace pmf::transfer_commands::upload {

std::shared_ptr<transport::RunningUpload> running_entry(std::stop_source cancel, std::vector<std::string> keys,
                                                        std::string label) {
  auto entry = std::make_shared<transport::RunningUpload>();
  entry->cancel = std::move(cancel);
  entry->keys = std::move(keys);
  entry->label = std::move(label);
  return entry;
}

void register_running_upload(transport::RunningUploads& runs, const std::string& engine_id,
                             std::shared_ptr<transport::RunningUpload> entry) {
  (*runs.lock())[engine_id] = std::move(entry);
}

void set_upload_channel(transport::UploadChannels& channels, const std::string& engine_id,
                        std::shared_ptr<command::ipc::PageChannel> channel) {
  auto holder = std::make_shared<transport::UploadChannel>();
  holder->channel = std::move(channel);
  (*channels.lock())[engine_id] = std::move(holder);
}

void forget_running_upload(transport::RunningUploads& running, transport::UploadChannels& channels,
                           const std::string& engine_id) {
  // Moved out of the map so that mark_ended runs with both locks released and the id already gone
  // from both maps. An unknown id still drops its channel.
  std::shared_ptr<transport::RunningUpload> entry;
  {
    auto runs = running.lock();
    if (auto it = runs->find(engine_id); it != runs->end()) {
      entry = std::move(it->second);
      runs->erase(it);
    }
  }
  channels.lock()->erase(engine_id);
  if (entry) entry->mark_ended();
}

transport::ProgressSink publish_upload_progress(transport::UploadRegistries registries, std::string engine_id) {
  // The pace is shared, so copies of this sink thin out messages together rather than each on its
  // own.
  return [r = std::move(registries), id = std::move(engine_id),
          pace = std::make_shared<transport::PagePace>()](const transport::ProgressEvent& e) {
    {
      auto runs = r.runs->lock();
      auto it = runs->find(id);
      if (e.finished) {
        if (it != runs->end() && it->second) {
          it->second->latest.reset();
          // An end the user's cancel brought about does not count as the transfer having ended.
          it->second->transfer_ended = !it->second->cancelled_by_user();
        }
      } else if (it != runs->end()) {
        it->second->latest = e;
      }
    }
    // Comes after the snapshot update, so a message held back from the page still shows in
    // `latest`.
    if (!pace->pass(e)) return;
    auto channels = r.channels->lock();
    auto it = channels->find(id);
    if (it == channels->end()) return;
    try {
      if (it->second && it->second->channel) it->second->channel->send(transport::to_json(e));
    } catch (const std::exception&) {
      // A page that cannot take progress must not stop the upload.
    }
    // Also reached when the send threw, so a failed last send does not leave the channel behind.
    if (e.finished) channels->erase(it);
  };
}

transport::ProgressSink tee_to_resume_channel(transport::UploadRegistries registries, std::string engine_id,
                                              transport::ProgressSink sink) {
  return [r = std::move(registries), id = std::move(engine_id), sink = std::move(sink),
          pace = std::make_shared<transport::PagePace>()](const transport::ProgressEvent& e) {
    sink(e);
    if (!pace->pass(e)) return;
    // Copied out under the lock and used after it, so the send does not hold up the other runs.
    std::shared_ptr<command::ipc::PageChannel> channel;
    {
      auto channels = r.channels->lock();
      auto it = channels->find(kResumeAllId);
      if (it != channels->end() && it->second) channel = it->second->channel;
    }
    if (!channel) return;
    util::OrderedJson m = transport::to_json(e);
    m["jobId"] = id;
    try {
      channel->send(m);
    } catch (const std::exception&) {
      // A page that cannot take progress must not stop the upload.
    }
  };
}

transport::ProgressSink run_progress_sink(transport::UploadRegistries registries, std::string engine_id,
                                          std::optional<transfers::TransferHandle> handle,
                                          std::shared_ptr<const std::atomic<bool>> shutdown,
                                          std::shared_ptr<const transport::RunningUpload> entry) {
  return [page = publish_upload_progress(std::move(registries), std::move(engine_id)), handle = std::move(handle),
          shutdown = std::move(shutdown), entry = std::move(entry)](const transport::ProgressEvent& e) {
    // All conditions must hold: a run that completed, or failed for another reason, before the
    // sign-out took effect keeps its own result.
    const bool by_sign_out = e.finished && entry && entry->stopped_by_sign_out.load() && e.failed_reason == "cancelled";
    transport::ProgressEvent told;
    if (by_sign_out) {
      told = e;
      told.failed_reason = command::code_string(kSignedOutReason);
    }
    // The event is copied only when its reason changes; otherwise this refers to the caller's own.
    const transport::ProgressEvent& m = by_sign_out ? told : e;
    page(m);
    if (handle && !(m.finished && shutdown && shutdown->load()))
      transfers::report_transfer_progress(*handle, transfers::transfer_report_of(m));
  };
}

void send_prepare_progress(const std::shared_ptr<command::ipc::PageChannel>& channel, std::uint32_t done,
                           std::uint32_t total) {
  if (!channel) return;
  util::OrderedJson m;
  m["done"] = done;
  m["total"] = total;
  try {
    channel->send(m);
  } catch (const std::exception&) {
    // A page that cannot take progress must not stop the upload.
  }
}

}  // namespace pmf::transfer_commands::upload
