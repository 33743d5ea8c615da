/*
 * Takes up the submissions still pending in the in-flight ledger and drives each one again for the
 * signed-in account. resume_inflight reads the rows and the profile once, skips rows known to be
 * another account's, and runs compute for the others through d.entries, keyed by submission id.
 * compute rereads the row, checks the account again and calls the driver. It yields two results:
 * the raw one, which the sweep logs and counts, and the one plugin_answer words for a plug-in.
 * Trouble with a single row is logged and the sweep goes on.
 */
#include "submission/sweep.hpp"

#include <algorithm>

#include "auth/claims.hpp"
#include "bridge/submitter.hpp"
#include "log/log.hpp"
#include "render/driver.hpp"
#include "submission/submission_registry.hpp"
#include "util/error.hpp"

namespace pmf::submission {

namespace {

// resume_inflight recognises this case by comparing the text, so both sides must use this
// constant.
constexpr const char* kAlreadyAnswered = "already answered";

// The note is only information on the row, so failing to write it is logged and does not stop the
// sweep.
void note_owner_wait(SweepDeps& d, const std::string& sid) {
  try {
    d.store.inflight_note_error(sid, kOwnerWaitNote, std::nullopt, d.clock->unix_now());
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "plugin submit resume: owner note not written",
              {log::display("sid", sid), log::display("error", util::error_chain_text(e))});
  }
}

// Step a: false when the row is known to be another account's.
bool passes_owner_check(SweepDeps& d, const InflightSubmitRow& row, const InflightOwner& profile) {
  // The row's own owner decides when it has one. Otherwise the queue's copy is asked, and with no
  // copy, or an unreadable queue, the row passes, because nothing shows that it belongs to someone
  // else.
  if (row.owner) return owner_matches(*row.owner, profile);
  try {
    auto copy = d.store.select_render_job_by_package(row.sid);
    return !copy || queue_row_owner_matches(*copy, profile);
  } catch (const std::exception&) {
    return true;
  }
}

// Step d.6: what a joining post is told about a failed drive.
SubmitResult plugin_answer(SweepDeps& d, const std::string& sid, const SubmitResult& raw, bool strict,
                           const std::optional<std::vector<std::string>>& snapshot, const InflightOwner& profile) {
  // A success goes through unchanged. For a failure the queue is consulted: a pending job of this
  // account means the submission is kept and will be retried, which is a better answer than the
  // raw error.
  if (raw.ok()) return raw;
  const auto unconfirmed = [] { return SubmitResult::failure(kCouldNotConfirm, bridge::kUnconfirmedCode); };
  std::vector<RenderJobRow> kept;
  try {
    kept = retain_rows_of_owner(d.store.select_render_jobs_by_package(sid), profile);
  } catch (const std::exception&) {
    return unconfirmed();
  }
  for (const auto& c : kept) {
    if (!is_pending_row(c)) continue;
    // Fresh means queued during this drive: with A in the snapshot and A and B now, only B is
    // fresh. Without a snapshot nothing counts as fresh, so a strict call cannot answer kept.
    const bool fresh = snapshot && std::find(snapshot->begin(), snapshot->end(), c.job_id) == snapshot->end();
    if (!strict || fresh) return SubmitResult::kept_job(kRetryNotice, kept_reason(render::stored_error_code(c)));
  }
  try {
    // A row still in the ledger with an owner means the outcome is open, so the raw error would
    // claim too much. An unreadable ledger gets the same careful answer.
    auto row = d.store.inflight_get(sid);
    if (row && row->owner) return unconfirmed();
  } catch (const std::exception&) {
    return unconfirmed();
  }
  return raw;
}

EntryAnswer compute(SweepDeps& d, const InflightSubmitRow& listed, const api::Profile& profile, ResumeCause cause) {
  const std::string& sid = listed.sid;
  const InflightOwner owner{profile.user.id, profile.space_prefix};
  // Taken before the drive so that plugin_answer can tell new jobs from old ones. A failed read
  // leaves it unset, not empty: an empty list would make every pending job look fresh.
  std::optional<std::vector<std::string>> snapshot;
  try {
    std::vector<std::string> ids;
    for (const auto& c : d.store.select_render_jobs_by_package(sid)) ids.push_back(c.job_id);
    snapshot = std::move(ids);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "plugin submit resume: queue unreadable before the entry",
              {log::display("sid", sid), log::display("error", util::error_chain_text(e))});
  }
  std::optional<std::string> key;
  if (profile.user.id) key = "sub:" + std::to_string(*profile.user.id);

