#pragma once
// The notification driver's listener on the realtime hub: each applied job
// event becomes at most one message on the driver's queue. It never waits:
// one classification, one set operation under a short lock, one send.
#include <cstddef>
#include <functional>
#include <memory>

#include "bell/job_event.hpp"
#include "bell/seen_set.hpp"
#include "realtime/hub.hpp"
#include "state/bell_store.hpp"

namespace pmf::util::sync {
template <class T>
class Channel;
class Counter;
}  // namespace pmf::util::sync
namespace pmf::platform {
class Desktop;
}

namespace pmf::notify {

class NotifyListener final : public realtime::JobEventListener {
 public:
  NotifyListener(std::shared_ptr<util::sync::Channel<bell::NotifyMsg>> queue, state::BellStore bell_store,
                 std::size_t seen_cap = 4096);
  // Closes the queue: the driver ends once it has taken what is queued.
  ~NotifyListener() override;
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  void on_event(const realtime::LiveJobEvent& event, bool replayed) override;
  // Nothing to do: the driver notices the account change itself.
  std::function<void()> on_force_logout() override;

 private:
  std::shared_ptr<util::sync::Channel<bell::NotifyMsg>> queue_;
  state::BellStore bell_store_;
  bell::SeenSet seen_;  // jobs whose failure or completion went out
};

// Counters a test waits on (none in the application).
struct NotifyProbes {
  std::shared_ptr<util::sync::Counter> steps;       // driver steps
  std::shared_ptr<util::sync::Counter> deliveries;  // delivery tasks ended
};

// Setup's start of the notifications: the driver's queue, clock, deliverer
// (notification log, signed-in record, the desktop's notifier, the farm's
// scene lookup, the local day) and settings inputs; spawns the driver and
// answers its listener. The desktop must outlive the process's tasks.
std::shared_ptr<NotifyListener> start_notifications(const std::shared_ptr<context::AppContext>& ctx,
                                                    platform::Desktop& desktop, NotifyProbes probes = {});

}  // namespace pmf::notify
