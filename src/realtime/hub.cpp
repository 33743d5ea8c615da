/*
 * Carries out the local effects of farm events: store writes, messages to the page, calls to the
 * auto-download hook and the listeners, or a whole local sign-out. Job events are stored first,
 * and announce_job follows only for those the store reports as changed. signed_in_user_id decides
 * whose events reach the hook and the listeners. Optional members of the hub are tested before
 * use, so a hub without them still works. A forced sign-out blocks the calling task until each
 * piece of work handed to the runtime has ended.
 */
#include "realtime/hub.hpp"

#include <future>
#include <mutex>

#include "api/client.hpp"
#include "auth/token_store.hpp"
#include "context/app_context.hpp"
#include "util/runtime.hpp"

namespace pmf::realtime {

namespace {

// Runs fn as a task of its own and waits for it; its outcome is ignored.
void run_and_wait(std::function<void()> fn) {
  // A listener may hand back an empty function, which counts as no work.
  if (!fn) return;
  try {
    // get() waits for the task and rethrows here what it threw, which is how the catch below sees
    // it.
    util::Runtime::shared().spawn_with_result(std::move(fn)).get();
  } catch (...) {
    // Ignored as said: each step of a forced sign-out is best effort.
  }
}

// A job event that changed the stored picture goes to the page, the
// automatic downloads and the listeners.
void announce_job(const RealtimeHub& hub, const LiveJobEvent& e, bool replayed) {
  // The page is told before the account check, the others after it. With user 7 signed in, an
  // event of user 9 reaches the page but neither the hook nor the listeners. With no_id there is
  // no id to compare, so the event passes; with signed_out it stops.
  hub.events_out.send(job_realtime_event(e, replayed));
  SignedInUser who = signed_in_user_id(hub);
  bool ours = who.kind == SignedInUser::Kind::no_id || (who.kind == SignedInUser::Kind::known && who.id == e.user_id);
  if (!ours) return;
  if (hub.autodl) hub.autodl->autodl_on_job_status(e.user_id, e.job_id, state::is_terminal(e.status.state));
  for (const auto& l : hub.listeners) l->on_event(e, replayed);
}

bool apply_job(const RealtimeHub& hub, const LiveJobEvent& e, bool replayed) {
  if (!hub.store.upsert_live_job(e)) return false;
  announce_job(hub, e, replayed);
  return true;
}

// The order counts: tokens go first, then the listeners finish their work, then the recorder's
// owner and the profile slot are cleared. The page hears of the logout last, when those steps are
// behind it.
void forced_sign_out(const RealtimeHub& hub) {
  if (hub.api) {
    std::shared_ptr<api::ApiClient> client = hub.api;
    run_and_wait([client] { api::sign_out_wipe_tokens(*client); });
  } else if (hub.credential_store) {
    std::shared_ptr<auth::TokenStore> store = hub.credential_store;
    run_and_wait([store] {
      // Each deletion has its own try, so a failure on the access token does not skip the refresh
      // token.
      try {
        store->delete_access_token();
      } catch (...) {
        // Best effort: the farm has ended the session whatever is stored.
      }
      try {
        store->delete_refresh_token();
      } catch (...) {
        // Best effort, as above.
      }
    });
  }
  // One listener after the other: the next starts only once the previous ended.
  for (const auto& l : hub.listeners) {
    std::function<void()> task;
    try {
      task = l->on_force_logout();
    } catch (...) {
      continue;  // a listener that fails must not keep the others from running
    }
    run_and_wait(std::move(task));
  }
  if (hub.recorder) transfers::set_session_owner(*hub.recorder, std::nullopt, false);
  if (hub.profile_slot && hub.calls.clear_session_slot) hub.calls.clear_session_slot();
  hub.events_out.send(RealtimeEvent{RealtimeEvent::ForceLogout{LogoutReason::server}});
}

// The page is told in every case; the hook only after the job's owner has been weighed against the
// signed-in user.
void sync_job_output(const RealtimeHub& hub, std::int64_t job_id) {
  hub.events_out.send(RealtimeEvent{RealtimeEvent::SyncJobOutput{job_id}});
  if (!hub.autodl) return;
  std::optional<LiveJobEvent> row;
  try {
    row = hub.store.select_live_job(job_id);
  } catch (const std::exception&) {
    row.reset();  // unreadable reads as an unknown job, handled below
  }
  SignedInUser who = signed_in_user_id(hub);
  switch (who.kind) {
    case SignedInUser::Kind::known:
      // A stored job of another account starts nothing. Without a row the job is taken to be the
      // signed-in user's, and that id is passed on.
      if (row && row->user_id != who.id) return;
      hub.autodl->autodl_on_job_status(row ? row->user_id : who.id, job_id, true);
      return;
    case SignedInUser::Kind::no_id:
      // With no id for the user, the row's owner is used; without a row there is no user id to
      // give, so the pass is started by job id alone.
      if (row)
        hub.autodl->autodl_on_job_status(row->user_id, job_id, true);
      else
        hub.autodl->spawn_autodl_pass(job_id, true);
      return;
    case SignedInUser::Kind::signed_out:
      return;
  }
}

}  // namespace

// One mutex serves all slots, so two first callers cannot each make a broadcast and lose one. The
// reference stays valid only while something still owns that broadcast.
util::sync::Broadcast<RealtimeEvent>& realtime_broadcast(std::shared_ptr<util::sync::Broadcast<RealtimeEvent>>& slot) {
  static std::mutex made;
  std::lock_guard lock(made);
  if (!slot) slot = std::make_shared<util::sync::Broadcast<RealtimeEvent>>(context::kRealtimeSlots);
  return *slot;
}

std::shared_ptr<RealtimeHub> build_hub(const std::shared_ptr<context::AppContext>& ctx) {
  // Values are matched to RealtimeHub's fields by position, so a change of field order must be
  // repeated here. The profile slot pointer points at ctx->session_user but shares ownership of
  // ctx, so the hub keeps the whole context alive.
  auto hub = std::make_shared<RealtimeHub>(RealtimeHub{{},
                                                       ctx->realtime_store,
                                                       realtime_broadcast(ctx->realtime_tx),
                                                       ctx->token_store,
                                                       nullptr,
                                                       ctx->api,
                                                       ctx->transfers_recorder,
                                                       std::shared_ptr<ProfileSlot>(ctx, &ctx->session_user),
                                                       {}});
  return hub;
}

void with_listener(RealtimeHub& hub, std::shared_ptr<JobEventListener> listener) {
  hub.listeners.push_back(std::move(listener));
}

std::optional<std::int64_t> cached_profile_user_id(ProfileSlot& slot) {
  // The lock is held until the id has been copied out.
  auto g = slot.lock();
  if (!*g) return std::nullopt;
  return (*g)->user_id;
}

// Tries the cached profile first, then the id within the current account key. A key without a
// readable id gives no_id, which is still signed in; an empty profile slot with no client or no
// key gives signed_out. A hub without a slot answers no_id at once.
SignedInUser signed_in_user_id(const RealtimeHub& hub) {
  using Kind = SignedInUser::Kind;
  if (!hub.profile_slot) return {Kind::no_id, 0};
  if (auto id = cached_profile_user_id(*hub.profile_slot)) return {Kind::known, *id};
  if (!hub.api) return {Kind::signed_out, 0};
  auto key = api::current_account_key(*hub.api);
  if (!key) return {Kind::signed_out, 0};
  if (auto id = api::parse_sub_user_id(*key)) return {Kind::known, *id};
  return {Kind::no_id, 0};
}

// Only a job event can give true; the other kinds return false even though they took effect.
bool apply_live_job_event(const RealtimeHub& hub, const FarmEvent& event, bool replayed) {
  if (const auto* job = std::get_if<LiveJobEvent>(&event)) return apply_job(hub, *job, replayed);
  if (std::holds_alternative<farm::ForceLogout>(event)) {
    forced_sign_out(hub);
  } else if (std::holds_alternative<farm::SyncSpace>(event)) {
    hub.events_out.send(RealtimeEvent{RealtimeEvent::SyncSpace{}});
  } else if (const auto* sync = std::get_if<farm::SyncJobOutput>(&event)) {
    sync_job_output(hub, sync->job_id);
  }
  return false;
}

AppliedJobs apply_live_job_events(const RealtimeHub& hub, const std::vector<LiveJobEvent>& events, bool replayed) {
  AppliedJobs out;
  // An empty batch leaves the store alone and returns with all still true.
  if (events.empty()) return out;
  // Told once stored: a listener may write to the database itself.
  const state::RealtimeStore::LandedJobs landed = hub.store.upsert_live_jobs(events);
  // changed can be shorter than events when storing stopped early, and entry i belongs to
  // events[i]. If the third of five fails, the two before it are looked at here and announced if
  // they changed something.
  for (std::size_t i = 0; i < landed.changed.size(); ++i) {
    if (!landed.changed[i]) continue;
    announce_job(hub, events[i], replayed);
    ++out.changed;
  }
  // Comes after the loop so that stored changes are still announced; the caller then gets the
  // exception and no counts. A stop without a failure returns normally with all false.
  if (landed.failure) std::rethrow_exception(landed.failure);
  out.all = landed.changed.size() == events.size();
  return out;
}

}  // namespace pmf::realtime