  SubmitResult raw;
  bool strict = listed.sid_derived;
  std::optional<InflightSubmitRow> row;
  try {
    row = d.store.inflight_get(sid);
  } catch (const std::exception& e) {
    raw = SubmitResult::failure("in-flight lookup: " + util::error_chain_text(e));
    strict = true;
    return {raw, plugin_answer(d, sid, raw, strict, snapshot, owner), key};
  }
  // The row has gone since the sweep listed it, so there is nothing left to drive.
  if (!row) return {SubmitResult::success(kAlreadyAnswered), SubmitResult::success(kAlreadyAnswered), key};
  // The profile was fetched once for the whole sweep, and earlier rows may have taken a while.
  // Driving under a different account would submit the work in the wrong name.
  const auto current = d.driver.current_account_key();
  if (!current || !auth::account_key_matches(*current, profile.user.id, *current)) {
    log::warn(kLogTarget, "plugin submit resume: the signed-in account changed during the sweep — kept, not resumed",
              {log::display("sid", sid)});
    note_owner_wait(d, sid);
    raw = SubmitResult::failure("the signed-in account changed during the sweep — kept for the account that made it");
    return {raw, plugin_answer(d, sid, raw, row->sid_derived, snapshot, owner), std::nullopt};
  }
  key = current;
  // Must be in place before the drive, so that a registration made during it can take the history
  // owner from the registry.
  d.registry.put_resume_owner(sid, d.driver.ledger_owner());
  try {
    raw = d.driver.drive_resume(row->scene_name, sid, row->client_id, current, owner,
                                DriveMode::resume(row->sid_derived, cause));
  } catch (...) {
    // Cleared on both ways out, or an owner left behind would be taken by a later registration of
    // this id. Taking one that is already gone does no harm.
    d.registry.take_resume_owner(sid);
    throw;
  }
  d.registry.take_resume_owner(sid);
  return {raw, plugin_answer(d, sid, raw, row->sid_derived, snapshot, owner), key};
}

}  // namespace

std::uint64_t resume_inflight(SweepDeps& d, ResumeCause cause) {
  std::vector<InflightSubmitRow> rows;
  try {
    // Without the ledger or a profile nothing can be matched to an account, so the sweep returns 0
    // and the rows stay for another pass.
    rows = d.store.inflight_pending();
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "plugin submit resume: in-flight ledger unreadable",
              {log::display("error", util::error_chain_text(e))});
    return 0;
  }
  if (rows.empty()) return 0;
  api::Profile profile;
  try {
    profile = d.driver.fetch_profile();
  } catch (const std::exception& e) {
    log::info(
        kLogTarget, "plugin submit resume: no profile — in-flight submissions wait",
        {log::num("rows", static_cast<std::uint64_t>(rows.size())), log::display("error", util::error_chain_text(e))});
    return 0;
  }
  const InflightOwner owner{profile.user.id, profile.space_prefix};
  std::uint64_t count = 0;
  for (const auto& row : rows) {
    if (!passes_owner_check(d, row, owner)) {
      log::warn(kLogTarget, "plugin submit resume: the submission belongs to another account — kept, not resumed",
                {log::display("sid", row.sid)});
      note_owner_wait(d, row.sid);
      continue;
    }
    SubmitResult raw;
    try {
      raw = d.entries.get_or_compute(row.sid, [&] { return compute(d, row, profile, cause); }).answer.raw;
    } catch (const std::exception& e) {
      // An exception becomes the failure of this row alone, and the rows after it still get their
      // turn.
      raw = SubmitResult::failure(util::error_chain_text(e));
    }
    // Tested first because it is a success too, but not one of this sweep. Of three rows, one
    // resumed, one already answered and one failed, the count returned is 1.
    if (raw.ok() && raw.text == kAlreadyAnswered) {
      log::debug(kLogTarget, "plugin submit resume: row answered by a concurrent submit",
                 {log::display("sid", row.sid)});
    } else if (raw.ok()) {
      log::info(kLogTarget, "plugin submit resumed: " + raw.text, {log::display("sid", row.sid)});
      ++count;
    } else {
      log::warn(kLogTarget, "plugin submit resume failed",
                {log::display("sid", row.sid), log::display("error", raw.text)});
    }
  }
  return count;
}

}  // namespace pmf::submission
