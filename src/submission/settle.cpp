/*
 * Decides what a finished attempt leaves behind, then carries it out. plan_settlement turns the
 * outcome into a SettlePlan, reading the queue copies only through callbacks and only on the
 * branches that need them; apply_settlement then updates the submission's record and its in-flight
 * row and returns the answer. The main question for a failed post is whether a copy in the queue
 * still stands for it. If so the job is reported as kept, if that cannot be told the row stays
 * with a note, and otherwise the post fails and its row is deleted.
 */
#include "submission/settle.hpp"

#include "bridge/submitter.hpp"
#include "command/code_text.hpp"
#include "log/log.hpp"
#include "util/error.hpp"

namespace pmf::submission {

namespace {

constexpr const char* kAttemptNotHandedBack = "plugin submit: attempt not handed back";
constexpr const char* kOfflineNotHandedBack = "plugin submit: offline attempt not handed back";
constexpr const char* kQueueNotReadBack =
    "plugin submit: the queue cannot be read back after the enqueue — answering check, row kept";
constexpr const char* kAnotherAccountRow =
    "plugin submit: the in-flight row belongs to another account — kept, not sent";
constexpr const char* kPostEnqueued =
    "plugin submit: the POST is enqueued with a frozen key — answering the plugin with a retry notice, not a failure";

// An unset check counts as a plain no, not as doubt.
Tri run(const std::function<Tri()>& f) { return f ? f() : Tri::no; }

// A kept job's notice says what is known: sent without a confirmed job, or
// not sent at all yet.
const char* kept_notice(const CopyChecks& checks) {
  // Only a definite no counts as unsent; a yes, a doubtful answer or an unset check gives the
  // retry notice.
  return checks.sent && checks.sent() == Tri::no ? kKeptUnsentNotice : kRetryNotice;
}

// What a kept job waits for: the stage's own trouble, or, for a create
// request the farm did not take, what its armed copy last met.
std::optional<command::Code> waits_for(const SubmitAnswer& a, const CopyChecks& checks) {
  // A specific code from the stage wins. The copy is asked only when there is no code or the
  // general render_submit_failed, and if it has none the stage's code is used after all.
  if ((!a.code || a.code == command::Code::render_submit_failed) && checks.waits_on)
    if (auto copy = checks.waits_on()) return kept_reason(copy);
  return kept_reason(a.code);
}

SubmitResult kept_answer(const SubmitAnswer& a, const CopyChecks& checks) {
  return SubmitResult::kept_job(kept_notice(checks), waits_for(a, checks));
}

// A post that fails with nothing enqueued sent nothing: no copy is kept on
// this road, and the attempt itself never reached the queue.
SettlePlan failed_plan(const SubmitAnswer& a, std::string short_msg, const DriveMode& mode) {
  SettlePlan p;
  // The last argument is true only for a post whose answer carries no key in detail, the case in
  // which nothing was enqueued.
  p.answer = SubmitResult::failure(a.message, a.code, a.params, mode.is_post() && !a.detail);
  p.mark = Mark::failed;
  p.code = a.code;
  p.params = a.params;
  p.mark_text = std::move(short_msg);
  p.row = RowFate::deleted;
  return p;
}

// Keeps the row with a note instead of deleting it. A post is told that its job is kept, while the
// other modes get a failure although the record says retrying.
SettlePlan retry_plan(const SubmitAnswer& a, const DriveMode& mode, const std::string& short_msg,
                      const CopyChecks& checks) {
  SettlePlan p;
  // Only a start-up resume that sent nothing hands its attempt back; a transient error after
  // sending still counts as an attempt.
  if (a.kind == AnswerKind::transient_unsent && mode.is_startup_resume()) {
    p.unbump = true;
    p.unbump_failed_log = kOfflineNotHandedBack;
  }
  p.mark = Mark::retrying;
  p.mark_text = short_msg;
  p.row = RowFate::noted;
  p.row_note = short_msg;
  p.note_failed_log = "plugin submit: transient error not recorded";
  p.code = waits_for(a, checks);
  if (mode.is_post()) {
    p.info_log = kPostEnqueued;
    p.log_value = a.message;
    p.answer = kept_answer(a, checks);
  } else {
    p.answer = SubmitResult::failure(a.message, a.code, a.params);
  }
  return p;
}

// Nothing was sent and the farm did not answer: the row is kept with the
// note that marks it as waiting for the farm, and the passes of the kept
// jobs take it up when the farm answers again. A post is not failed.
SettlePlan farm_away_plan(const SubmitAnswer& a, const DriveMode& mode) {
  SettlePlan p;
  if (mode.is_startup_resume()) {
    p.unbump = true;
    p.unbump_failed_log = kOfflineNotHandedBack;
  }
  p.mark = Mark::retrying;
  p.mark_text = a.message;
  p.code = a.code.value_or(command::Code::net_unreachable);
  p.params = a.params;
  p.row = RowFate::noted;
  // The lease wait has its own note, so that the row tells waiting for a lease apart from waiting
  // for the farm.
  p.row_note = p.code == kLeaseWaitCode ? kWaitingForLease : kWaitingForFarm;
  p.note_failed_log = "plugin submit: the wait for the farm not recorded — this submit will not resume by itself";
  p.answer = mode.is_post() ? SubmitResult::kept_job(a.message, p.code) : SubmitResult::failure(a.message, p.code);
  return p;
}

// The kinds with a fixed result return from the switch; permanent and the two transient kinds fall
// through to the general road, where the copies decide.
SettlePlan plan_failed(const SubmitAnswer& a, const DriveMode& mode, const CopyChecks& checks) {
  const std::string short_msg = strip_message_key(a.message);
  const auto& key = a.detail;
  switch (a.kind) {
    case AnswerKind::settled_elsewhere: {
      SettlePlan p;
      p.answer = SubmitResult::success(a.message);
      return p;
    }
    case AnswerKind::cannot_tell:
      return plan_check_enqueued(a.message);
    case AnswerKind::farm_away:
      return farm_away_plan(a, mode);
    // Marked as failed, yet the row is kept with a note, unlike in failed_plan, which deletes it.
    case AnswerKind::unowned_row: {
      SettlePlan p;
      if (mode.is_startup_resume()) {
        p.unbump = true;
        p.unbump_failed_log = kAttemptNotHandedBack;
      }
      p.mark = Mark::failed;
      p.code = a.code;
      p.mark_text = a.message;
      p.row = RowFate::noted;
      p.row_note = a.message;
      p.note_failed_log = "plugin submit: unowned note not written";
      p.answer = SubmitResult::failure(a.message, a.code);
      return p;
    }
    case AnswerKind::other_account: {
      // Outside a post the copies are not consulted: the row is kept for its owner and only this
      // attempt is answered with a failure.
      if (!mode.is_post()) {
        SettlePlan p;
        p.warn_log = kAnotherAccountRow;
        if (mode.is_startup_resume()) {
          p.unbump = true;
          p.unbump_failed_log = kAttemptNotHandedBack;
        }
        p.mark = Mark::retrying;
        p.mark_text = short_msg;
        p.row = RowFate::noted;
        p.row_note = short_msg;
        p.note_failed_log = "plugin submit: owner note not written";
        p.answer = SubmitResult::failure(a.message, a.code);
        return p;
      }
      Tri settled = run(checks.settled);
      // With a sid-derived mode the pending check is skipped and counts as no, here and on the
      // general road.
      Tri pending = mode.sid_derived ? Tri::no : run(checks.pending);
      if (settled == Tri::yes || pending == Tri::yes) {
        SettlePlan p;
        p.mark = Mark::retrying;
        p.mark_text = short_msg;
        p.code = waits_for(a, checks);
        p.answer = kept_answer(a, checks);
        return p;
      }
      // Doubt matters only when there is a key, meaning something may have been enqueued. Failing
      // here would delete the row of a job that may exist, so the row is kept and the user is
      // asked to check.
      if (key && (settled == Tri::cannot_tell || pending == Tri::cannot_tell)) return plan_check_enqueued(short_msg);
      SubmitAnswer changed = a;
      // The message stays as it was; only the code is replaced, on a copy, before the failure is
      // planned.
      changed.code = command::Code::render_owner_changed;
      return failed_plan(changed, short_msg, mode);
    }
    default:
      break;
  }
  // The general road: permanent and the two transient kinds.
  const bool transient = a.kind == AnswerKind::transient || a.kind == AnswerKind::transient_unsent;
  // A settled copy is looked up for transient kinds only, a pending one for any post that is not
  // sid-derived. So even a permanent error leaves a post as kept while a pending copy exists.
  Tri settled = Tri::no, pending = Tri::no;
  if (transient) {
    settled = run(checks.settled);
    if (settled == Tri::yes) return retry_plan(a, mode, short_msg, checks);
  }
  if (mode.is_post() && !mode.sid_derived) {
    pending = run(checks.pending);
    if (pending == Tri::yes) return retry_plan(a, mode, short_msg, checks);
  }
  // Outside a post the kind alone decides from here on, and a doubtful settled check does not
  // change it.
  if (!mode.is_post()) return transient ? retry_plan(a, mode, short_msg, checks) : failed_plan(a, short_msg, mode);
  // Example: a transient post with a key, settled no and pending cannot_tell, ends as a check
  // answer. With both no it fails and its row is deleted, although the error was transient.
  if (key && (settled == Tri::cannot_tell || pending == Tri::cannot_tell)) return plan_check_enqueued(short_msg);
  return failed_plan(a, short_msg, mode);
}

}  // namespace

// The given text goes to the log, the record and the row, while the answer carries the fixed
// could-not-confirm text and code. The row is kept because the job may already be queued.
SettlePlan plan_check_enqueued(const std::string& text) {
  SettlePlan p;
  p.warn_log = kQueueNotReadBack;
  p.log_value = text;
  p.mark = Mark::retrying;
  p.mark_text = text;
  p.row = RowFate::noted;
  p.row_note = text;
  p.note_failed_log = "plugin submit: error not recorded";
  p.answer = SubmitResult::failure(kCouldNotConfirm, bridge::kUnconfirmedCode);
  return p;
}

SettlePlan plan_settlement(const AttemptOutcome& outcome, const DriveMode& mode, const CopyChecks& checks) {
  if (const auto* done = std::get_if<AttemptDone>(&outcome)) {
    SettlePlan p;
    p.answer = SubmitResult::success(done->note);
    p.row = RowFate::deleted;
    // The job id alone separates a submitted job from a scene that was only packaged. The row is
    // deleted in both cases, but the scratch clean-up is requested only for a submitted job.
    if (done->job_id) {
      p.mark = Mark::submitted;
      p.job_id = done->job_id;
      p.answer.job_id = done->job_id;
      p.clean_scratch = true;
    } else {
      p.mark = Mark::packaged;
      p.mark_text = done->note;
      p.packaged = done->packaged;
      p.answer.packaged = done->packaged;
    }
    return p;
  }
  return plan_failed(std::get<AttemptFailed>(outcome).answer, mode, checks);
}

namespace {

std::int64_t now_of(SettleContext& ctx) { return ctx.clock->unix_now(); }

void warn_store(const char* text, const std::string& sid, const std::exception& e) {
  log::warn(kLogTarget, text, {log::display("sid", sid), log::display("error", util::error_chain_text(e))});
}

}  // namespace

// A store error is logged and not passed on, so it cannot replace an answer that is already
// decided; the row then stays for the next start.
void close_inflight_entry(SettleContext& ctx, const std::string& sid) {
  try {
    ctx.store.inflight_finish(sid);
  } catch (const std::exception& e) {
    warn_store(
        "plugin submit: in-flight row not closed — the next start will re-check it against the queue (no "
        "re-submit)",
        sid, e);
  }
}

// Carries out the plan in a fixed order: hand the attempt back, mark the record, note or delete
// the row, clean the scratch folder. Store errors along the way are logged and the remaining steps
// still run.
SubmitResult apply_settlement(const SettlePlan& p, SettleContext& ctx, const std::string& sid,
                              const std::string& scene_path) {
  if (p.warn_log) {
    // Compares the text, not the pointer. Only the other-account warning has no value to show, so
    // it is logged without "why".
    if (p.log_value.empty() && p.warn_log == std::string_view(kAnotherAccountRow))
      log::warn(kLogTarget, p.warn_log, {log::display("sid", sid)});
    else
      log::warn(kLogTarget, p.warn_log, {log::display("sid", sid), log::display("why", p.log_value)});
  }
  if (p.unbump) {
    try {
      ctx.store.inflight_unbump(sid, now_of(ctx));
    } catch (const std::exception& e) {
      warn_store(p.unbump_failed_log, sid, e);
    }
  }
  switch (p.mark) {
    case Mark::submitted:
      // Relies on the plan: Mark::submitted is set only together with a job id, and a plan with
      // that mark and no id must not reach this line.
      ctx.marks.mark_submission_submitted(sid, *p.job_id);
      break;
    case Mark::packaged:
      ctx.marks.mark_submission_packaged(sid, p.mark_text, p.packaged);
      break;
    case Mark::failed:
      ctx.marks.mark_submission_failed(sid, p.code, p.mark_text, p.params);
      break;
    case Mark::retrying:
      ctx.marks.mark_submission_retrying(sid, p.mark_text, p.code, p.params);
      break;
    case Mark::none:
      break;
  }
  if (p.row == RowFate::noted) {
    try {
      ctx.store.inflight_note_error(sid, p.row_note, command::code_string(p.code), now_of(ctx));
    } catch (const std::exception& e) {
      warn_store(p.note_failed_log, sid, e);
    }
  } else if (p.row == RowFate::deleted) {
    close_inflight_entry(ctx, sid);
  }
  if (p.clean_scratch && ctx.clean_scratch) ctx.clean_scratch(ctx.autopack_dir, scene_path);
  if (p.info_log) log::info(kLogTarget, p.info_log, {log::display("sid", sid), log::display("error", p.log_value)});
  return p.answer;
}

SubmitResult settle_submit_attempt(const AttemptOutcome& outcome, SettleContext& ctx, const std::string& sid,
                                   const std::string& scene_path, const DriveMode& mode) {
  // Only a failed attempt can carry a key; for a finished one the checks are not called.
  const std::optional<std::string> key =
      std::holds_alternative<AttemptFailed>(outcome) ? std::get<AttemptFailed>(outcome).answer.detail : std::nullopt;
  // The callbacks refer to locals of this call, so they must not be kept beyond it. Each one reads
  // the store when it is called, not here.
  CopyChecks checks{[&] { return has_settled_copy(ctx.store, sid, key, mode.sid_derived); },
                    [&] { return has_pending_copy(ctx.store, sid, key); },
                    [&] { return has_sent_pending_copy(ctx.store, sid); },
                    [&] { return pending_copy_code(ctx.store, sid); }};
  SettlePlan plan = plan_settlement(outcome, mode, checks);
  // Another machine's lease lapses at the latest this long after the farm
  // refused: the row says by when.
  if (plan.mark == Mark::retrying && plan.code == kLeaseWaitCode) {
    // The lapse time is set on both the record and the answer, so the two agree, and it replaces
    // any params the failure brought along.
    plan.params = util::Json{{"lapsesAt", now_of(ctx) + kForeignLeaseLapseSecs}};
    plan.answer.params = plan.params;
  }
  return apply_settlement(plan, ctx, sid, scene_path);
}

SubmitResult check_enqueued_answer(SettleContext& ctx, const std::string& sid, const std::string& text) {
  // The scene path is empty because plan_check_enqueued does not ask for the scratch clean-up, the
  // one step that uses it.
  return apply_settlement(plan_check_enqueued(text), ctx, sid, "");
}

}  // namespace pmf::submission
