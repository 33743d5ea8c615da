#pragma once
// The apply step: where every recognised farm event takes effect. A job
// event updates the stored picture of live jobs under the per-job sequence
// guard and, only when it changed that picture, goes on to the page, the
// auto-download hook and the listeners. A forced sign-out signs the user out
// locally; the two sync requests go to the page (a job-output one also to
// the hook). RealtimeHub holds everything the step fans out to.
//
// Calls run on the realtime client's one task (stream and reconcile alike),
// so two events are never applied at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "realtime/realtime_event.hpp"
#include "state/realtime_store.hpp"
#include "transfers/recorder.hpp"
#include "util/locked.hpp"
#include "util/sync/broadcast.hpp"

namespace pmf::api {
class ApiClient;
}
namespace pmf::auth {
class TokenStore;
}
namespace pmf::context {
class AppContext;
struct SessionUser;
}  // namespace pmf::context

namespace pmf::realtime {

// A consumer of applied job events (bell hook, notification driver).
class JobEventListener {
 public:
  virtual ~JobEventListener() = default;
  // On the apply step's task; must return at once (queue work, never wait).
  virtual void on_event(const LiveJobEvent& event, bool replayed) = 0;
  // The work to do once the farm ended the sign-in. The apply step runs it
  // as a task of its own and waits for it; failures are ignored.
  virtual std::function<void()> on_force_logout() {
    return [] {};
  }
};

// The auto-download side (installed by the auto-download area). Each call
// starts its work as a task of its own and returns at once.
class AutoDownloadHook {
 public:
  virtual ~AutoDownloadHook() = default;
  virtual void spawn_autodl_pass(std::int64_t job_id, bool force) const = 0;
  virtual void autodl_on_job_status(std::int64_t user_id, std::int64_t job_id, bool terminal) const = 0;
};

// What the sign-in area gives the forced sign-out.
struct SessionCalls {
  // Empties the profile slot.
  std::function<void()> clear_session_slot;
};

using ProfileSlot = util::Locked<std::optional<context::SessionUser>>;

struct RealtimeHub {
  // Called in this order: the bell hook, then the notification driver.
  std::vector<std::shared_ptr<JobEventListener>> listeners;
  state::RealtimeStore store;
  mutable util::sync::Broadcast<RealtimeEvent> events_out;  // a handle: sending does not change the hub
  std::shared_ptr<auth::TokenStore> credential_store;
  std::shared_ptr<const AutoDownloadHook> autodl;  // optional
  std::shared_ptr<api::ApiClient> api;             // optional
  std::optional<transfers::TransfersRecorder> recorder;
  std::shared_ptr<ProfileSlot> profile_slot;  // optional
  SessionCalls calls;
};

// The context's realtime broadcast (256 slots), made in its slot on first
// use (the context holds it by pointer: its event type lives in this area).
util::sync::Broadcast<RealtimeEvent>& realtime_broadcast(std::shared_ptr<util::sync::Broadcast<RealtimeEvent>>& slot);

// From the context: its realtime store, broadcast, credential store, API
// client, recorder and profile slot. No hook, no listener, no calls yet:
// setup installs those before the client starts, and nothing changes after.
std::shared_ptr<RealtimeHub> build_hub(const std::shared_ptr<context::AppContext>& ctx);
// Appends one listener (setup only).
void with_listener(RealtimeHub& hub, std::shared_ptr<JobEventListener> listener);

// True only when a job event changed the stored picture. Throws the store's
// failure (context "apply live_job update"); nothing else is done then.
bool apply_live_job_event(const RealtimeHub& hub, const FarmEvent& event, bool replayed);
// Job events in their order, stored in one transaction up to the first that
// fails or an account switch that waits, each that changed the stored
// picture then told as apply_live_job_event tells it. Throws the failure
// once the ones before it are told.
struct AppliedJobs {
  std::size_t changed = 0;
  bool all = true;  // every event was stored
};
AppliedJobs apply_live_job_events(const RealtimeHub& hub, const std::vector<LiveJobEvent>& events, bool replayed);

struct SignedInUser {
  enum class Kind : std::uint8_t { known, no_id, signed_out };
  Kind kind = Kind::signed_out;
  std::int64_t id = 0;  // with known
  bool operator==(const SignedInUser&) const = default;
};
SignedInUser signed_in_user_id(const RealtimeHub& hub);

// The numeric id of the profile slot, when it holds one.
std::optional<std::int64_t> cached_profile_user_id(ProfileSlot& slot);

}  // namespace pmf::realtime
