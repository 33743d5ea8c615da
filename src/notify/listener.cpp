/*
 * Turns realtime job events into queue messages and starts the driver that reads them. The
 * listener remembers which jobs had a failure or completion sent, so that a later change of state
 * is passed on only when the driver has something to forget. Listener and driver share the queue,
 * and destroying the listener closes it, which lets the driver's loop end.
 */
#include "notify/listener.hpp"

#include "bell/owner.hpp"
#include "context/app_context.hpp"
#include "i18n/catalogue.hpp"
#include "notify/driver.hpp"
#include "util/runtime.hpp"
#include "util/sync/channel.hpp"

namespace pmf::notify {

NotifyListener::NotifyListener(std::shared_ptr<util::sync::Channel<bell::NotifyMsg>> queue, state::BellStore bell_store,
                               std::size_t seen_cap)
    : queue_(std::move(queue)), bell_store_(std::move(bell_store)), seen_(seen_cap) {}

// The queue pointer must not be null, here or in on_event.
NotifyListener::~NotifyListener() { queue_->close(); }

// Example for job 7: "failed" is sent and remembered; the next event of class other is sent once
// and clears the memory; a further one is dropped; a new failure is sent again.
void NotifyListener::on_event(const realtime::LiveJobEvent& event, bool replayed) {
  using bell::JobEventClass;
  if (event.job_id < 1) return;
  const JobEventClass cls = bell::classify_job_event(event.status.state);
  if (cls == JobEventClass::deleted) return;
  if (cls == JobEventClass::other) {
    if (!seen_.erase(event.job_id)) return;  // nothing went out: nothing to re-arm
  } else {
    seen_.insert(event.job_id);  // the message goes out either way
  }
  // The account is fixed when the event arrives, not when the driver reads it, so a switch of
  // account in between is noticed by the driver's comparison. It is 0 when the event names no user
  // and nobody is signed in.
  std::int64_t account = event.user_id >= 1 ? event.user_id : bell::signed_in_account_id(bell_store_).value_or(0);
  queue_->send(bell::NotifyMsg{cls, event.job_id, event.ts, account, replayed});  // a stopped driver: dropped
}

std::function<void()> NotifyListener::on_force_logout() {
  // A callable that does nothing, since calling an empty std::function would throw.
  return [] {};
}

std::shared_ptr<NotifyListener> start_notifications(const std::shared_ptr<context::AppContext>& ctx,
                                                    platform::Desktop& desktop, NotifyProbes probes) {
  auto queue = std::make_shared<NotifyQueue>();
  // One set of timings serves both sides: the listener takes seen_cap, the driver the rest.
  NotifyTimings timings;
  auto listener = std::make_shared<NotifyListener>(queue, ctx->bell_store, timings.seen_cap);
  NotifyDeliverer deliverer{ctx->notify_log_store,
                            ctx->bell_store,
                            std::make_shared<const OsNotifier>(desktop),
                            farm_scene_name_lookup(ctx->api),
                            today_provider,
                            std::move(probes.deliveries),
                            farm_failure_reason_lookup(ctx->api)};
  NotifyDriverInputs inputs{queue,
                            ctx->clock,
                            ctx->settings_store,
                            i18n::machine_locale,
                            std::move(deliverer),
                            timings,
                            std::move(probes.steps),
                            ctx->api};
  // The task owns its inputs because the locals here are gone once this returns; mutable lets the
  // lambda move them on. It runs until the queue closes, so the returned listener must be kept for
  // as long as notifications are wanted.
  util::Runtime::shared().spawn([in = std::move(inputs)]() mutable { notify_job_event(std::move(in)); });
  return listener;
}

}  // namespace pmf::notify
