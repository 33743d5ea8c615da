/*
 * Takes one submission attempt from its scene path to an outcome, which for a failure carries a
 * kind, a text and often a code. prepare_submission goes from local checks of the scene and its
 * sidecars to the account's profile, the claim of the in-flight row, the look for copies already
 * queued, and last the route that does the packaging. An early return keeps the later steps from
 * running. AttemptPreparation is both the way in and the supplier of the farm steps: it passes
 * itself along, and prepare_submission calls back into it.
 */
#include "submission/prepare.hpp"

#include <filesystem>

#include "api/endpoints.hpp"
#include "api/reach.hpp"
#include "auth/claims.hpp"
#include "command/cmd_error.hpp"
#include "log/log.hpp"
#include "render/driver.hpp"
#include "submission/package_upload.hpp"
#include "util/error.hpp"

namespace pmf::submission {

namespace {

// The code is assigned even when none is given, so an answer built here carries just the code its
// caller named.
AttemptOutcome fail(AnswerKind kind, std::string message, std::optional<command::Code> code = std::nullopt) {
  SubmitAnswer a = make_submit_answer(kind, std::move(message));
  a.code = code;
  return AttemptFailed{std::move(a)};
}

constexpr command::Code kSceneInfoInvalid = command::Code::render_scene_info_invalid;

constexpr const char* kAccountChanged = "the signed-in account changed while this submission was being prepared";

// None: go on; otherwise the claim's outcome.
std::optional<AttemptOutcome> claim_row(const PrepareArgs& a, PrepareDeps& d, const api::Profile& profile) {
  // The row is claimed first and then read back, and what was read decides: the attempt goes on
  // only if the row now bears this account, or if a post finds no row at all.
  const InflightOwner owner{profile.user.id, profile.space_prefix};
  std::optional<InflightSubmitRow> row;
  try {
    d.store.inflight_claim(profile.user.id, profile.space_prefix, a.sid);
    row = d.store.inflight_get(a.sid);
  } catch (const std::exception& e) {
    const std::string err = util::error_chain_text(e);
    // With the store failing, a resume ends as unsent and a post on a row that is not ours cannot
    // tell. Any other post goes on, with claimed left as it was.
    if (!a.mode.is_post()) return fail(AnswerKind::transient_unsent, "in-flight owner: " + err);
    if (a.row_not_ours) return fail(AnswerKind::cannot_tell, "in-flight owner: " + err);
    log::warn(kLogTarget, "plugin submit: account not recorded — this submit will not resume after a crash",
              {log::display("sid", a.sid), log::display("error", err)});
    return std::nullopt;
  }
  // No row means different things: for a resume the submission has been settled meanwhile, while a
  // post simply has nothing to contend with. The claimed flag reaches the caller although the
  // arguments are const.
  if (!row) {
    if (!a.mode.is_post()) return fail(AnswerKind::settled_elsewhere, "already answered");
    a.claimed = true;
    return std::nullopt;
  }
  if (row->owner && owner_matches(*row->owner, owner)) {
    a.claimed = true;
    return std::nullopt;
  }
  // The row belongs to another account or still has no owner. Both kinds of attempt stop with the
  // same note.
  return fail(a.mode.is_post() ? AnswerKind::cannot_tell : AnswerKind::other_account, kOwnerWaitNote);
}

// Looks for what this account already queued under the sid, so that a repeated post does not make
// a second render job. An unreadable queue stops the attempt, because a copy could be in it.
std::optional<AttemptOutcome> queue_copies(const PrepareArgs& a, PrepareDeps& d, const api::Profile& profile) {
  std::vector<RenderJobRow> kept;
  try {
    kept = retain_rows_of_owner(d.store.select_render_jobs_by_package(a.sid),
                                InflightOwner{profile.user.id, profile.space_prefix});
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "plugin submit: queue unreadable before the POST — nothing sent",
              {log::display("sid", a.sid), log::display("error", util::error_chain_text(e))});
    return fail(AnswerKind::cannot_tell, "the app could not read its submission queue");
  }
  // The three passes are in order of certainty, each over all rows. With one pending row and one
  // that has job id 42, the answer is job 42 submitted, whichever row comes first.
  for (const auto& r : kept)
    if (r.backend_job_id)
      return AttemptDone{r.backend_job_id, "render job " + std::to_string(*r.backend_job_id) + " submitted"};
  for (const auto& r : kept)
    if (is_pending_row(r))
      return fail(AnswerKind::transient,
                  "this submission is already queued under its frozen key — the app sends it, not a second copy",
                  render::stored_error_code(r));
  // Sent without a job id: the farm may hold the job, so the failure is permanent and nothing is
  // sent again by itself.
  for (const auto& r : kept)
    if (r.state == state::RenderJobState::submitted)
      return fail(AnswerKind::permanent,
                  "the app recorded this submission as sent but no job id came back — check RENDER JOBS or the "
                  "website before submitting it again",
                  command::Code::render_no_job_id);
  return std::nullopt;
}

// The farm could not serve a step (no answer, a 5xx, a throttle, a page that
// is not its answer), or the package upload stopped short by the line's or
// the farm's trouble: the step can go again once the farm serves.
bool farm_could_not_finish(const std::exception& e) {
  return api::farm_could_not_serve(e) || util::find_in_chain<UploadUnfinished>(e) != nullptr;
}

AttemptOutcome kept_for_the_farm(const PrepareArgs& a, const std::exception& e) {
  log::info(kLogTarget, "plugin submit: the farm does not answer or cannot serve — kept until it does",
            {log::display("sid", a.sid), log::display("error", util::error_chain_text(e))});
  // The farm's trouble; an upload stopped short waits for what stopped it,
  // one a sign-out stopped for its account.
  const auto* unfinished = util::find_in_chain<UploadUnfinished>(e);
  // The lease has its own note and code. waits_for_farm and list_kept_submissions compare a row's
  // last_error with these two notes, so the shared constants are used here rather than free text.
  if (unfinished && unfinished->code == kLeaseWaitCode)
    return fail(AnswerKind::farm_away, kWaitingForLease, kLeaseWaitCode);
  // The first match wins: the farm's own trouble is named before the reason the upload stopped.
  const command::Code why = api::farm_could_not_serve(e)                          ? api::farm_trouble_code(e)
                            : unfinished && unfinished->code == kStoppedBySignOut ? kStoppedBySignOut
                            : unfinished                                          ? unfinished_waits_for(*unfinished)
                                                                                  : command::Code::net_unreachable;
  return fail(AnswerKind::farm_away, kWaitingForFarm, why);
}

// The NUL test matters because C calls end a path there: a text with a NUL inside would open a
// shorter path than the one checked.
bool is_usable_scene_path(const std::string& p) {
  return !p.empty() && p.find('\0') == std::string::npos && std::filesystem::path(p).is_absolute();
}

}  // namespace

