/*
 * Judges what the stored records say about a submission, so that callers can decide whether it may
 * be sent again. Most checks first load the in-flight row to learn the owner, then read the queue
 * copies for the same sid and drop those stamped for another owner. Where either read fails, the
 * Tri checks answer cannot_tell instead of guessing. The rest builds results and answers and
 * tidies the messages shown with them.
 */
#include "submission/inflight.hpp"

#include <algorithm>
#include <array>

#include "bridge/submitter.hpp"
#include "command/cmd_error.hpp"
#include "render/driver.hpp"

namespace pmf::submission {

SubmitResult SubmitResult::failure(std::string t, std::optional<command::Code> code, std::optional<util::Json> params,
                                   bool unsent) {
  // Worked out before code is moved into the result below. A missing code counts as failed, not
  // cancelled.
  const bool cancelled = code == bridge::kCancelledCode;
  return {cancelled ? bridge::AnswerState::cancelled : bridge::AnswerState::failed, std::move(t), unsent,
          std::move(code), std::move(params)};
}

SubmitResult SubmitResult::paused_job() {
  return {bridge::AnswerState::paused, kPausedNotice, false, bridge::kPausedCode};
}

SubmitAnswer make_submit_answer(AnswerKind kind, std::string message) {
  SubmitAnswer a;
  a.message = std::move(message);
  a.kind = kind;
  return a;
}

std::optional<command::Code> kept_reason(std::optional<command::Code> code) {
  // The farm's trouble, or a request it did not take (its kind decided it
  // may go again): what it waits for is the farm.
  if (code && in_group(*code, command::Group::farm_busy)) return command::Code::api_busy;
  return code;
}

bool owner_matches(const InflightOwner& stamp, const InflightOwner& owner) {
  if (stamp.user_id) return owner.user_id && *owner.user_id == *stamp.user_id;
  // Two empty prefixes would compare equal, so the first test keeps a blank stamp from matching a
  // blank owner.
  return !stamp.space_prefix.empty() && stamp.space_prefix == owner.space_prefix;
}

bool queue_row_owner_matches(const RenderJobRow& row, const InflightOwner& owner) {
  return owner_matches(InflightOwner{row.owner_user_id, row.space_prefix}, owner);
}

namespace {
bool has_owner(const RenderJobRow& r) { return r.owner_user_id || !r.space_prefix.empty(); }
}  // namespace

std::vector<RenderJobRow> retain_rows_of_owner(std::vector<RenderJobRow> rows, const InflightOwner& owner) {
  // Rows without an owner must be let through by has_owner, since owner_matches would reject them.
  std::erase_if(rows, [&](const RenderJobRow& r) { return has_owner(r) && !queue_row_owner_matches(r, owner); });
  return rows;
}

bool is_pending_row(const RenderJobRow& row) { return row.state == state::RenderJobState::pending && has_owner(row); }

RenderJobRow take_pending_copy(std::vector<RenderJobRow>& rows) {
  auto it = std::find_if(rows.begin(), rows.end(), [](const RenderJobRow& r) { return r.backend_job_id.has_value(); });
  // Tests the state alone, so unlike is_pending_row it also accepts a pending row without an
  // owner.
  if (it == rows.end())
    it = std::find_if(rows.begin(), rows.end(),
                      [](const RenderJobRow& r) { return r.state == state::RenderJobState::pending; });
  if (it == rows.end()) it = rows.begin();
  // Moved out before the erase, which shifts later rows over this place and invalidates the
  // iterator.
  RenderJobRow out = std::move(*it);
  rows.erase(it);
  return out;
}

std::optional<InflightOwner> load_inflight_row(const state::RenderJobStore& store, std::string_view sid) {
  try {
    auto row = store.inflight_get(sid);
    if (!row) return std::nullopt;
    return row->owner;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// The owner-filtered copies of the sid, or none when the owner or the
// copies cannot be read.
std::optional<std::vector<RenderJobRow>> owned_copies(const state::RenderJobStore& store, std::string_view sid) {
  // None means "could not be read", while an empty list means "read, and there are no copies".
  // Callers turn the first into cannot_tell and the second into no.
  auto owner = load_inflight_row(store, sid);
  if (!owner) return std::nullopt;
  try {
    return retain_rows_of_owner(store.select_render_jobs_by_package(sid), *owner);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Judges by the newest copy alone, taken as the first row, so it depends on the order in which the
// store returns them. A permanently failed copy or a pending one without an owner is no; an armed
// pending copy can be yes.
Tri has_settled_copy(const state::RenderJobStore& store, std::string_view sid, const std::optional<std::string>& key,
                     bool sid_derived) {
  auto copies = owned_copies(store, sid);
  if (!copies) return Tri::cannot_tell;
  if (copies->empty()) return Tri::no;
  const auto& newest = copies->front();
  if (newest.state == state::RenderJobState::failed_permanent) return Tri::no;
  if (newest.state == state::RenderJobState::pending && !is_pending_row(newest)) return Tri::no;
  // For a derived sid the copy must also carry the same key: "k1" against job id "k1" is yes,
  // while "k2" or no key at all is no.
  if (sid_derived) return key && *key == newest.job_id ? Tri::yes : Tri::no;
  return Tri::yes;
}

// A given key leaves out the caller's own copy, so the question becomes whether some other one is
// armed. Without a key every armed copy counts.
Tri has_pending_copy(const state::RenderJobStore& store, std::string_view sid, const std::optional<std::string>& key) {
  auto copies = owned_copies(store, sid);
  if (!copies) return Tri::cannot_tell;
  bool any = std::any_of(copies->begin(), copies->end(),
                         [&](const RenderJobRow& r) { return is_pending_row(r) && (!key || r.job_id != *key); });
  return any ? Tri::yes : Tri::no;
}

Tri has_sent_pending_copy(const state::RenderJobStore& store, std::string_view sid) {
  auto copies = owned_copies(store, sid);
  if (!copies) return Tri::cannot_tell;
  bool any = std::any_of(copies->begin(), copies->end(),
                         [](const RenderJobRow& r) { return is_pending_row(r) && r.attempts > 0; });
  return any ? Tri::yes : Tri::no;
}

std::optional<command::Code> pending_copy_code(const state::RenderJobStore& store, std::string_view sid) {
  auto copies = owned_copies(store, sid);
  if (!copies) return std::nullopt;
  // Armed copies without a recorded code are passed over, so the answer can come from a later row
  // than the first armed one.
  for (const auto& r : *copies)
    if (is_pending_row(r) && r.last_error_code) return render::stored_error_code(r);
  return std::nullopt;
}

// The groups are tested from top to bottom and the first hit decides, so moving a branch can
// change the answer for a code that is in two groups.
SubmitAnswer classify_stage_failure(const command::CmdError& failure, const state::RenderJobStore& store,
                                    std::string_view sid) {
  SubmitAnswer a;
  using command::Code;
  using command::Group;
  a.message = failure.text();
  a.code = failure.code;
  a.params = failure.params;
  // A cancel is the user's word: never sent again (render.cancelled is in submit_permanent).
  const Code c = failure.code;
  if (in_group(c, Group::submit_permanent)) {
    a.kind = AnswerKind::permanent;
  } else if (in_group(c, Group::submit_nothing_sent)) {
    a.kind = AnswerKind::transient_unsent;
  } else if (in_group(c, Group::other_account)) {
    a.kind = AnswerKind::other_account;
  } else if (c == Code::render_submit_failed) {
    // Starts as transient and turns permanent only when the newest copy proves it. A missing owner
    // or no copies leaves it transient.
    a.kind = AnswerKind::transient;
    if (auto owner = load_inflight_row(store, sid)) {
      try {
        auto copies = retain_rows_of_owner(store.select_render_jobs_by_package(sid), *owner);
        if (!copies.empty() && copies.front().state == state::RenderJobState::failed_permanent)
          a.kind = AnswerKind::permanent;
      } catch (const std::exception&) {
        // Unreadable copies leave it transient: the plug-in asks again.
      }
    }
  } else {
    a.kind = AnswerKind::transient;
  }
  return a;
}

std::optional<std::string> clear_owner_wait_note(std::optional<std::string> text) {
  // Removes the text only if it equals the note exactly; a longer message containing it is kept.
  if (text && *text == kOwnerWaitNote) return std::nullopt;
  return text;
}

std::string default_unreachable_note(const std::optional<std::string>& text) {
  return text ? *text : "the render farm could not be reached — the app will try again at the next start";
}

std::string default_rejected_note(const std::optional<std::string>& text) {
  return text ? *text : "the render farm rejected this submission";
}

void set_out_of_money_code(SubmitAnswer& answer) { answer.code = command::Code::render_out_of_money; }

// Strips up to the first ": " only if what precedes it looks like a key: lower-case letters,
// digits, dots, dashes and underscores, with at least one dot or dash. "render.owner-changed: Sign
// in" becomes "Sign in", while "note: text" and "Error: text" stay whole.
std::string strip_message_key(std::string_view text) {
  auto pos = text.find(": ");
  // A key with nothing after it is returned as it is, so the message never becomes empty.
  if (pos == std::string_view::npos || pos == 0 || pos + 2 >= text.size()) return std::string(text);
  auto key = text.substr(0, pos);
  bool marked = false;
  for (char ch : key) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' || ch == '_';
    if (!ok) return std::string(text);
    if (ch == '.' || ch == '-') marked = true;
  }
  return marked ? std::string(text.substr(pos + 2)) : std::string(text);
}

}  // namespace pmf::submission
