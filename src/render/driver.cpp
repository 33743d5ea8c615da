/*
 * Sends one queued render row to the farm and settles the row by the reply. submit_render_job
 * takes the row's lock and calls drive, which rereads the row, checks the other copies of its
 * submission, posts the create request and lets decide turn the outcome into a store write and a
 * job id or an error. Between request and decision, record_outcome notes in the shared key state
 * whether the send may still make a job, which resolve_earlier_copies reads later. A permanent
 * failure ends the row; an outcome that leaves doubt keeps it pending, to go again under the same
 * idempotency key.
 */
#include "render/driver.hpp"

#include <mutex>
#include <vector>

#include "api/errors.hpp"
#include "command/code_text.hpp"
#include "log/log.hpp"
#include "render/copies.hpp"
#include "render/resume.hpp"
#include "state/render_registries.hpp"
#include "util/error.hpp"
#include "util/http/client.hpp"
#include "util/http/status.hpp"
#include "util/http/transport_failure.hpp"
#include "util/json_read.hpp"
#include "util/unicode_trim.hpp"

namespace pmf::render {

namespace {

using state::RenderJobRow;
using Kind = SendOutcome::Kind;

constexpr std::string_view kLogTarget = "pmf_desktop_lib::render";
// Noted on a row that stays pending, unlike kVoidClosed below, which goes with a closed one.
constexpr std::string_view kVoidUnreadable =
    "the render farm refused this copy's key as void and the queue could not be read — nothing was charged; the app "
    "decides it on the next drive";
constexpr command::Code kSubmitFailed = command::Code::render_submit_failed;
// The text of a row refused for want of credits, which its code follows.
constexpr std::string_view kOutOfMoney = "out of money";
constexpr std::string_view kVoidClosed =
    "the render farm closed this copy of the submission without making a job — nothing was charged; submit it again "
    "from the plugin";

command::CmdError submit_failed(std::string message) { return command::CmdError(kSubmitFailed, std::move(message)); }

// The farm's refusal: its own reason travels as a value of the code, so its
// words say why the farm did not take the job (also after a restart).
command::CmdError refused_by_farm(const std::string& text) {
  // The thrown code stays that of a failed submission even when the row stores a more exact one.
  command::CmdError e = submit_failed(text);
  // Reads back the form http_text writes. In "HTTP 422: no frames" the colon is at 8, so the text
  // from 10 on, "no frames", is offered as the reason; "unsupported dcc x" is returned without
  // params.
  constexpr std::string_view kHttp = "HTTP ";
  const auto colon = text.find(": ");
  if (!text.starts_with(kHttp) || colon == std::string::npos) return e;
  if (auto reason = api::farm_prose(std::string_view(text).substr(colon + 2)))
    e.params = util::Json{{"detail", "farm"}, {"reason", *reason}};
  return e;
}

// The row gets no note, as the store that would keep it has just failed to read.
command::CmdError queue_unreadable(const std::exception& e) {
  return submit_failed("queue unreadable (" + util::error_chain_text(e) + ") — nothing was sent");
}

// Reads the package id unchecked, so has_uuid_package must hold first. The store's list contains
// the row itself, which is left out here.
std::vector<RenderJobRow> read_copies(const state::RenderJobStore& store, const RenderJobRow& row) {
  std::vector<RenderJobRow> out;
  for (auto& c : store.select_submission_copies(*row.package_job_id))
    if (c.job_id != row.job_id) out.push_back(std::move(c));
  return out;
}

bool has_uuid_package(const RenderJobRow& row) {
  return row.package_job_id && api::looks_like_uuid(*row.package_job_id);
}

// Gives 30000 ms as "30" and 2500 ms as "2.5": std::to_string writes 2.500000 and the loop strips
// the zeros. Whole seconds return before it, so no bare decimal point can remain.
std::string seconds_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000);
  std::string s = std::to_string(static_cast<double>(ms.count()) / 1000.0);
  while (s.back() == '0') s.pop_back();
  return s;
}

// refused_by_farm takes this form apart again, also from rows read back from the store, so prefix
// and separator must change in both places.
std::string http_text(int status, const util::Json& body) {
  return "HTTP " + std::to_string(status) + ": " + api::json_message_field(body);
}

