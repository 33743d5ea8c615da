/*
 * Runs one loop that turns queued job events into deliveries. Each turn either closes a batch
 * whose deadline has passed or handles one message: a failure goes straight to a spawned delivery,
 * a completion joins the open batch. On the way a message must pass the settings gate, the
 * signed-in account, its age and the ids already told. The id lists, the open batch and the
 * remembered account belong to that one loop, so they have no lock.
 */
#include "notify/driver.hpp"

#include <algorithm>
#include <exception>

#include "api/client.hpp"
#include "bell/owner.hpp"
#include "log/log.hpp"
#include "notify/prefs.hpp"
#include "notify/text.hpp"
#include "util/error.hpp"
#include "util/sync/channel.hpp"
#include "util/sync/counter.hpp"

namespace pmf::notify {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::notify::driver";

using ClockTime = platform::Clock::time_point;

struct PendingBatch {
  std::vector<std::int64_t> job_ids;
  ClockTime deadline{};
};

class Driver {
 public:
  explicit Driver(NotifyDriverInputs in)
      : in_(std::move(in)), failed_(in_.timings.job_list), completed_(in_.timings.job_list) {}

  void run() {
    for (;;) {
      // Tells the catch below which step failed. A batch left in place after a failed close would
      // still be due and would fail again on every turn.
      bool deadline_step = false;
      try {
        // The deadline comes before the queue, so a steady stream of messages cannot hold back a
        // due batch.
        if (batch_due()) {
          deadline_step = true;
          close_batch();
        } else if (auto m = next_message()) {
          handle(*m);
        } else if (batch_due()) {
          deadline_step = true;
          close_batch();
        } else if (in_.queue->drained()) {
          return;  // an open batch goes unshown
        } else {
          continue;  // woken early: nothing happened
        }
      } catch (...) {
        // A failed deadline is not tried again.
        if (deadline_step) batch_.reset();
        log::warn(kLogTarget, "notify: step failed (going on)",
                  {log::display("error", util::error_chain_text(std::current_exception()))});
      }
      // Failed steps are bumped too; an early wake-up or the final return is not.
      if (in_.steps) in_.steps->bump();
    }
  }

 private:
  // The next message; none at the queue's close (with nothing left) or once
  // the open batch falls due.
  std::optional<bell::NotifyMsg> next_message() {
    // Without a batch there is no deadline, so this waits on the queue alone.
    if (!batch_) return in_.queue->recv();
    std::optional<bell::NotifyMsg> m;
    in_.clock->wait_until(batch_->deadline, [&](ClockTime deadline, std::stop_token woken) {
      m = in_.queue->recv_until(deadline, woken);
    });
    return m;
  }
  // Unix seconds corrected by the farm's clock offset.
  std::int64_t farm_now() const {
    const std::int64_t local = in_.clock->unix_now();
    return in_.farm ? in_.farm->server_clock().now(local) : local;
  }
  bool batch_due() const { return batch_ && in_.clock->now() >= batch_->deadline; }

  // notify_drop_on_account_change: the signed-in account, forgetting
  // everything of the one remembered before when it changed.
  std::optional<std::int64_t> account_check() {
    // Compared as optionals, so signing out counts as a change too: once a check has seen nobody
    // signed in, the same account coming back starts with empty lists.
    std::optional<std::int64_t> now = bell::signed_in_account_id(in_.deliverer.bell_store);
    if (now != last_account_) {
      if (last_account_) log::info(kLogTarget, "notify: the signed-in account changed — pending notifications dropped");
      failed_.clear();
      completed_.clear();
      batch_.reset();
      last_account_ = now;
    }
    return now;
  }

  void prune_once() {
    if (pruned_) return;
    // Set before the attempt, so a failed prune is logged once and not repeated for each later
    // message.
    pruned_ = true;
    try {
      // With 30 retention days the argument reads "-30 day".
      std::int64_t rows = in_.deliverer.log.prune_notify_log("-" + std::to_string(in_.timings.retention_days) + " day");
      if (rows > 0) log::debug(kLogTarget, "notify: notify_log days past 30 pruned", {log::num("rows", rows)});
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "notify: notify_log prune failed", {log::display("error", util::error_chain_text(e))});
    }
  }

  std::string text_for(std::string_view key, NotifyTextParam param) const {
    return notify_text(notify_text_locale(in_.settings, in_.os_locale), key, param);
  }

