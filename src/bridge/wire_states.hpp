#pragma once
// The states the bridge tells the plug-in, and their texts on the wire. The
// texts are the plug-in's format, kept byte for byte; they are mapped here
// and nowhere else, so the routes and the registry hold only the enums.
#include <cstdint>
#include <string_view>

namespace pmf::bridge {

// A submission's "state" at GET /jobs/{id}. `kept`: the application holds
// it and sends it on by itself; it is not settled until it is a job or has
// failed. `cancelled`: the user stopped it before it became a job. `unknown`
// is what a text the bridge never wrote reads as; it is never recorded nor
// sent.
enum class JobState : std::uint8_t { queued, kept, submitted, failed, cancelled, unknown };

// A post's answer "status", and the pipeline's outcome: a job ("ok"), a
// failure, kept for the application to send on, paused by the artist (kept
// until the artist resumes it), or cancelled by the artist before it became
// a job. The plug-in's format knows three texts: paused goes as "kept" and
// cancelled as "failed", their codes telling them apart. `unknown` is an
// outcome text the pipeline should not give; it is no success, and the
// plug-in is told "failed" for it.
enum class AnswerState : std::uint8_t { ok, failed, kept, paused, cancelled, unknown };

// "queued", "kept", "submitted", "failed", "cancelled"; "unknown" for `unknown` (logs only).
std::string_view job_state_text(JobState s);
// Exact, byte for byte; any other text is `unknown`.
JobState job_state_of_text(std::string_view text);

// "ok", "failed", "kept"; paused is sent as "kept", cancelled and `unknown`
// as "failed".
std::string_view answer_state_text(AnswerState s);
// Exact, byte for byte; any other text is `unknown`.
AnswerState answer_state_of_text(std::string_view text);

// Kept or paused: the application still holds it; its end comes later.
constexpr bool is_held_answer(AnswerState s) { return s == AnswerState::kept || s == AnswerState::paused; }

// "failed", "cancelled" and "submitted"; every other state is still in flight.
constexpr bool is_settled_state(JobState s) {
  return s == JobState::failed || s == JobState::cancelled || s == JobState::submitted;
}

}  // namespace pmf::bridge