// The word of an answer that made no job: the farm's own key for a refusal
// that names one, else the farm's trouble, a throttle or a lapsed sign-in.
command::Code answer_code(int status, const util::Json& body, bool transient) {
  if (!transient) {
    // A key the catalogue does not list reads as the refusal it is.
    const auto key = api::json_error_code(body).value_or(api::json_message_field(body));
    return api::farm_code(key).value_or(kSubmitFailed);
  }
  if (auto gone = api::sign_in_refusal(status)) return *gone;
  if (status == 429) return command::Code::auth_throttled;
  return command::Code::api_server_error;
}

// The text a row keeps of an outcome's code.
std::string_view row_code(const SendOutcome& o) { return command::code_text(o.code.value_or(kSubmitFailed)); }

// started is taken before the request goes out, not when the answer comes; record_outcome keeps it
// as the base of the wait for an unclear send.
struct Sent {
  SendOutcome outcome;
  platform::Clock::time_point started;
};

// The create request under the row's idempotency key. A failure without an
// answer is classified here (timed out, another account, signed out, else
// transient); an answer by its status and body.
Sent send_create(const RenderQueueDriver& d, const api::ApiClient& client, const RenderJobRow& row, util::Json body,
                 const std::string& path) {
  state::RenderRegistries& reg = d.store.registries();
  // Transient is the cautious start: after an exception with no case of its own below, the farm
  // may still have taken the request, so the row must stay pending.
  Sent sent{{Kind::transient, 0, {}, {}}, reg.clock()->now()};
  api::ApiRequest req;
  req.method = api::Method::post;
  req.path = path;
  req.body = std::move(body);
  // A repeat after a lost answer carries the same key, so the farm can tell it from a new
  // submission.
  req.headers.push_back({"Idempotency-Key", row.idempotency_key});
  req.deadline = std::chrono::steady_clock::now() + reg.limits.create;
  util::http::Response resp;
  try {
    resp = api::api_call(client, req);
  } catch (const std::exception& e) {
    auto transport = util::http::find_transport_error(e);
    auto cmd = command::find_cmd_error(e);
    if (transport && transport->kind() == util::http::TransportError::Kind::timeout) {
      sent.outcome.text = "the render farm did not answer within " + seconds_text(reg.limits.create) +
                          "s — the app will send the same request again";
      sent.outcome.code = command::Code::net_unreachable;
    } else if (cmd && cmd->code == command::Code::auth_account_changed) {
      // Left without text and code, as decide writes nothing to the row for this kind or for
      // signed_out.
      sent.outcome.kind = Kind::owner_changed;
    } else if (cmd && cmd->code == command::Code::auth_no_token) {
      sent.outcome.kind = Kind::signed_out;
    } else {
      sent.outcome.text = util::error_chain_text(e);
      sent.outcome.code = command::into_command_error(e, command::TransportAnswer::unreachable, kSubmitFailed).code;
    }
    return sent;
  }
  // Runs only when a complete answer came, before it is classified or stored.
  if (d.hook) d.hook(DriveStep::answered, row);
  util::Json answer = pmf::util::try_parse_json(resp.body).value_or(util::Json(nullptr));
  sent.outcome = classify_create_answer(resp.status, answer);
  return sent;
}

// Keeps, per key, whether a send may still be committing on the farm. No branch puts a key in both
// settled and unsettled.
void record_outcome(state::RenderRegistries& reg, const std::string& key, Kind kind,
                    platform::Clock::time_point started) {
  reg.with_keys([&](state::SubmitKeyState& k) {
    switch (kind) {
      case Kind::created:
      case Kind::void_key:
        // Final for the key whatever earlier tries did: the farm has named its job or will make
        // none.
        k.unsettled.erase(key);
        k.settled.insert(key);
        break;
      case Kind::out_of_money:
      case Kind::rejected:
        // A refusal speaks for this try alone. If an earlier try timed out, the key is still
        // unsettled and that send may yet commit, so it is not marked settled.
        if (k.armed.count(key) && !k.unsettled.count(key)) k.settled.insert(key);
        break;
      case Kind::no_job_id:
      case Kind::transient:
        // Replaces the time of an earlier try, so the wait runs from the newest send.
        k.unsettled[key] = started;
        k.settled.erase(key);
        // A clearance no longer holds once the key was sent again with an unclear end. It is
        // dropped under every scope, so the next check asks the farm anew.
        std::erase_if(k.cleared, [&](const auto& pair) { return pair.second == key; });
        break;
      case Kind::owner_changed:
      case Kind::signed_out:
        break;
    }
  });
}

