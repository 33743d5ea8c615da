#pragma once
// One drive of one queue row: may it be sent, send it with its frozen key,
// class the farm's answer, record the outcome in the row and in the
// in-process key state, and answer the farm job id or a CmdError.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command/cmd_error.hpp"
#include "render/queue.hpp"
#include "state/render_store.hpp"
#include "util/json.hpp"

namespace pmf::render {

inline constexpr std::string_view kSignedOutWaits =
    "not signed in — nothing was sent; this submission waits for a sign-in";
inline constexpr std::string_view kOwnerChangedWaits =
    "the signed-in account changed before this submission was sent — it waits for the account that made it";

// The classified answer of one create request.
struct SendOutcome {
  enum class Kind { created, no_job_id, void_key, out_of_money, rejected, transient, owner_changed, signed_out };
  Kind kind;
  std::int64_t job_id = 0;            // created
  std::string text;                   // rejected, transient
  std::optional<command::Code> code;  // rejected, transient: the failure's code
};

// Lines 5 to 10 of the classification: a complete answer (untrusted input;
// `body` is null when it was not JSON).
SendOutcome classify_create_answer(int status, const util::Json& body);

// The create path of a dcc token, none for any other token.
std::optional<std::string> create_path(std::string_view dcc);

// "render.out-of-money" for "out of money", else "render.submit-failed"
// with the row's last_error (or the fixed rejection sentence).
command::CmdError map_submit_rejection(const state::RenderJobRow& row);

// A row's stored code; one this build does not list reads as the failure
// to send as such.
std::optional<command::Code> stored_error_code(const state::RenderJobRow& row);
// The code the page words a row's last_error by: its stored code; on a row
// kept from before the codes, a generic one (never the raw text); none
// without an error, beside the owner's note and on a made job.
std::optional<command::Code> shown_error_code(const state::RenderJobRow& row);

// The row's farm job id, none when it has none or cannot be read.
std::optional<std::int64_t> load_render_job(const state::RenderJobStore& store, std::string_view job_id);

// `client` is pinned to the submitting account by the caller. Without a
// scope the row's own owner and space prefix are the scope. Throws CmdError.
std::int64_t submit_render_job(const RenderQueueDriver& driver, const api::ApiClient& client,
                               const state::RenderJobRow& row, const std::optional<AccountScope>& scope);

}  // namespace pmf::render
