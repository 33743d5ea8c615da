/*
 * Asks the farm, before a row is sent, whether another copy of the same submission already made
 * the job, and plans a later drive when the answer has to wait. resolve_earlier_copies sends the
 * questions, classify_resolve_answer turns each reply into one kind, and that kind closes the row,
 * clears the copy or ends in note_submit_failure. What is known of each key lives in
 * SubmitKeyState, reached here through with_keys because drives and follow-ups share it. A
 * follow-up runs as its own task and enters through submit_render_job again, so it passes the same
 * checks before anything is sent.
 */
#include "render/copies.hpp"

#include <algorithm>

#include "api/errors.hpp"
#include "log/log.hpp"
#include "render/driver.hpp"
#include "state/render_registries.hpp"
#include "util/best_effort.hpp"
#include "util/error.hpp"
#include "util/http/client.hpp"
#include "util/http/transport_failure.hpp"
#include "util/json_read.hpp"
#include "util/quoted.hpp"
#include "util/runtime.hpp"

namespace pmf::render {

namespace {

using state::RenderJobRow;
using Kind = ResolveAnswer::Kind;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "pmf_desktop_lib::render";

ResolveAnswer failure(command::Code code, std::string message) {
  return ResolveAnswer{Kind::failure, 0, command::CmdError(code, std::move(message))};
}

// A std::exception from the request becomes a failure answer, so the caller handles replies and
// lost connections in one switch.
ResolveAnswer ask_about(const api::ApiClient& client, const std::string& key, Clock::time_point deadline) {
  try {
    util::http::Response resp =
        api::api_post_json(client, "/render/submissions/" + api::encode_path_segment(key) + "/resolve",
                           util::Json::object(), true, deadline);
    return classify_resolve_answer(resp.status, pmf::util::try_parse_json(resp.body).value_or(util::Json(nullptr)));
  } catch (const std::exception& e) {
    auto transport = util::http::find_transport_error(e);
    if (transport && transport->kind() == util::http::TransportError::Kind::timeout)
      return failure(command::Code::net_unreachable, "the render farm did not answer the check in time");
    return ResolveAnswer{Kind::failure, 0,
                         command::into_command_error(std::current_exception(), command::TransportAnswer::unreachable)};
  }
}

// Holds its own copies, since the task may run after the calling drive has returned and its
// arguments are gone.
struct FollowUp {
  api::ApiClient base_client;  // the driver's handle, for the new driver
  state::RenderJobStore store;
  api::ApiClient client;  // the drive's client, still pinned
  std::string account_key;
  std::string key;
  AccountScope scope;
  platform::Clock::time_point due;
};

void run_follow_up_drive(const FollowUp& f) {
  state::RenderRegistries& reg = f.store.registries();
  reg.clock()->sleep_until(f.due, {});
  // Must come before the drive: that drive may need to plan another follow-up for this key, and
  // spawn_follow_up_drive drops the request while the key is still in the set.
  reg.with_keys([&](state::SubmitKeyState& k) { k.follow_ups.erase(f.key); });
  auto now_key = api::current_account_key(f.client);
  if (!now_key || *now_key != f.account_key) {
    log::info(kLogTarget, "render submit: follow-up drive skipped — another account is signed in",
              {log::text("job_id", f.key)});
    return;
  }
  std::optional<RenderJobRow> row;
  try {
    row = f.store.select_render_job(f.key);
  } catch (const std::exception&) {
    return;  // unreadable: this follow-up ends, the row stays in the queue as it is
  }
  if (!row) return;
  RenderQueueDriver d = new_render_driver(f.base_client, f.store);
  bool ok = false;  // a failed drive is logged below, its row left in the queue
  util::best_effort([&] {
    submit_render_job(d, f.client, *row, f.scope);
    ok = true;
  });
  log::info(kLogTarget, "render submit: follow-up drive done", {log::text("job_id", f.key), log::flag("ok", ok)});
  // Copies are found through the package id, so a row without a UUID there has none to go on with.
  if (!row->package_job_id || !api::looks_like_uuid(*row->package_job_id)) return;
  std::vector<RenderJobRow> copies;
  try {
    // Read after the drive above, so a copy which that drive closed no longer counts as pending
    // here.
    copies = f.store.select_submission_copies(*row->package_job_id);
  } catch (const std::exception&) {
    return;  // unreadable: the copies stay in the queue as they are
  }
  // Newest first as read: walk from the oldest.
  for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
    // The oldest must go first, as check_copies refuses a row while an older copy of the account
    // is pending. With C, B, A as read, A is driven, then B, then C.
    if (it->job_id == f.key || it->state != state::RenderJobState::pending || !row_belongs_to(*it, f.scope)) continue;
    util::best_effort([&] { submit_render_job(d, f.client, *it, f.scope); });  // a failed copy stays queued
  }
}

}  // namespace

