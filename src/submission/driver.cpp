/*
 * Carries one submission through one attempt and turns its outcome into the reply for the plug-in.
 * A post writes its in-flight row, registers the submission and hands it to the preparation step,
 * in that order, so that the row is there before any byte moves. A resume first counts or reads
 * its attempt, then asks the queue whether the earlier run got that far: a queue row of its own is
 * mirrored, and only a submission with none is sent again. Both roads share the store's in-flight
 * row, and nearly all their outcomes end in settle_submit_attempt.
 */
#include "submission/driver.hpp"

#include <filesystem>

#include "api/client.hpp"
#include "bridge/submitter.hpp"
#include "log/log.hpp"
#include "render/driver.hpp"
#include "util/error.hpp"

namespace pmf::submission {

namespace {

// Seven days in seconds (7 * 86400). The age test uses this value while the message and its params
// quote kMaxAgeDays, so the two must change together.
constexpr std::int64_t kMaxAgeSecs = 604800;
constexpr int kMaxAgeDays = 7;
constexpr const char* kCannotConfirmDerived =
    "the app cannot confirm whether this submission already became a render job (it carried no sidecar id) — check "
    "RENDER JOBS or the website before submitting it again";

// A failed attempt settled with the code its words come from.
struct Failure {
  AnswerKind kind;
  std::string message;
  std::optional<command::Code> code{};
  std::optional<util::Json> params{};
};

// The code and params are set after make_submit_answer and replace whatever it chose, so a Failure
// without a code ends with none.
SubmitResult settle_failed(DriveDeps& d, Failure f, const std::string& sid, const std::string& scene,
                           const DriveMode& mode) {
  SubmitAnswer a = make_submit_answer(f.kind, std::move(f.message));
  a.code = f.code;
  a.params = std::move(f.params);
  return settle_submit_attempt(AttemptFailed{std::move(a)}, d.settle, sid, scene, mode);
}

// The arguments hold references, so claimed has to live here until prepare returns. When the
// in-flight row belongs to another submission and the attempt failed before the owner question was
// settled, the answer comes from check_enqueued_answer instead of settling; a success or a claimed
// failure settles as usual.
SubmitResult prepare_and_answer(DriveDeps& d, const std::string& scene, const std::string& sid,
                                const std::optional<std::string>& client_id,
                                const std::optional<std::string>& account_key, const DriveMode& mode,
                                bool row_not_ours) {
  bool claimed = false;
  AttemptOutcome outcome =
      d.preparation.prepare(PrepareArgs{scene, client_id, account_key, sid, claimed, mode, row_not_ours});
  if (row_not_ours && !claimed && std::holds_alternative<AttemptFailed>(outcome))
    return check_enqueued_answer(d.settle, sid, std::get<AttemptFailed>(outcome).answer.message);
  return settle_submit_attempt(outcome, d.settle, sid, scene, mode);
}

// Answers from the queue row without sending anything. Needs at least one kept row, which the
// caller checks. The job id is tested before the state: a submitted row with id 812 gives "render
// job 812 submitted (resumed)", while the same state without an id is a permanent failure.
SubmitResult mirror(DriveDeps& d, std::vector<RenderJobRow> kept, const std::string& sid, const std::string& scene,
                    const DriveMode& mode, std::int64_t attempt) {
  RenderJobRow copy = take_pending_copy(kept);
  log::info(kLogTarget,
            "plugin submit resume: the POST was enqueued last session — mirroring the queue row, not re-submitting",
            {log::display("sid", sid), log::display("state", state::render_job_state_text(copy.state)),
             log::display("backend_job_id", copy.backend_job_id ? std::to_string(*copy.backend_job_id) : "none"),
             log::display("attempt", std::to_string(attempt))});
  if (copy.backend_job_id) {
    return settle_submit_attempt(
        AttemptDone{copy.backend_job_id, "render job " + std::to_string(*copy.backend_job_id) + " submitted (resumed)"},
        d.settle, sid, scene, mode);
  }
  // Reached only without a job id. Whether the farm made a job is unknown, so the user is told to
  // check first instead of having it sent a second time.
  if (copy.state == state::RenderJobState::submitted)
    return settle_failed(d,
                         {AnswerKind::permanent,
                          "the app recorded this submission as sent but no job id came back — check RENDER JOBS or the "
                          "website before submitting it again",
                          command::Code::render_no_job_id},
                         sid, scene, mode);
  if (copy.state == state::RenderJobState::failed_permanent) {
    // Worded as the queue refused it: its code and the farm's reason.
    const command::CmdError refused = render::map_submit_rejection(copy);
    SubmitAnswer a = make_submit_answer(AnswerKind::permanent, default_rejected_note(copy.last_error));
    a.code = refused.code;
    a.params = refused.params;
    return settle_submit_attempt(AttemptFailed{a}, d.settle, sid, scene, mode);
  }
  // The other states without an id end as transient, with the row's last error stripped of its
  // owner-wait note and the code the row stored.
  return settle_failed(d,
                       {AnswerKind::transient, default_unreachable_note(clear_owner_wait_note(copy.last_error)),
                        render::stored_error_code(copy)},
                       sid, scene, mode);
}

// The attempt this resume is: a manual retry reads the count, the start-up
// sweep counts this entry. None when the entry was answered meanwhile.
std::optional<std::int64_t> resume_attempt(DriveDeps& d, const std::string& sid, const DriveMode& mode,
                                           std::int64_t now) {
  const auto& store = d.settle.store;
  // Stays 1 when the store throws: a count that can't be read or written does not stop the resume.
  // Only a missing row does.
  std::int64_t attempt = 1;
  if (mode.asked_again()) {
    try {
      auto row = store.inflight_get(sid);
      if (!row) return std::nullopt;
      attempt = row->attempts;
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "plugin submit resume: attempts not read",
                {log::display("sid", sid), log::display("error", util::error_chain_text(e))});
    }
  } else {
    try {
      auto n = store.inflight_bump(sid, now);
      if (!n) return std::nullopt;
      attempt = *n;
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "plugin submit resume: attempts not counted",
                {log::display("sid", sid), log::display("error", util::error_chain_text(e))});
    }
  }
  return attempt;
}

