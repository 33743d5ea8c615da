/*
 * Feeds a page with realtime events: the stored jobs first, then the live broadcast, relayed by a
 * task on the shared runtime. The receiver is opened before the stored rows are read and then
 * moves into that task, so events queue up during the replay. The same row replay serves again
 * when the receiver falls behind. Forwarders share one atomic count of such lags.
 */
#include "realtime/subscribe.hpp"

#include <atomic>

#include "command/ipc_protocol.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "util/runtime.hpp"

namespace pmf::realtime {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::realtime::cmd";
std::atomic<std::uint64_t> g_lag_replays{0};

bool send_to_page(const PageSend& send, const RealtimeEvent& event) {
  try {
    return send(serialize_realtime_event(event));
  } catch (...) {
    // A throw is turned into false, so the forwarder has a single way to learn that the page is
    // gone.
    return false;  // a page that throws can no longer be reached
  }
}

}  // namespace

std::vector<RealtimeEvent> select_live_jobs(const state::RealtimeStore& store, ProfileSlot& slot) {
  std::optional<std::int64_t> user = cached_profile_user_id(slot);
  std::vector<RealtimeEvent> out;
  if (!user) return out;
  std::vector<state::LiveJobEvent> rows = store.select_live_jobs(*user);
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(replayed_row_event(row));
  return out;
}

void realtime_forwarder(util::sync::Broadcast<RealtimeEvent>::Receiver receiver, const PageSend& send,
                        const state::RealtimeStore& store, ProfileSlot& slot) {
  for (;;) {
    auto item = receiver.recv();
    if (!item || std::holds_alternative<util::sync::Closed>(*item)) return;
    // The missed events themselves are not recovered; the stored rows stand in for them, so the
    // page gets each job's present state rather than the steps between.
    if (const auto* lag = std::get_if<util::sync::Lagged>(&*item)) {
      log::debug(kLogTarget, "realtime: a page fell behind — replaying the stored jobs",
                 {log::num("missed", lag->missed)});
      g_lag_replays.fetch_add(1);
      std::vector<RealtimeEvent> replay;
      try {
        replay = select_live_jobs(store, slot);
      } catch (...) {
        continue;  // live events go on
      }
      for (const auto& e : replay)
        if (!send_to_page(send, e)) return;
      continue;
    }
    const RealtimeEvent& event = std::get<RealtimeEvent>(*item);
    if (const auto* job = std::get_if<RealtimeEvent::Job>(&event.value)) {
      // The slot is asked for each job event, so a change of user applies from the next event on.
      // With no id in the slot, job events are dropped while other kinds still pass.
      auto user = cached_profile_user_id(slot);
      if (!user || *user != job->event.user_id) continue;
    }
    if (!send_to_page(send, event)) return;
  }
}

util::Json realtime_subscribe_channel(const std::shared_ptr<context::AppContext>& ctx,
                                      std::shared_ptr<command::ipc::PageChannel> on_event) {
  // The slot pointer shares ownership of the whole context while pointing at its session_user
  // member, so the context lives at least as long as the forwarder that holds the slot.
  const LiveSource from{realtime_broadcast(ctx->realtime_tx), std::shared_ptr<ProfileSlot>(ctx, &ctx->session_user),
                        ctx->realtime_store};
  return realtime_subscribe(
      from, [channel = std::move(on_event)](const std::string& message) { return channel->send_text(message); });
}

std::uint64_t lag_replays_sent() { return g_lag_replays.load(); }

util::Json realtime_subscribe(const LiveSource& from, PageSend on_event) {
  // Subscribed before the rows are read: nothing applied in between is lost.
  auto receiver = from.broadcast.subscribe();
  std::vector<RealtimeEvent> replay = select_live_jobs(from.store, *from.slot);
  // A failed send does not stop the replay or the start of the forwarder, which ends at its own
  // first failed send.
  for (const auto& e : replay) send_to_page(on_event, e);
  // The task takes its own copies of the store and the slot pointer, because LiveSource holds
  // references and may be gone once this call returns.
  util::Runtime::shared().spawn(
      [receiver = std::move(receiver), send = std::move(on_event), store = from.store, slot = from.slot]() mutable {
        realtime_forwarder(std::move(receiver), send, store, *slot);
      });
  return nullptr;
}

}  // namespace pmf::realtime
