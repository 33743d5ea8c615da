#pragma once
// Earlier copies of one submission: before a row is sent, the farm is asked
// whether another copy's key already made the job (the resolve phase), and
// a follow-up drive comes back on its own when the answer must wait.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/cmd_error.hpp"
#include "render/queue.hpp"
#include "util/json.hpp"

namespace pmf::render {

inline constexpr std::string_view kCouldNotConfirm =
    "could not confirm with the render farm whether an earlier copy of this submission already made the job — "
    "nothing was sent; the app asks again";
inline constexpr std::string_view kResolveRouteMissing =
    "the render farm cannot check whether an earlier copy of this submission already made the job, so nothing was "
    "sent — contact support before submitting it again";

// The farm's word on one key.
struct ResolveAnswer {
  enum class Kind { created, pending, void_key, route_missing, failure };
  Kind kind;
  std::int64_t job_id = 0;                   // created
  std::optional<command::CmdError> failure;  // failure
};

// A complete answer of the resolve request (untrusted input; `body` is null
// when it was not JSON).
ResolveAnswer classify_resolve_answer(int status, const util::Json& body);

struct DriveArgs {
  const RenderQueueDriver& driver;
  const api::ApiClient& client;
  const state::RenderJobRow& row;
  const AccountScope& scope;
};

// Asks about the copies in list order. A job id ends the drive with it;
// none: every copy is cleared and the row may be sent. Throws CmdError.
std::optional<std::int64_t> resolve_earlier_copies(const DriveArgs& drive,
                                                   const std::vector<state::RenderJobRow>& copies);

// Logs the note, then answers the row's job id when another drive landed
// it meanwhile; else records the message on the pending row and throws
// "render.submit-failed" with it.
std::int64_t note_submit_failure(const state::RenderJobStore& store, const state::RenderJobRow& row,
                                 std::string_view message, std::string_view why);

// At most one waiting follow-up per key; nothing without an account key.
void spawn_follow_up_drive(const RenderQueueDriver& driver, std::chrono::milliseconds delay,
                           const api::ApiClient& client, const std::optional<std::string>& account_key,
                           const std::string& key, const AccountScope& scope);

}  // namespace pmf::render
