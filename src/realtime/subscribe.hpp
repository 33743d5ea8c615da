#pragma once
// The page's subscription to realtime events: the stored live jobs of the
// signed-in user as replayed job events, then a forwarder that relays the
// realtime broadcast to the page's channel until a send to it fails.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "realtime/hub.hpp"
#include "util/json.hpp"

namespace pmf::context {
class AppContext;
}
namespace pmf::command::ipc {
class PageChannel;
}

namespace pmf::realtime {

// One message to the page's channel (serialized RealtimeEvent JSON). False,
// or a throw, once the page can no longer be reached.
using PageSend = std::function<bool(const std::string& message_json)>;

// The stored jobs of the user in the profile slot, newest update first, as
// replayed events; empty when the slot holds no id. A failed read travels
// ("select live_jobs for user: ..."; the page sees it as "internal").
std::vector<RealtimeEvent> select_live_jobs(const state::RealtimeStore& store, ProfileSlot& slot);

// What a subscription reads: the broadcast, the profile slot (kept alive by
// its owner for the forwarder) and the store of the live jobs.
struct LiveSource {
  util::sync::Broadcast<RealtimeEvent>& broadcast;
  std::shared_ptr<ProfileSlot> slot;
  const state::RealtimeStore& store;
};

// The body of `realtime_subscribe(onEvent)`: subscribes a receiver first,
// then sends the replay, then leaves the forwarder running on that receiver,
// so an event applied meanwhile arrives (at worst twice, with the same seq,
// which the page drops). Answers null; a CmdError when the rows cannot be
// read (nothing sent, no forwarder).
util::Json realtime_subscribe(const LiveSource& from, PageSend on_event);
// The command row's body: the page's `onEvent` channel as the send.
util::Json realtime_subscribe_channel(const std::shared_ptr<context::AppContext>& ctx,
                                      std::shared_ptr<command::ipc::PageChannel> on_event);

// The forwarder's loop: job events of the slot's user and every other kind
// go to the page; after a lag the replay is sent again. Ends when a send
// fails or the broadcast closes.
void realtime_forwarder(util::sync::Broadcast<RealtimeEvent>::Receiver receiver, const PageSend& send,
                        const state::RealtimeStore& store, ProfileSlot& slot);

// How many times, since the start, a forwarder fell behind and sent the
// stored jobs again.
std::uint64_t lag_replays_sent();

}  // namespace pmf::realtime
