#pragma once
// The one seam between the bridge and the submission pipeline: the bridge
// hands a posted scene to a PluginSubmitter and copies its outcome into its
// answers and its status registry. The pipeline implements it; the bridge
// never depends on the pipeline.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bridge/wire_states.hpp"
#include "command/cmd_error.hpp"
#include "util/json.hpp"

namespace pmf::bridge {

struct PluginSubmitOutcome {
  AnswerState state = AnswerState::failed;
  std::string text;         // "render job 42 submitted", or the failure's text (logs)
  bool never_sent = false;  // a failure that sent nothing to the farm
  // failed: why; kept: what it waits for. The plug-in reads it beside the
  // words, which come from it.
  std::optional<command::Code> code = std::nullopt;
  util::Json params = nullptr;                        // the code's values
  std::optional<std::int64_t> job_id = std::nullopt;  // ok: the render job made
  // ok without a job: the scene was checked and nothing was sent; params
  // then hold its files ("count"), "bytes" and "program".
  bool packaged = false;
};

class PluginSubmitter {
 public:
  virtual ~PluginSubmitter() = default;
  // Runs one whole submission (uploads included) on the calling thread and
  // answers its outcome: ok only with a created render job (or a scene
  // only checked), kept while the application holds it to send it on, every
  // failure as failed with its text. Called from many threads at once.
  //   scene_path: exactly as the plug-in posted it;
  //   client_id: the plug-in's client id, absent stays absent;
  //   owner: the account key read when the post arrived (none: signed out).
  virtual PluginSubmitOutcome plugin_submit(const std::string& scene_path, const std::optional<std::string>& client_id,
                                            const std::optional<std::string>& owner) = 0;
};

// The code of the answer that the outcome of a submission is not known to
// its caller (its words come from the catalogue).
inline constexpr command::Code kUnconfirmedCode = command::Code::render_unconfirmed;
// The code of the answer when the account changed during a submission that
// sent nothing: no outcome of the other account is told, only that nothing
// went.
inline constexpr command::Code kAccountChangedCode = command::Code::auth_account_changed;
// The code of a kept submission seen from outside its account: it waits for
// that account's next sign-in, and is never sent under another.
inline constexpr command::Code kKeptForSignInCode = command::Code::render_kept_for_sign_in;
// The code of a submission whose upload a sign-out stopped.
inline constexpr command::Code kStoppedBySignOutCode = command::Code::transfers_signed_out;
// The code of a submission the user paused: it waits for the user's resume.
inline constexpr command::Code kPausedCode = command::Code::render_paused;
// The code of a submission the user cancelled before it became a job.
inline constexpr command::Code kCancelledCode = command::Code::render_cancelled;

inline constexpr const char* kSubmitNotAvailableText = "submission from plug-ins is not available in this build yet";

// The stand-in wired until the pipeline lands: every post answers failed
// with kSubmitNotAvailableText; it never answers ok.
std::shared_ptr<PluginSubmitter> make_unavailable_submitter();

}  // namespace pmf::bridge
