#pragma once
// The services a notification's delivery uses: the scene-name lookup on the
// farm, the local calendar day, and the hand-off that shows one
// notification and counts it. A delivery is one runtime task; its second
// and third lookups run on tasks of their own, all at once.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notify/os_notifier.hpp"
#include "state/bell_store.hpp"
#include "state/notify_log_store.hpp"
#include "util/json.hpp"
#include "util/unix_time.hpp"

namespace pmf::api {
class ApiClient;
}
namespace pmf::util::sync {
class Counter;
}

namespace pmf::notify {

inline constexpr std::chrono::seconds kSceneLookupLimit{5};

// Job id to its scene name, or none. Called from several tasks at once.
using SceneNameLookup = std::function<std::optional<std::string>(std::int64_t job_id)>;
// The scene name of a job answer (untrusted): "scene_name" trimmed, when a
// non-empty text.
std::optional<std::string> read_scene_name(const util::Json& data);
// GET "/render/{id}" on the farm with `limit` passed into the request, so an
// answer that comes later ends the request then; none on every failure.
SceneNameLookup farm_scene_name_lookup(std::shared_ptr<api::ApiClient> client,
                                       std::chrono::milliseconds limit = kSceneLookupLimit);
// Job id to the farm's reason for its failure (a code or its sentence), or none.
using FailureReasonLookup = std::function<std::optional<std::string>(std::int64_t job_id)>;
// GET "/render/{id}/failure-reason", read as the bell reads it; none on every failure.
FailureReasonLookup farm_failure_reason_lookup(std::shared_ptr<api::ApiClient> client,
                                               std::chrono::milliseconds limit = kSceneLookupLimit);

// The local calendar day now, "%Y-%m-%d".
using TodayProvider = std::function<std::string()>;
// The local day of an instant (localtime_r: deliveries run at once).
using util::local_day;
std::string today_provider();

struct NotifyDeliverer {
  state::NotifyLogStore log;
  state::BellStore bell_store;  // for the signed-in account
  std::shared_ptr<const OsNotifier> notifier;
  SceneNameLookup lookup;
  TodayProvider today;
  std::shared_ptr<util::sync::Counter> done;  // bumped when a delivery task ends (tests)
  FailureReasonLookup reason;                 // a failure's body; none: no body
};

struct NotifyDelivery {
  std::vector<std::int64_t> job_ids;
  std::string text;  // a batch's title; a failure's is named once its scene is looked up
  std::int64_t account = 0;
  bool completed = false;
  std::string locale = "en-US";  // a failure's words
};

// "#1 a · #2 b · #3 …": the labels of the looked-up jobs, " …" for 4 or more.
std::string scene_line(const std::vector<std::int64_t>& job_ids, const std::vector<std::optional<std::string>>& scenes);

// The delivery's body, run on the calling thread: lookups (a failure's
// scene and reason at once), title and body, the account
// check (a delivery for an account no longer signed in ends without a
// trace), the notifier, the count. Never throws.
void deliver_notification(const NotifyDeliverer& deliverer, const NotifyDelivery& delivery) noexcept;
// The same as a detached runtime task.
void spawn_notification_delivery(const NotifyDeliverer& deliverer, NotifyDelivery delivery);

}  // namespace pmf::notify