  void handle(const bell::NotifyMsg& m) {
    using bell::JobEventClass;
    // Any other class means the job moved on, so its id is forgotten and a second failure or
    // completion is told again. This comes before the gate, so it works while notifications are
    // off.
    if (m.cls != JobEventClass::failed && m.cls != JobEventClass::completed) {
      failed_.forget_job(m.job_id);
      completed_.forget_job(m.job_id);
      return;
    }
    auto gate = notify_settings_gate(in_.settings);
    if (!gate) return;
    prune_once();
    // Runs before the enabled test, so an account change empties the lists even while the user has
    // notifications off.
    auto account = account_check();
    if (!account || *account != m.account) return;
    if (m.at > 0) {
      // With a limit of 900, an event 900 seconds old still passes and one of 901 is dropped. A
      // replayed event without a time has no known age and is dropped as well, while a live one
      // passes.
      if (farm_now() - m.at > in_.timings.stale_after_secs) return;
    } else if (m.replayed) {
      return;
    }
    if (!gate->enabled) return;
    if (m.cls == JobEventClass::failed) {
      // The kind is tested first, so a job skipped because its kind is off is not remembered as
      // told.
      if (!gate->kinds.failed || !failed_.insert_if_absent(m.job_id)) return;
      spawn_notification_delivery(in_.deliverer,
                                  {{m.job_id}, {}, *account, false, notify_text_locale(in_.settings, in_.os_locale)});
      return;
    }
    if (!gate->kinds.completed || !completed_.insert_if_absent(m.job_id)) return;
    // The first job fixes the deadline and later ones do not move it: with a 600-second window,
    // jobs finishing at 0 and 590 are both shown at 600.
    if (batch_)
      batch_->job_ids.push_back(m.job_id);
    else
      batch_ = PendingBatch{{m.job_id}, in_.clock->now() + in_.timings.window};
  }

  void close_batch() {
    const ClockTime t = in_.clock->now();
    // Preferences are read again at the deadline, so switching completions off during the window
    // silences the batch.
    auto gate = notify_settings_gate(in_.settings);
    const std::int64_t account = account_check().value_or(0);
    bool full = false;
    try {
      auto count = in_.deliverer.log.count_notify_log(in_.deliverer.today(), "completed:" + std::to_string(account));
      // With a cap of 3, counts 0 to 2 let the batch through and 3 stops it. No count at all is
      // taken as not full.
      full = count && *count >= in_.timings.daily_cap;
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "notify: notify_log unreadable — counting the day as full",
                {log::display("error", util::error_chain_text(e))});
      full = true;
    }
    // account_check above may have cleared the batch on an account change.
    if (!batch_ || t < batch_->deadline) return;
    // Taken out before delivery starts, so the next completion opens a fresh batch.
    PendingBatch batch = std::move(*batch_);
    batch_.reset();
    const bool wanted = gate && gate->enabled && gate->kinds.completed;
    // Counted here because job_ids is moved away in the same call that builds the text.
    const auto n = static_cast<std::int64_t>(batch.job_ids.size());
    if (wanted && !full) {
      spawn_notification_delivery(in_.deliverer,
                                  {std::move(batch.job_ids), text_for("completed_batch", {"n", n}), account, true});
    } else if (wanted) {
      log::info(kLogTarget, "notify: daily batch cap reached — bell only", {log::num("jobs", n)});
    }
  }

  NotifyDriverInputs in_;
  std::optional<std::int64_t> last_account_;
  BoundedJobList failed_;
  BoundedJobList completed_;
  std::optional<PendingBatch> batch_;
  bool pruned_ = false;
};

}  // namespace

bool BoundedJobList::insert_if_absent(std::int64_t id) {
  // A known id keeps its place and does not become newer.
  if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return false;
  // With a cap of 3, adding 4 to 1, 2, 3 leaves 2, 3, 4. The empty test keeps pop_front off an
  // empty deque when the cap is 0.
  if (ids_.size() >= cap_ && !ids_.empty()) ids_.pop_front();
  ids_.push_back(id);
  return true;
}

void BoundedJobList::forget_job(std::int64_t id) { std::erase(ids_, id); }

void notify_job_event(NotifyDriverInputs inputs) {
  if (!inputs.deliverer.today) inputs.deliverer.today = today_provider;
  Driver(std::move(inputs)).run();
}

}  // namespace pmf::notify
