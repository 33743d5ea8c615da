/*
 * Turns the farm's free-form status text into a JobState, and a JobState back into its display
 * text. Parsing goes from strict to loose: exact words, then whole words reduced to lower-case
 * letters, then fragments, and the first match wins.
 */
#include "state/live_job.hpp"

#include <array>
#include <utility>

#include "util/unicode_trim.hpp"

namespace pmf::state {

namespace {

using enum JobState;

// The farm's own words, compared exactly.
constexpr std::array<std::pair<std::string_view, JobState>, 8> kExact = {{
    {"JobFailed", failed},
    {"JobCompletedNoOutput", failed},
    {"JobCompleted", completed},
    {"Completed", completed},
    {"JobRenderFinished", completed},
    {"UserDeleted", deleted},
    {"InRendering", rendering},
    {"JobStarted", rendering},
}};

// Plain words, lower case and letters only.
constexpr std::array<std::pair<std::string_view, JobState>, 24> kPlain = {{
    {"queued", queued},        {"queue", queued},          {"pending", queued},       {"waiting", queued},
    {"submitted", queued},     {"created", queued},        {"jobqueued", queued},     {"jobsubmitted", queued},
    {"rendering", rendering},  {"inrendering", rendering}, {"running", rendering},    {"started", rendering},
    {"jobstarted", rendering}, {"inprogress", rendering},  {"processing", rendering}, {"paused", paused},
    {"jobpaused", paused},     {"suspended", paused},      {"deleted", deleted},      {"userdeleted", deleted},
    {"done", completed},       {"canceled", cancelled},    {"cancelled", cancelled},  {"failed", failed},
}};

// Drops digits, spaces, punctuation and every non-ASCII byte, so "In-Progress" and "in_progress"
// both become "inprogress".
std::string letters_lower(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    if (c >= 'a' && c <= 'z') out += c;
  }
  return out;
}

bool has(std::string_view s, std::string_view word) { return s.find(word) != std::string_view::npos; }

}  // namespace

JobState parse_job_state(std::string_view status) {
  const std::string trimmed = util::trim_unicode_ws(status);
  for (const auto& [text, state] : kExact)
    if (trimmed == text) return state;
  const std::string plain = letters_lower(trimmed);
  // Text with no ASCII letters, such as "42", ends here as unknown.
  if (plain.empty()) return unknown;
  for (const auto& [text, state] : kPlain)
    if (plain == text) return state;
  // Order decides the outcome when several fragments occur: "cancel failed" is cancelled.
  if (has(plain, "cancel")) return cancelled;
  // Must run before the "complete" test, because "incomplete" contains that word. "Job completed:
  // no output" reduces to "jobcompletednooutput" and is failed through "nooutput".
  if (has(plain, "fail") || has(plain, "error") || has(plain, "nooutput") || has(plain, "incomplete")) return failed;
  if (has(plain, "complete") || has(plain, "finish")) return completed;
  return unknown;
}

// Indexes by the enum's numeric value, so the text table has to keep the enum's order.
std::string_view job_state_text(JobState s) { return kJobStateTexts[static_cast<std::size_t>(s)]; }

}  // namespace pmf::state