// A submission that never reached the queue is sent again only while it is
// young, not retried too often, its packaged scene is still there and its
// account is known. The refusal, else none.
std::optional<SubmitResult> refuse_unsent_resume(DriveDeps& d, const InflightSubmitRow& row, const std::string& scene,
                                                 const std::string& sid, const DriveMode& mode, std::int64_t attempt,
                                                 std::int64_t now) {
  // A retry the user asked for skips the age and count limits, but still needs the scene copy and
  // the owner below.
  if (!mode.asked_again()) {
    // Strictly greater: a submission exactly 604800 seconds old may still be sent.
    if (now - row.created_at > kMaxAgeSecs)
      return settle_failed(d,
                           {AnswerKind::permanent,
                            "this submission is more than " + std::to_string(kMaxAgeDays) +
                                " days old and was never sent to the render farm — submit it again from the plugin",
                            command::Code::render_too_old, util::Json{{"days", kMaxAgeDays}}},
                           sid, scene, mode);
    // The count includes this attempt, so attempts 1 to 3 go on and the fourth is refused as
    // "interrupted 3 times".
    if (attempt >= 4)
      return settle_failed(d,
                           {AnswerKind::permanent,
                            "this submission was interrupted " + std::to_string(attempt - 1) +
                                " times and will not be retried — submit it again from the plugin",
                            command::Code::render_interrupted, util::Json{{"count", attempt - 1}}},
                           sid, scene, mode);
  }
  // The error_code overload keeps a failed look at the disk from throwing out of the resume.
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(scene), ec))
    return settle_failed(d,
                         {AnswerKind::permanent,
                          "the app closed before this submission finished and its packaged scene copy is gone — submit "
                          "it again from the plugin",
                          command::Code::render_scene_gone},
                         sid, scene, mode);
  if (!row.owner)
    return settle_failed(d,
                         {AnswerKind::unowned_row,
                          "the app did not record which account made this submission, so it will not send it — submit "
                          "it again from the plugin",
                          command::Code::render_no_owner},
                         sid, scene, mode);
  return std::nullopt;
}

