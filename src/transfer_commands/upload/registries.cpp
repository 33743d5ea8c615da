#include "transfer_commands/upload/registries.hpp"

#include "command/ipc_protocol.hpp"
#include "context/app_context.hpp"

namespace pmf::transfer_commands::upload {

void register_running_upload(context::AppContext& ctx, const std::string& engine_id, std::stop_source cancel,
                             std::vector<std::string> keys) {
  auto entry = std::make_shared<transport::RunningUpload>();
  entry->cancel = std::move(cancel);
  entry->keys = std::move(keys);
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

transport::ProgressSink tee_progress(transport::ProgressSink first, transport::ProgressSink second) {
  return [first = std::move(first), second = std::move(second)](const transport::ProgressEvent& e) {
    if (first) first(e);
    if (second) second(e);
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
