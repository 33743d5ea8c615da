#include "bridge/submit_route.hpp"

#include "api/client.hpp"
#include "bridge/guard.hpp"
#include "bridge/idempotency.hpp"
#include "bridge/ids.hpp"
#include "bridge/plugin_words.hpp"
#include "bridge/registry.hpp"
#include "bridge/state.hpp"
#include "bridge/submitter.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"
#include "util/unicode_trim.hpp"

namespace pmf::bridge {

namespace {

struct Submission {
  std::string scene_path;
  std::optional<std::string> client_id;
  std::optional<std::string> owner;
  std::string id;
  std::optional<std::string> key;
};

// A scene a sign-out stopped waits for its account's next sign-in: told so,
// whether or not the sign-out had ended when the answer came.
PluginSubmitOutcome as_told(PluginSubmitOutcome out) {
  if (out.state == AnswerState::kept && out.code == kStoppedBySignOutCode) out.code = kKeptForSignInCode;
  return out;
}

// One run of the pipeline, joined with overlapping posts of the same key.
// A pipeline that throws (it should answer failed itself) fails this
// post alone; a joined waiter then runs its own attempt.
PluginSubmitOutcome run_submission(const BridgeState& st, const Submission& s) {
  auto work = [&] { return st.submitter->plugin_submit(s.scene_path, s.client_id, s.owner); };
  try {
    return as_told(s.key ? run_idempotent(*st.idempotency, *s.key, work) : work());
  } catch (const std::exception& e) {
    return PluginSubmitOutcome{AnswerState::failed, util::error_chain_text(e)};
  } catch (...) {
    return PluginSubmitOutcome{AnswerState::failed, "the submission failed"};
  }
}

std::optional<std::string> account_key(const BridgeState& st) { return api::current_account_key(*st.api); }

// The end of a submission as its poll reads it: its job, that the user
// cancelled it, or why it failed.
BridgeJobStatus ended_status(const PluginSubmitOutcome& out, std::string words) {
  if (out.state == AnswerState::ok) return BridgeJobStatus::submitted(std::move(words), out.job_id);
  if (out.state == AnswerState::cancelled) return BridgeJobStatus::cancelled(std::move(words), out.code);
  return BridgeJobStatus::failed(std::move(words), out.code);
}

void run_accepted_submission(const std::shared_ptr<const BridgeState>& st, const Submission& s) {
  PluginSubmitOutcome out = run_submission(*st, s);
  bool ok = out.state == AnswerState::ok;
  if (ok && account_key(*st) == s.owner) emit_plugin_submit_ready(*st, s.id);
  const std::string words = plugin_words(out, answer_locale(*st));
  // A kept submission goes on without this task: its end reaches the
  // registry from the application (follow_submission), which this kept
  // answer must not undo.
  if (is_held_answer(out.state)) {
    st->jobs->record_unless_settled(s.id, s.owner, BridgeJobStatus::kept(words, out.code));
    return;
  }
  st->jobs->record_job_status(s.id, s.owner, ended_status(out, words));
}

}  // namespace

bool wants_respond_async(const HeaderList& headers) {
  auto prefer = first_header(headers, "prefer");
  if (!prefer || !is_visible_text(*prefer)) return false;
  std::string lower(*prefer);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return lower.find("respond-async") != std::string::npos;
}

std::optional<std::string> join_key(const std::optional<std::string>& owner,
                                    const std::optional<std::string>& client_id, const std::string& submission_id) {
  if (!owner) return std::nullopt;
  if (looks_like_uuid(submission_id)) return *owner + "|" + submission_id;
  return *owner + "|" + client_id.value_or("") + "|" + submission_id;
}

bool is_header_value(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != 0x09) || c == 0x7F) return false;
  }
  return true;
}

void follow_submission(const BridgeState& state, const std::string& id, std::optional<std::int64_t> user,
                       const std::optional<PluginSubmitOutcome>& news) {
  if (!news) {
    state.jobs->follow_submission(id, user, BridgeJobStatus::queued());
    return;
  }
  const PluginSubmitOutcome outcome = as_told(*news);
  std::string words = plugin_words(outcome, answer_locale(state));
  BridgeJobStatus status = is_held_answer(outcome.state) ? BridgeJobStatus::kept(std::move(words), outcome.code)
                                                         : ended_status(outcome, std::move(words));
  state.jobs->follow_submission(id, user, status);
}

void emit_plugin_submit_ready(const BridgeState& state, const std::string& submission_id) {
  if (!state.emit) return;
  try {
    state.emit("plugin-submit-ready", util::Json{{"submissionId", submission_id}});
  } catch (...) {
    // The page may be gone; the plug-in's answer does not depend on it.
  }
}

BridgeResponse handle_autopackage(const std::shared_ptr<const BridgeState>& state, const BridgeRequest& req,
                                  const AutopackageReq& body) {
  const BridgeState& st = *state;
  if (auto refused = check_bridge_request(st.token, req.headers)) return *refused;
  std::string scene = body.scene_name.value_or("");
  if (util::trim_unicode_ws(scene).empty())
    return json_response(200, BridgeStatusBody::failed("scene_name is required").to_json());

  bool accepted = wants_respond_async(req.headers);
  Submission s;
  s.scene_path = std::move(scene);
  s.client_id = body.client_id;
  s.owner = account_key(st);
  s.id = derive_submission_id(s.scene_path).id;
  s.key = join_key(s.owner, s.client_id, s.id);

  if (!accepted) {
    PluginSubmitOutcome out = run_submission(st, s);
    const std::string locale = answer_locale(st);
    if (account_key(st) != s.owner) {
      // Nothing of another account's outcome is told: only that nothing
      // went, that the scene is kept for its account's next sign-in, or that
      // the outcome is not known.
      const bool unsent = out.state != AnswerState::ok && !is_held_answer(out.state) && out.never_sent;
      if (is_held_answer(out.state))
        out = PluginSubmitOutcome{AnswerState::kept, "", false, kKeptForSignInCode};
      else
        out = PluginSubmitOutcome{AnswerState::failed, "", unsent, unsent ? kAccountChangedCode : kUnconfirmedCode};
    }
    BridgeStatusBody answer{out.state, plugin_words(out, locale), out.code, out.job_id};
    if (answer.status == AnswerState::ok) emit_plugin_submit_ready(st, s.id);
    // A kept answer can be followed: its end reaches GET /jobs/{id}.
    if (is_held_answer(answer.status))
      st.jobs->record_unless_settled(s.id, s.owner, BridgeJobStatus::kept(answer.msg, out.code));
    return json_response(200, answer.to_json());
  }

  st.jobs->record_queued_unless_in_flight(s.id, s.owner);
  st.runtime->spawn([state, s] { run_accepted_submission(state, s); });
  if (!is_header_value(s.id)) return text_response(500, "failed to parse header value");
  BridgeResponse r = json_response(202, util::Json{{"submission_id", s.id}});
  r.headers.emplace_back("Location", "/jobs/" + s.id);
  return r;
}

}  // namespace pmf::bridge