ResolveAnswer classify_resolve_answer(int status, const util::Json& body) {
  // Decided before the body is looked at: without the route there is no word on the key, so it
  // must not count as cleared.
  if (status == 404) return ResolveAnswer{Kind::route_missing, 0, std::nullopt};
  std::string message = api::json_message_field(body);
  if (status >= 500 && status <= 599)
    return failure(command::Code::api_server_error, "HTTP " + std::to_string(status) + ": " + message);
  if (status < 200 || status > 299) return ResolveAnswer{Kind::failure, 0, api::parse_api_error_body(status, body)};
  const util::Json& answer = api::envelope_payload(body);
  const util::Json* state = nullptr;
  if (answer.is_object()) {
    auto it = answer.find("state");
    if (it != answer.end() && it->is_string()) state = &*it;
  }
  std::string_view text = state ? std::string_view(state->get_ref<const std::string&>()) : std::string_view();
  if (state && text == "created") {
    auto it = answer.find("job_id");
    // Only a whole number from 1 to INT64_MAX counts, so the cast below cannot overflow; 0, -5,
    // 1.5 or the string "12" end as a bad response.
    bool whole = it != answer.end() && it->is_number_integer();
    if (whole && it->is_number_unsigned() && it->get<std::uint64_t>() >= 1 &&
        it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      return ResolveAnswer{Kind::created, static_cast<std::int64_t>(it->get<std::uint64_t>()), std::nullopt};
    return failure(command::Code::api_bad_response, "key resolve: `created` without a job id");
  }
  if (state && text == "pending") return ResolveAnswer{Kind::pending, 0, std::nullopt};
  if (state && text == "void") return ResolveAnswer{Kind::void_key, 0, std::nullopt};
  std::string shown = state ? "Some(" + util::quoted_text(text) + ")" : std::string("None");
  return failure(command::Code::api_bad_response,
                 "key resolve: unknown state " + shown + " (HTTP " + std::to_string(status) + ")");
}

std::int64_t note_submit_failure(const state::RenderJobStore& store, const RenderJobRow& row, std::string_view message,
                                 std::string_view why) {
  log::warn(kLogTarget, std::string("render submit: ") + std::string(message),
            {log::text("job_id", row.job_id), log::display("why", why)});
  // With a job id known, the callers return it as success and the row gets no error. An unreadable
  // row counts as having none and goes on to the throw.
  if (auto id = load_render_job(store, row.job_id)) return *id;
  store.set_render_job_error(row.job_id, message, command::code_text(command::Code::render_submit_failed));
  throw command::CmdError(command::Code::render_submit_failed, std::string(message));
}

std::optional<std::int64_t> resolve_earlier_copies(const DriveArgs& d, const std::vector<RenderJobRow>& copies) {
  const state::RenderJobStore& store = d.driver.store;
  state::RenderRegistries& reg = store.registries();
  const state::RenderLimits& limits = reg.limits;
  const std::string scope = scope_text(d.scope);
  // All questions share this end, and each has its own limit too. With a question limit of 10 s
  // and a budget of 25 s, a question asked at 20 s gets 5 s.
  const Clock::time_point budget_end = Clock::now() + limits.resolve_budget;
  std::size_t asked = 0;
  std::optional<platform::Clock::time_point> retry_at;
  bool capped = false;

  for (const auto& copy : copies) {
    const std::string& key = copy.job_id;
    // The set holds scope and key together, so a clearance for one account does not serve another.
    // A cleared copy costs no question.
    bool cleared = reg.with_keys([&](state::SubmitKeyState& k) { return k.cleared.count({scope, key}) > 0; });
    if (cleared) continue;
    // With max_questions at 3 and five uncleared copies, the fourth sets capped; what the first
    // three answers cleared is skipped next time, so a follow-up gets further down the list.
    if (asked == limits.max_questions) {
      capped = true;
      break;
    }
    ++asked;
    ResolveAnswer a = ask_about(d.client, key, std::min(Clock::now() + limits.question, budget_end));
    switch (a.kind) {
      case Kind::created: {
        log::warn(kLogTarget,
                  "render submit: the farm made this submission's job under an earlier copy's key — closed as that "
                  "job, not sent again",
                  {log::text("job_id", d.row.job_id), log::text("copy", key), log::num("backend_job_id", a.job_id)});
        // Both rows get the job: the copy because its key made it, this row so that it is not sent
        // under its own key.
        store.mark_submitted(key, a.job_id);
        store.mark_submitted(d.row.job_id, a.job_id);
        return a.job_id;
      }
      case Kind::pending: {
        auto now = reg.clock()->now();
        // Wait for a send of that key that may still be committing; a copy
        // whose last send here ended definitely is not waited for.
        reg.with_keys([&](state::SubmitKeyState& k) {
          // The wait counts from the later of started and the key's last unsettled send. With
          // started at 0 s, such a send at 30 s and a wait of 60 s, until is 90 s: at 50 s the
          // copy must wait, at 95 s it is cleared.
          auto base = k.started;
          if (auto it = k.unsettled.find(key); it != k.unsettled.end()) base = std::max(base, it->second);
          auto until = base + limits.pending_wait;
          // Of several waiting copies the latest end is kept, so one follow-up finds them all past
          // their wait.
          if (!k.settled.count(key) && now < until)
            retry_at = retry_at ? std::max(*retry_at, until) : until;
          else
            k.cleared.insert({scope, key});
        });
        break;
      }
      case Kind::void_key:
        // A void key makes no job, so it cannot clash with a send of this row.
        reg.with_keys([&](state::SubmitKeyState& k) { k.cleared.insert({scope, key}); });
        break;
      case Kind::route_missing:
        return note_submit_failure(store, d.row, kResolveRouteMissing, "resolve route missing (404)");
      case Kind::failure: {
        const command::CmdError& f = *a.failure;
        // A changed sign-in says nothing about the submission; thrown past note_submit_failure, it
        // leaves the row's stored error as it was.
        if (f.code == command::Code::auth_no_token)
          throw command::CmdError(command::Code::auth_no_token, std::string(kSignedOutWaits));
        if (f.code == command::Code::auth_account_changed)
          throw command::CmdError(command::Code::render_owner_changed, std::string(kOwnerChangedWaits));
        return note_submit_failure(store, d.row, kCouldNotConfirm, f.text());
      }
    }
  }
  // Every copy is cleared by now, the one case in which the row may be sent.
  if (!retry_at && !capped) return std::nullopt;
  std::chrono::milliseconds delay = limits.cap_follow_up;
  std::string_view why = "earlier copies are left to ask about";
  // A known wait replaces the fixed delay, also when the cap was hit.
  if (retry_at) {
    auto left = *retry_at - reg.clock()->now();
    // The wait may have run out while later copies were asked about; the delay is then zero, not
    // negative.
    delay = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(left));
    why = "an earlier copy's send may still be committing";
  }
  // Planned first, since note_submit_failure throws unless the row has landed meanwhile.
  spawn_follow_up_drive(d.driver, delay, d.client, api::current_account_key(d.client), d.row.job_id, d.scope);
  return note_submit_failure(store, d.row, kCouldNotConfirm, why);
}

void spawn_follow_up_drive(const RenderQueueDriver& driver, std::chrono::milliseconds delay,
                           const api::ApiClient& client, const std::optional<std::string>& account_key,
                           const std::string& key, const AccountScope& scope) {
  if (!account_key) return;
  state::RenderRegistries& reg = driver.store.registries();
  // The insert tells in the same step whether the key was new, so a second request for a waiting
  // key ends here.
  bool fresh = reg.with_keys([&](state::SubmitKeyState& k) { return k.follow_ups.insert(key).second; });
  if (!fresh) return;
  // The due time is fixed here, so a late start of the task does not lengthen the wait.
  FollowUp f{driver.client, driver.store, client, *account_key, key, scope, reg.clock()->now() + delay};
  util::Runtime::shared().spawn([f = std::move(f)] {
    try {
      run_follow_up_drive(f);
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "render submit: follow-up drive failed",
                {log::text("job_id", f.key), log::display("error", util::error_chain_text(e))});
    }
  });
}

}  // namespace pmf::render
