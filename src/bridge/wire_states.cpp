/*
 * Turns the bridge's states into wire texts and back through two tables, one for jobs and one for
 * answers. A value or text without a row gets the fallback named at its lookup.
 */
#include "bridge/wire_states.hpp"

#include "state/stored_text.hpp"

namespace pmf::bridge {

namespace {

constexpr state::StoredTexts<JobState> kJobTexts[] = {
    {JobState::queued, "queued"}, {JobState::kept, "kept"},           {JobState::submitted, "submitted"},
    {JobState::failed, "failed"}, {JobState::cancelled, "cancelled"},
};

// The other answer states have no row and must be folded into one of these before the lookup.
constexpr state::StoredTexts<AnswerState> kAnswerTexts[] = {
    {AnswerState::ok, "ok"},
    {AnswerState::failed, "failed"},
    {AnswerState::kept, "kept"},
};

}  // namespace

std::string_view job_state_text(JobState s) { return state::stored_text_of(kJobTexts, s, "unknown"); }

JobState job_state_of_text(std::string_view text) {
  return state::value_of_stored_text(kJobTexts, text).value_or(JobState::unknown);
}

std::string_view answer_state_text(AnswerState s) {
  // An outcome of no known kind is no success.
  if (s == AnswerState::unknown || s == AnswerState::cancelled) s = AnswerState::failed;
  // One-way: paused goes out as "kept", which reads back as kept.
  if (s == AnswerState::paused) s = AnswerState::kept;
  return state::stored_text_of(kAnswerTexts, s, "");
}

AnswerState answer_state_of_text(std::string_view text) {
  // "paused" and "cancelled" have no row here, so they read as unknown.
  return state::value_of_stored_text(kAnswerTexts, text).value_or(AnswerState::unknown);
}

}  // namespace pmf::bridge
