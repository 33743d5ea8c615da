#pragma once
// The notification driver: one runtime task that takes the listener's
// messages in order and raises a notification at once for each failed job
// and one per batch window for finished ones, at most `daily_cap` batches
// per local day and account, under the user's preferences and only for
// the signed-in account. It ends when its queue is closed and drained.
//
// Its one wait per turn (a message, the batch deadline or the queue's close)
// goes through its clock, so a test clock can wake it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "bell/job_event.hpp"
#include "i18n/catalogue.hpp"
#include "notify/delivery.hpp"
#include "platform/clock.hpp"
#include "state/app_settings.hpp"

namespace pmf::api {
class ApiClient;
}
namespace pmf::util::sync {
template <class T>
class Channel;
class Counter;
}  // namespace pmf::util::sync

namespace pmf::notify {

using NotifyQueue = util::sync::Channel<bell::NotifyMsg>;

struct NotifyTimings {
  std::chrono::seconds window{600};     // a batch's window from its first job
  std::int64_t stale_after_secs = 900;  // older events are no news
  std::int64_t daily_cap = 3;           // batches per local day and account
  std::size_t job_list = 512;           // ids remembered per list
  std::size_t seen_cap = 4096;          // the listener's seen set
  int retention_days = 30;              // notify_log days kept
};

// An ordered list of at most `cap` ids; a new id past the cap drops the oldest.
class BoundedJobList {
 public:
  explicit BoundedJobList(std::size_t cap) : cap_(cap) {}
  bool insert_if_absent(std::int64_t id);
  void forget_job(std::int64_t id);
  void clear() { ids_.clear(); }
  const std::deque<std::int64_t>& ids() const { return ids_; }

 private:
  std::size_t cap_;
  std::deque<std::int64_t> ids_;
};

struct NotifyDriverInputs {
  std::shared_ptr<NotifyQueue> queue;
  std::shared_ptr<const platform::Clock> clock;
  state::AppSettingsStore settings;
  i18n::MachineLocaleProvider os_locale;
  NotifyDeliverer deliverer;
  NotifyTimings timings;
  std::shared_ptr<util::sync::Counter> steps;  // bumped after each message or deadline
  // Its clock offset corrects the events' age; none: the local clock alone.
  std::shared_ptr<api::ApiClient> farm = nullptr;
};

// The driver's body; returns when the queue is closed and drained. A
// failure inside one step is logged and the next turn goes on.
void notify_job_event(NotifyDriverInputs inputs);

}  // namespace pmf::notify