// Exactly one member is set; drive relies on this when it dereferences failure after finding no
// job id.
struct Decision {
  std::optional<std::int64_t> job_id;
  std::optional<command::CmdError> failure;
};

Decision failed(command::CmdError e) { return Decision{std::nullopt, std::move(e)}; }

// Wider than row_belongs_to: a row with neither owner nor space prefix counts for any account, so
// a job it already made is not made again.
bool in_scope(const RenderJobRow& c, const AccountScope& scope) {
  return row_belongs_to(c, scope) || (!c.owner_user_id && c.space_prefix.empty());
}

// The farm will never make a job under this key.
Decision void_rule(const state::RenderJobStore& store, const RenderJobRow& row, const AccountScope& scope) {
  std::vector<RenderJobRow> copies;
  // Without a UUID package id no copies can be looked up, and the row is closed with kVoidClosed.
  if (has_uuid_package(row)) {
    try {
      copies = read_copies(store, row);
    } catch (const std::exception& e) {
      log::warn(kLogTarget, std::string("render submit: ") + std::string(kVoidUnreadable),
                {log::text("job_id", row.job_id), log::display("error", util::error_chain_text(e))});
      // An error note, not a permanent failure: a copy that cannot be read might hold the job, so
      // the next drive has to decide.
      store.set_render_job_error(row.job_id, kVoidUnreadable, command::code_text(kSubmitFailed));
      return failed(submit_failed(std::string(kVoidUnreadable)));
    }
  }
  for (const auto& c : copies) {
    // A landed copy wins over a failed one wherever each stands in the list, as the submission did
    // get its job.
    if (in_scope(c, scope) && c.backend_job_id) {
      store.mark_submitted(row.job_id, *c.backend_job_id);
      return Decision{*c.backend_job_id, std::nullopt};
    }
  }
  std::string text(kVoidClosed);
  command::Code code = kSubmitFailed;
  for (const auto& c : copies) {
    // No copy has the job, so the row takes over the words of the first failed copy in list order.
    // If they are "out of money", this row is stored with them and map_submit_rejection answers
    // render_out_of_money.
    if (in_scope(c, scope) && c.state == state::RenderJobState::failed_permanent) {
      text = c.last_error.value_or(std::string(kVoidClosed));
      if (c.last_error) code = shown_error_code(c).value_or(code);
      break;
    }
  }
  store.mark_failed_permanent(row.job_id, text, command::code_text(code));
  // The caller's row still holds its old error, and map_submit_rejection reads last_error.
  RenderJobRow closed = row;
  closed.last_error = text;
  return failed(map_submit_rejection(closed));
}

// The row's record and the drive's result.
Decision decide(const state::RenderJobStore& store, const RenderJobRow& row, const AccountScope& scope,
                const SendOutcome& o) {
  switch (o.kind) {
    case Kind::created:
      store.mark_submitted(row.job_id, o.job_id);
      return Decision{o.job_id, std::nullopt};
    case Kind::no_job_id:
      // The farm accepted the request but named no job, so the row is not closed and can go again
      // with its key.
      store.set_render_job_error(row.job_id, "2xx without a job id",
                                 command::code_text(command::Code::render_no_job_id));
      return failed(command::CmdError(command::Code::render_no_job_id, "backend returned 2xx without a job id"));
    case Kind::out_of_money:
      // map_submit_rejection and shown_error_code compare with this exact text, so a later drive
      // of the row gives the same error.
      store.mark_failed_permanent(row.job_id, kOutOfMoney, command::code_text(command::Code::render_out_of_money));
      return failed(command::CmdError(command::Code::render_out_of_money, "insufficient render credits"));
    case Kind::rejected:
      // Final: drive answers later calls from the stored text without asking the farm.
      store.mark_failed_permanent(row.job_id, o.text, row_code(o));
      return failed(refused_by_farm(o.text));
    case Kind::transient:
      store.set_render_job_error(row.job_id, o.text, row_code(o));
      return failed(submit_failed(o.text));
    case Kind::owner_changed:
      // Nothing is written, so the row keeps its state and last error while it waits for its
      // account.
      return failed(command::CmdError(command::Code::render_owner_changed, std::string(kOwnerChangedWaits)));
    case Kind::signed_out:
      return failed(command::CmdError(command::Code::auth_no_token, std::string(kSignedOutWaits)));
    case Kind::void_key:
      return void_rule(store, row, scope);
  }
  // Reached only by a value outside the enum, as each case above returns.
  return failed(submit_failed("unknown send outcome"));
}

