/*
 * Carries one notification from queued data to the screen and the daily count. A detached task
 * runs the delivery, which gathers scene names and a failure's reason in parallel, builds title
 * and body, confirms the account is still signed in, then shows the notification and bumps the
 * count. Lookups that fail only make the text poorer; they don't stop the delivery. The farm
 * lookups are built here as closures that share ownership of the API client.
 */
#include "notify/delivery.hpp"

#include <algorithm>
#include <future>

#include "api/endpoints.hpp"
#include "bell/hook.hpp"
#include "bell/owner.hpp"
#include "log/log.hpp"
#include "notify/text.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"
#include "util/sync/counter.hpp"

namespace pmf::notify {

namespace {
constexpr std::string_view kDriverLogTarget = "pmf_desktop_lib::notify::driver";
// Tied to scene_line, which adds its ellipsis from four jobs on, one more than are looked up here.
constexpr std::size_t kLookedUp = 3;

// Folds a missing function and a throwing one into "no value", so a lookup's own exception never
// comes out of a future's get().
std::optional<std::string> safe_lookup(const std::function<std::optional<std::string>(std::int64_t)>& lookup,
                                       std::int64_t id) noexcept {
  if (!lookup) return std::nullopt;
  try {
    return lookup(id);
  } catch (...) {
    return std::nullopt;
  }
}

void deliver(const NotifyDeliverer& d, const NotifyDelivery& n) {
  // Scene names: the first on this task, the others on tasks of their own.
  const std::size_t count = std::min(kLookedUp, n.job_ids.size());
  // These start before the first lookup runs on this thread, so the waits overlap instead of
  // adding up.
  std::vector<std::future<std::optional<std::string>>> others;
  for (std::size_t i = 1; i < count; ++i)
    others.push_back(util::Runtime::shared().spawn_with_result(
        [lookup = d.lookup, id = n.job_ids[i]] { return safe_lookup(lookup, id); }));
  // A failure's reason beside its scene, as the bell's entry has both.
  std::future<std::optional<std::string>> reason;
  if (!n.completed && count > 0 && d.reason)
    reason = util::Runtime::shared().spawn_with_result(
        [lookup = d.reason, id = n.job_ids[0]] { return safe_lookup(lookup, id); });
  // Filled in job order whichever lookup finishes first, so scenes[i] always belongs to
  // job_ids[i].
  std::vector<std::optional<std::string>> scenes;
  if (count > 0) scenes.push_back(safe_lookup(d.lookup, n.job_ids[0]));
  for (auto& f : others) scenes.push_back(f.get());

  // The given text is the title by default. It stays for a completed batch and for a failure
  // without job ids, which also gets no body.
  OsNotification shown{n.job_ids, n.text, std::nullopt,
                       n.completed ? OsNotificationKind::completed_batch : OsNotificationKind::failed};
  if (n.completed) {
    shown.body = scene_line(n.job_ids, scenes);
  } else if (count > 0) {
    shown.title = failed_job_title(n.job_ids[0], scenes[0], n.locale);
    // The future is valid only if the reason lookup was started above; get() on an empty one would
    // be undefined.
    if (auto why = reason.valid() ? reason.get() : std::nullopt) shown.body = failure_reason_words(*why, n.locale);
  }

  // Checked after the lookups because the user may sign out or switch accounts while they run.
  // With nobody signed in the optional is empty and never equals the account.
  if (bell::signed_in_account_id(d.bell_store) != std::optional<std::int64_t>(n.account)) return;
  if (d.notifier) d.notifier->send_os_notification(shown);
  // Outcome and account together form the counter's key: a completed batch for account 7 counts
  // under "completed:7".
  const std::string key = std::string(n.completed ? "completed:" : "failed:") + std::to_string(n.account);
  try {
    d.log.bump_notify_log(d.today ? d.today() : today_provider(), key);
  } catch (const std::exception& e) {
    // The notification has already been handed over by now, so a failed count is only logged.
    log::warn(kDriverLogTarget, "notify: notify_log not updated", {log::display("error", util::error_chain_text(e))});
  }
}

}  // namespace

std::optional<std::string> read_scene_name(const util::Json& data) {
  return bell::trimmed_str_field(data, "scene_name");
}

SceneNameLookup farm_scene_name_lookup(std::shared_ptr<api::ApiClient> client, std::chrono::milliseconds limit) {
  return [client = std::move(client), limit](std::int64_t job_id) -> std::optional<std::string> {
    if (!client) return std::nullopt;
    // The caller's limit can shorten the request but never stretch it past the API's own bound.
    // The cast gives std::min two arguments of the same type.
    const auto bound = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(api::kRenderCallLimit));
    try {
      return read_scene_name(api::render_api_get(*client, job_id, "", bound));
    } catch (...) {
      return std::nullopt;
    }
  };
}

// Works like the scene-name lookup, with the same bound and the same silence on failure, but asks
// another path and leaves the parsing to the bell's reader.
FailureReasonLookup farm_failure_reason_lookup(std::shared_ptr<api::ApiClient> client,
                                               std::chrono::milliseconds limit) {
  return [client = std::move(client), limit](std::int64_t job_id) -> std::optional<std::string> {
    if (!client) return std::nullopt;
    const auto bound = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(api::kRenderCallLimit));
    try {
      return bell::read_failure_reason(api::render_api_get(*client, job_id, "/failure-reason", bound));
    } catch (...) {
      return std::nullopt;  // no reason to tell: the title goes alone
    }
  };
}

std::string today_provider() { return local_day(std::time(nullptr)); }

// Jobs 11 to 14 with scenes "a", none and "c" give "#11 a · #12 · #13 c …". A job without a name
// keeps its number, and the shorter of the two lists ends the loop.
std::string scene_line(const std::vector<std::int64_t>& job_ids,
                       const std::vector<std::optional<std::string>>& scenes) {
  std::string line;
  for (std::size_t i = 0; i < scenes.size() && i < job_ids.size(); ++i) {
    if (i > 0) line += " · ";
    line += "#" + std::to_string(job_ids[i]);
    if (scenes[i]) line += " " + *scenes[i];
  }
  if (job_ids.size() >= 4) line += " …";
  return line;
}

void deliver_notification(const NotifyDeliverer& deliverer, const NotifyDelivery& delivery) noexcept {
  try {
    deliver(deliverer, delivery);
  } catch (...) {
    log::warn(kDriverLogTarget, "notify: delivery failed",
              {log::display("error", util::error_chain_text(std::current_exception()))});
  }
  // Reached after success, an early return and a caught failure alike, so whoever waits on the
  // counter sees every delivery end.
  if (deliverer.done) deliverer.done->bump();
}

void spawn_notification_delivery(const NotifyDeliverer& deliverer, NotifyDelivery delivery) {
  // The task holds its own copy of the deliverer and the moved delivery, so it doesn't depend on
  // the caller's objects staying alive.
  util::Runtime::shared().spawn([d = deliverer, n = std::move(delivery)] { deliver_notification(d, n); });
}

}  // namespace pmf::notify
