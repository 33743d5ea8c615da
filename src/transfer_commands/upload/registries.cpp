#include "transfer_commands/upload/registries.hpp"

#include "command/ipc_protocol.hpp"
#include "context/app_context.hpp"

namespace pmf::transfer_commands::upload {

std::shared_ptr<transport::RunningUpload> running_entry(std::stop_source cancel, std::vector<std::string> keys,
                                                        std::string label) {
  auto entry = std::make_shared<transport::RunningUpload>();
  entry->cancel = std::move(cancel);
  entry->keys = std::move(keys);
  entry->label = std::move(label);
  return entry;
}

void register_running_upload(context::AppContext& ctx, const std::string& engine_id,
                             std::shared_ptr<transport::RunningUpload> entry) {
  (*ctx.running_uploads.lock())[engine_id] = std::move(entry);
}

void set_upload_channel(context::AppContext& ctx, const std::string& engine_id,
                        std::shared_ptr<command::ipc::PageChannel> channel) {
  auto holder = std::make_shared<transport::UploadChannel>();
  holder->channel = std::move(channel);
  (*ctx.upload_channels.lock())[engine_id] = std::move(holder);
}

void forget_running_upload(context::AppContext& ctx, const std::string& engine_id) {
  std::shared_ptr<transport::RunningUpload> entry;
  {
    auto runs = ctx.running_uploads.lock();
    if (auto it = runs->find(engine_id); it != runs->end()) {
      entry = std::move(it->second);
      runs->erase(it);
    }
  }
  ctx.upload_channels.lock()->erase(engine_id);
  if (entry) entry->mark_ended();
}

transport::ProgressSink publish_upload_progress(std::shared_ptr<context::AppContext> ctx, std::string engine_id) {
  return [ctx = std::move(ctx), id = std::move(engine_id)](const transport::ProgressEvent& e) {
    {
      auto runs = ctx->running_uploads.lock();
      auto it = runs->find(id);
      if (e.finished) {
        if (it != runs->end()) it->second->latest.reset();
      } else if (it != runs->end()) {
        it->second->latest = e;
      }
    }
    auto channels = ctx->upload_channels.lock();
    auto it = channels->find(id);
    if (it == channels->end()) return;
    try {
      if (it->second && it->second->channel) it->second->channel->send(transport::to_json(e));
    } catch (const std::exception&) {
      // A page that cannot take progress must not stop the upload.
    }
    if (e.finished) channels->erase(it);
  };
}

transport::ProgressSink run_progress_sink(std::shared_ptr<context::AppContext> ctx, std::string engine_id,
                                          std::optional<transfers::TransferHandle> handle,
                                          std::shared_ptr<const std::atomic<bool>> shutdown,
                                          std::shared_ptr<const transport::RunningUpload> entry) {
  return [page = publish_upload_progress(std::move(ctx), std::move(engine_id)), handle = std::move(handle),
          shutdown = std::move(shutdown), entry = std::move(entry)](const transport::ProgressEvent& e) {
    const bool by_sign_out = e.finished && entry && entry->stopped_by_sign_out.load() && e.failed_reason == "cancelled";
    transport::ProgressEvent told;
    if (by_sign_out) {
      told = e;
      told.failed_reason = std::string(kSignedOutReason);
    }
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