// Decides between mirroring and sending again. The queue is asked before the in-flight row's age,
// scene or owner is judged, because a submission that was already queued must be reported even if
// it could no longer be sent.
SubmitResult drive_resume(const std::string& scene, const std::string& sid, const std::optional<std::string>& client_id,
                          const std::optional<std::string>& account_key, DriveDeps& d,
                          const std::optional<InflightOwner>& resume_owner, const DriveMode& mode,
                          std::optional<std::int64_t> owner_uid, std::int64_t now) {
  const auto& store = d.settle.store;
  // Comes before the registration, so an entry answered meanwhile leaves without being registered
  // again.
  std::optional<std::int64_t> counted = resume_attempt(d, sid, mode, now);
  if (!counted) return SubmitResult::success("already answered");
  const std::int64_t attempt = *counted;
  // Registered again, as resumed.
  auto history_owner = d.registry.take_resume_owner(sid);
  d.registry.register_submission(sid, scene_file_name(scene), dcc_label(scene, client_id), true, history_owner, false,
                                 owner_uid);
  // Whose queue copies count.
  auto row_owner = load_inflight_row(store, sid);
  // The stored row's owner wins, then the one the caller passed, then the account of this call.
  // row_owner is kept apart because a fallback is weaker evidence, as the test on the copies
  // shows.
  InflightOwner owner = row_owner ? *row_owner : resume_owner ? *resume_owner : InflightOwner{owner_uid, ""};
  std::vector<RenderJobRow> copies;
  try {
    copies = store.select_render_jobs_by_package(sid);
  } catch (const std::exception& e) {
    // Not knowing whether the queue holds a copy, the resume must not send, as that could make a
    // second job.
    return settle_failed(d, {AnswerKind::transient, "queue lookup: " + util::error_chain_text(e)}, sid, scene, mode);
  }
  // Noted before the move, which leaves copies without its rows.
  const bool had_copies = !copies.empty();
  auto kept = retain_rows_of_owner(std::move(copies), owner);
  const Failure cannot_confirm{AnswerKind::permanent, kCannotConfirmDerived, bridge::kUnconfirmedCode};
  // Copies exist but none match, and the owner compared was only a fallback, so they may still be
  // this submission's. With a recorded owner the mismatch is believed and the resume goes on as
  // unsent.
  if (had_copies && kept.empty() && !row_owner) return settle_failed(d, cannot_confirm, sid, scene, mode);
  // Example: an earlier post of the same path left two copies and this one queued none. The first
  // filter keeps both, the narrower lookup returns an empty list, and the submission is treated as
  // unsent instead of being answered with the old job.
  if (!kept.empty() && mode.sid_derived) {
    // A derived id names every submission of the scene's path: only what
    // this post queued is its own; an older copy tells nothing of it.
    std::optional<std::vector<RenderJobRow>> own;
    try {
      own = store.select_copies_of_inflight_post(sid);
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "plugin submit resume: the post's own copies not read",
                {log::display("sid", sid), log::display("error", util::error_chain_text(e))});
    }
    // No list at all differs from an empty one: the lookup failed, so neither mirroring nor
    // sending would be sound.
    if (!own) return settle_failed(d, cannot_confirm, sid, scene, mode);
    kept = retain_rows_of_owner(std::move(*own), owner);
  }
  if (!kept.empty()) return mirror(d, std::move(kept), sid, scene, mode, attempt);
  // Nothing reached the queue.
  std::optional<InflightSubmitRow> row;
  // Read again because the entry may have been answered since the attempt was counted. A failure
  // here is transient_unsent, not transient, since the queue lookup has already found nothing of
  // this submission's.
  try {
    row = store.inflight_get(sid);
  } catch (const std::exception& e) {
    return settle_failed(d, {AnswerKind::transient_unsent, "in-flight lookup: " + util::error_chain_text(e)}, sid,
                         scene, mode);
  }
  if (!row) return SubmitResult::success("already answered");
  if (auto refused = refuse_unsent_resume(d, *row, scene, sid, mode, attempt, now)) return *refused;
  log::info(kLogTarget, "plugin submit: resuming a submission the app closed on (no queue row — nothing was enqueued)",
            {log::display("sid", sid), log::display("attempt", std::to_string(attempt)), log::display("scene", scene)});
  // The resume works from the in-flight row itself, so row_not_ours is false and each outcome is
  // settled.
  return prepare_and_answer(d, scene, sid, client_id, account_key, mode, false);
}

}  // namespace