// The other copies of this submission. A job id ends the drive.
std::optional<std::int64_t> check_copies(const RenderQueueDriver& d, const api::ApiClient& client,
                                         const RenderJobRow& row, const AccountScope& scope) {
  std::vector<RenderJobRow> listed;
  try {
    listed = d.store.select_submission_copies(*row.package_job_id);
  } catch (const std::exception& e) {
    throw queue_unreadable(e);
  }
  std::vector<RenderJobRow> copies, older, asked;
  // The list comes newest first, so what follows this row is older. For C, B, A and a drive of B,
  // copies holds C and A while older holds A.
  bool past_this_row = false;
  for (const auto& c : listed) {
    if (c.job_id == row.job_id) {
      past_this_row = true;
      continue;
    }
    copies.push_back(c);
    if (past_this_row) older.push_back(c);
  }
  // Goes first because it needs no request: one landed copy closes this row even while another is
  // still pending.
  for (const auto& c : copies) {
    if (in_scope(c, scope) && c.backend_job_id) {
      log::warn(kLogTarget,
                "render submit: this submission already landed under another key — closed as that job, not sent again",
                {log::text("job_id", row.job_id), log::num("backend_job_id", *c.backend_job_id)});
      d.store.mark_submitted(row.job_id, *c.backend_job_id);
      return *c.backend_job_id;
    }
  }
  // Keeps two copies from racing: the older goes first, and the newer is refused without a note on
  // its row. Rows without owner and space prefix do not block here, but the farm is asked about
  // them below.
  for (const auto& c : older) {
    if (row_belongs_to(c, scope) && c.state == state::RenderJobState::pending &&
        (c.owner_user_id || !c.space_prefix.empty()))
      throw submit_failed("an earlier copy of this submission is still being sent — this one waits for it");
  }
  for (const auto& c : copies)
    if (in_scope(c, scope)) asked.push_back(c);
  if (asked.empty()) return std::nullopt;
  return resolve_earlier_copies(DriveArgs{d, client, row, scope}, asked);
}

std::int64_t drive(const RenderQueueDriver& d, const api::ApiClient& client, const RenderJobRow& row,
                   const std::optional<AccountScope>& given_scope) {
  std::optional<RenderJobRow> fresh;
  try {
    // The caller's row may be stale, as another drive may have finished it while this one waited
    // for the lock. Its job id or final failure is then given again and nothing is sent.
    fresh = d.store.select_render_job(row.job_id);
  } catch (const std::exception& e) {
    throw queue_unreadable(e);
  }
  if (fresh && fresh->backend_job_id) return *fresh->backend_job_id;
  if (fresh && fresh->state == state::RenderJobState::failed_permanent) throw map_submit_rejection(*fresh);
  AccountScope scope = given_scope.value_or(AccountScope{row.owner_user_id, row.space_prefix});

  if (has_uuid_package(row)) {
    if (auto id = check_copies(d, client, row, scope)) return *id;
  }
  util::Json body;
  try {
    // Parsed before the create request; a payload that fails here leaves the key state untouched,
    // as no send took place.
    body = pmf::util::without_duplicate_marks(pmf::util::parse_json_strict(row.payload_json));
  } catch (const std::exception& e) {
    throw submit_failed("bad payload: " + util::error_chain_text(e));
  }
  state::RenderRegistries& reg = d.store.registries();
  // An unknown dcc takes the same steps as a farm refusal: without a path this preset outcome
  // stands, no request goes out, and decide closes the row.
  Sent sent{{Kind::rejected, 0, "unsupported dcc " + row.dcc, kSubmitFailed}, reg.clock()->now()};
  if (auto path = create_path(row.dcc)) sent = send_create(d, client, row, std::move(body), *path);
  // Comes before the store write, so the key state is up to date even if decide throws.
  record_outcome(reg, row.idempotency_key, sent.outcome.kind, sent.started);
  Decision decision = decide(d.store, row, scope, sent.outcome);
  if (decision.job_id) return *decision.job_id;
  // Another drive may have landed the row meanwhile.
  if (auto id = load_render_job(d.store, row.job_id)) return *id;
  throw *decision.failure;
}

}  // namespace