// Gives the last extension without its dot, in ASCII lower case: /s/Shot.MA gives ma, and a name
// without an extension gives an empty string.
std::string scene_extension(const std::string& scene_path) {
  std::string ext = std::filesystem::path(scene_path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// The local checks come before the account is looked at, so a scene that cannot be submitted is
// refused for good without a farm exchange.
AttemptOutcome prepare_submission(const PrepareArgs& a, PrepareDeps& d) {
  const std::string& scene = a.scene_name;
  // A relative text would resolve against our own folder; one starting
  // with "-" would reach an interpreter as an option.
  if (!is_usable_scene_path(scene)) return fail(AnswerKind::permanent, kNotAbsoluteText, kSceneInfoInvalid);

  // Sidecars.
  AnalyzeVerdict analyze = read_analyze_sidecar(scene);
  // Blocking errors are reported ahead of an unusable sidecar, and with their own code, so the
  // user hears of the scene's fault first.
  if (auto* b = std::get_if<AnalyzeBlocking>(&analyze))
    return fail(AnswerKind::permanent, "scene has blocking errors: " + b->reason, command::Code::render_scene_blocked);
  if (auto* u = std::get_if<SidecarUnusable>(&analyze)) return fail(AnswerKind::permanent, u->error, kSceneInfoInvalid);
  FilesSidecar files = read_files_sidecar(scene);
  if (auto* u = std::get_if<SidecarUnusable>(&files)) return fail(AnswerKind::permanent, u->error, kSceneInfoInvalid);
  util::Json info;
  try {
    info = parse_scene_info_sidecar(scene);
  } catch (const command::CmdError& e) {
    return fail(AnswerKind::permanent, e.text(), e.code);
  }
  // Each sidecar can be readable and still not fit the others; the text returned here says where
  // they disagree. It has to run before files is moved into the route's inputs.
  if (auto m = check_sidecar_agreement(info, files, analyze)) return fail(AnswerKind::permanent, *m, kSceneInfoInvalid);

  // Account and profile.
  if (!a.account_key)
    return fail(AnswerKind::transient_unsent,
                "profile: auth.no-token: not signed in — no auth token available; please sign in again",
                command::Code::auth_no_token);
  const std::string& key = *a.account_key;
  api::Profile profile;
  try {
    // A farm that cannot serve keeps the submission waiting, while a refusal is a failure with the
    // farm's code, if the error chain holds one.
    profile = d.steps.fetch_profile(key);
  } catch (const std::exception& e) {
    if (api::farm_could_not_serve(e)) return kept_for_the_farm(a, e);
    // The farm refused the read itself: a failure, worded by the farm's code.
    SubmitAnswer refused = make_submit_answer(AnswerKind::transient_unsent, "profile: " + util::error_chain_text(e));
    if (auto cmd = command::find_cmd_error(e)) refused.code = cmd->code;
    return AttemptFailed{std::move(refused)};
  }
  // The profile read takes time, in which the user may sign out or switch accounts. The key must
  // still be there, be the same, and fit the profile's user id. This comes before claim_row, which
  // would otherwise stamp the row with an account that is no longer signed in.
  const auto now_key = d.steps.current_account_key();
  if (!now_key || *now_key != key || !auth::account_key_matches(key, profile.user.id, *now_key))
    return fail(AnswerKind::transient_unsent, kAccountChanged, command::Code::auth_account_changed);

  if (auto out = claim_row(a, d, profile)) return *out;
  // Only a post whose sid was not derived looks for queued copies here; a resume and a derived sid
  // go straight on to the route.
  if (a.mode.is_post() && !a.mode.sid_derived)
    if (auto out = queue_copies(a, d, profile)) return *out;

  // The last member is a cell shared with the route. Once it holds a text, a failure is no longer
  // treated as nothing sent.
  RouteInputs in{scene,
                 scene_extension(scene),
                 a.sid,
                 key,
                 profile.space_prefix,
                 profile.user.username.value_or("unknown"),
                 std::move(files),
                 std::make_shared<util::Locked<std::optional<std::string>>>()};
  AttemptOutcome out;
  const auto enqueued = [&] { return in.note->with([](auto& n) { return n; }); };
  try {
    out = d.steps.route(in);
  } catch (const command::CmdError& e) {
    // Before the render request is queued, a stage the farm could not serve
    // leaves nothing sent: the submission waits for the farm.
    if (!enqueued() && farm_could_not_finish(e)) return kept_for_the_farm(a, e);
    // Either the request was already queued or the farm is not to blame, so the failure is
    // classified with the store and the sid at hand.
    out = AttemptFailed{classify_stage_failure(e, d.store, a.sid)};
  } catch (const std::exception& e) {
    if (!enqueued() && farm_could_not_finish(e)) return kept_for_the_farm(a, e);
    // Wrapped as an internal CmdError so that other exceptions go through the same classification.
    out = AttemptFailed{
        classify_stage_failure(command::CmdError(command::Code::internal, util::error_chain_text(e)), d.store, a.sid)};
  }
  // Covers failures the route returned as well as those caught above. The detail is replaced in
  // either case, and is empty if nothing was noted.
  if (auto* f = std::get_if<AttemptFailed>(&out)) f->answer.detail = enqueued();
  return out;
}

AttemptPreparation::AttemptPreparation(const state::RenderJobStore& store, api::ApiClient watched,
                                       std::optional<std::chrono::milliseconds> profile_limit,
                                       const StageServices& services)
    : store_(store), watched_(std::move(watched)), profile_limit_(profile_limit), services_(services) {}

AttemptOutcome AttemptPreparation::prepare(const PrepareArgs& args) {
  // This object serves as the steps, so the profile, key and route calls come back to the methods
  // below.
  PrepareDeps deps{store_, *this};
  return prepare_submission(args, deps);
}

api::Profile AttemptPreparation::fetch_profile(const std::string& account_key) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The limit becomes a fixed point on the steady clock, which a change of the system time does
  // not move: 5000 ms ends five seconds after this line. Without a limit no deadline is passed.
  if (profile_limit_) deadline = std::chrono::steady_clock::now() + *profile_limit_;
  return api::fetch_profile(api::pin_client_to_account(watched_, account_key), deadline);
}

// Asks the client that is not pinned, since the answer has to show a change of account during the
// attempt.
std::optional<std::string> AttemptPreparation::current_account_key() { return api::current_account_key(watched_); }

AttemptOutcome AttemptPreparation::route(const RouteInputs& in) {
  // Pinned to the key the attempt began with, so that the stages act for the account whose profile
  // and row were checked.
  const RouteStages stages{api::pin_client_to_account(watched_, in.account_key), services_};
  return run_package_route(in, stages);
}

}  // namespace pmf::submission