std::string scene_file_name(const std::string& scene_name) {
  return std::filesystem::path(scene_name).filename().string();
}

// A given client id is returned as it is, even when empty. Otherwise "Shot.MB" gives ".MB", then
// "MB", then "mb", and a name without an extension gives an empty label.
std::string dcc_label(const std::string& scene_name, const std::optional<std::string>& client_id) {
  if (client_id) return *client_id;
  std::string ext = std::filesystem::path(scene_name).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // Shifts A to Z by hand, so the result does not depend on the locale and other bytes stay as
  // they are.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

SubmitResult drive_submission(const std::string& scene_name, const std::string& sid,
                              const std::optional<std::string>& client_id,
                              const std::optional<std::string>& account_key, DriveDeps& deps,
                              const std::optional<InflightOwner>& resume_owner, const DriveMode& mode) {
  // Read once, so the row's times on a post and the age test on a resume use one moment for the
  // whole attempt.
  const std::int64_t now = deps.clock->unix_now();
  const std::optional<std::int64_t> owner_uid =
      account_key ? api::parse_sub_user_id(*account_key) : std::optional<std::int64_t>();
  if (!mode.is_post())
    return drive_resume(scene_name, sid, client_id, account_key, deps, resume_owner, mode, owner_uid, now);

  // The history owner.
  HistoryOwner owner_label;
  // Each branch gives an owner. The empty std::optional<std::string> sets the outer value to
  // "given as none"; a plain std::nullopt would mean "not given" and let the recorder's current
  // owner take the history row. The last branch is for a key that holds no numeric user id.
  if (owner_uid)
    owner_label = std::optional<std::string>(std::to_string(*owner_uid));
  else if (!account_key)
    owner_label = std::optional<std::string>();
  else
    owner_label = deps.registry.session_owner_key();
  // The in-flight row before any byte moves.
  bool row_not_ours = false;
  try {
    auto changed = deps.settle.store.inflight_begin(sid, scene_name, client_id, mode.sid_derived, now, now, owner_uid);
    // Zero changed rows means an unsettled row of another submission stands in the way. With a
    // known account the post is refused before it registers; without one it goes on, marked
    // row_not_ours, and prepare_and_answer sorts out its failure.
    if (changed == 0) {
      if (owner_uid) {
        log::warn(kLogTarget, "plugin submit: this submission is another account's and not settled — check, row kept",
                  {log::display("sid", sid)});
        return SubmitResult::failure(kCouldNotConfirm, bridge::kUnconfirmedCode);
      }
      row_not_ours = true;
    }
  } catch (const std::exception& e) {
    // Losing the row costs only the resume after a crash, so the submit carries on.
    log::warn(kLogTarget, "plugin submit: in-flight row not written — this submit will not resume after a crash",
              {log::display("sid", sid), log::display("error", util::error_chain_text(e))});
  }
  deps.registry.register_submission(sid, scene_file_name(scene_name), dcc_label(scene_name, client_id), false,
                                    owner_label, mode.sid_derived, owner_uid);
  return prepare_and_answer(deps, scene_name, sid, client_id, account_key, mode, row_not_ours);
}

}  // namespace pmf::submission