SendOutcome classify_create_answer(int status, const util::Json& body) {
  if (util::http::is_2xx(status)) {
    const util::Json& payload = api::envelope_payload(body);
    if (payload.is_object()) {
      // The id must be a whole number from 1 to INT64_MAX, tested apart for signed and unsigned
      // values so that the cast cannot wrap. An id of 0 or the string "42" gives no_job_id.
      auto it = payload.find("id");
      if (it != payload.end() && it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() >= 1)
        return {Kind::created, it->get<std::int64_t>(), {}, {}};
      if (it != payload.end() && it->is_number_unsigned() && it->get<std::uint64_t>() >= 1 &&
          it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return {Kind::created, static_cast<std::int64_t>(it->get<std::uint64_t>()), {}, {}};
    }
    return {Kind::no_job_id, 0, {}, {}};
  }
  // Must come before the 4xx rule, which would close the row as rejected without a look at its
  // copies.
  if (status == 409 && api::json_error_code(body) == "render.idempotency-key-void") return {Kind::void_key, 0, {}, {}};
  std::string message = api::json_message_field(body);
  if (status == 402 || message.find("OUT_OF_MONEY") != std::string::npos || message.find("credit") != std::string::npos)
    return {Kind::out_of_money, 0, {}, {}};
  // A throttle, a request time-out or a 401 after the one refresh made no
  // job: the row stays pending and goes again with its key.
  bool retryable = status == 401 || status == 408 || status == 429;
  // Past the tests above, a 422 closes the row, while a 429, a 503 or a 302 keeps it pending.
  if (status >= 400 && status <= 499 && !retryable)
    return {Kind::rejected, 0, http_text(status, body), answer_code(status, body, false)};
  return {Kind::transient, 0, http_text(status, body), answer_code(status, body, true)};
}

std::optional<std::string> create_path(std::string_view dcc) {
  // The names must match exactly: "maya" gives /render/create/simple/maya, while "Maya" gives none
  // and ends in drive as an unsupported dcc.
  if (dcc == "3dsmax" || dcc == "maya" || dcc == "c4d") return "/render/create/simple/" + std::string(dcc);
  if (dcc == "blend" || dcc == "houdini") return "/render/create/plugin/" + std::string(dcc);
  return std::nullopt;
}

command::CmdError map_submit_rejection(const state::RenderJobRow& row) {
  // Goes by the stored text, not the code, so a row kept without a code reads the same. A missing
  // text does not match and gets the general sentence below.
  if (row.last_error == kOutOfMoney)
    return command::CmdError(command::Code::render_out_of_money, "insufficient render credits");
  return refused_by_farm(row.last_error.value_or("the render farm rejected this submission"));
}

std::optional<command::Code> stored_error_code(const state::RenderJobRow& row) {
  if (!row.last_error_code) return std::nullopt;
  return command::read_code(*row.last_error_code, kSubmitFailed);
}

std::optional<command::Code> shown_error_code(const state::RenderJobRow& row) {
  // A made job's earlier tries say nothing now (a row an older build kept so).
  if (row.state == state::RenderJobState::submitted) return std::nullopt;
  // A stored code wins; the text is read only for rows without one.
  if (row.last_error_code) return stored_error_code(row);
  // The owner note records a wait, not a failure, so it shows no code.
  if (!row.last_error || *row.last_error == OWNER_WAIT_NOTE) return std::nullopt;
  // A row written before its code was kept: the one text a build wrote that
  // names its failure, else the failure to send as such.
  if (*row.last_error == kOutOfMoney) return command::Code::render_out_of_money;
  return kSubmitFailed;
}

// An empty result has three causes: no such row, an unreadable one, or one without a farm job. It
// is no proof that nothing was sent.
std::optional<std::int64_t> load_render_job(const state::RenderJobStore& store, std::string_view job_id) {
  try {
    auto row = store.select_render_job(job_id);
    if (row) return row->backend_job_id;
  } catch (const std::exception&) {
    // Unreadable: no farm job known for the row, as for a row not submitted.
  }
  return std::nullopt;
}

std::int64_t submit_render_job(const RenderQueueDriver& driver, const api::ApiClient& client,
                               const state::RenderJobRow& row, const std::optional<AccountScope>& scope) {
  // The lock is held until the farm has answered and the row is settled, so a second caller for
  // this row waits and then finds the result in drive's fresh read. The handle is declared before
  // the guard and so outlives the unlock.
  auto lock = driver.store.registries().send_lock(row.job_id);
  std::lock_guard hold(*lock);
  return drive(driver, client, row, scope);
}

}  // namespace pmf::render
