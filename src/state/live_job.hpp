#pragma once
// One job event of the farm, as the realtime stream brings it and as its
// live_jobs row keeps the last one applied (job_id is the column
// backend_job_id, seq is last_applied_seq), and the job's state as the farm's
// status text names it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "state/catalogue_states.hpp"

namespace pmf::state {

// Where a farm job stands (JobState, generated with the page's copy from
// command/error_codes.json). `unknown`: a status no rule names (the empty
// one included); the job counts as alive.

// The farm's status text (untrusted), trimmed of Unicode white space: its
// exact known words first ("JobCompletedNoOutput" is a failure), then plain
// words in any case and spelling, then words inside ("cancel" before
// "fail"/"error" before "complete"/"finish").
JobState parse_job_state(std::string_view status);
// The page's name of a state ("unknown", "queued", ... "deleted").
std::string_view job_state_text(JobState s);
// is_terminal (generated): completed, failed, cancelled and deleted end a job.

// A job's status as the farm sent it, with its state parsed once, when the
// text arrives.
struct JobStatus {
  std::string text;
  JobState state = JobState::unknown;
  JobStatus() = default;
  JobStatus(std::string farm_text) : text(std::move(farm_text)), state(parse_job_state(text)) {}  // NOLINT
  JobStatus(const char* farm_text) : JobStatus(std::string(farm_text)) {}                         // NOLINT
  bool operator==(const JobStatus&) const = default;
};

// Ids are signed 64-bit; percent is not clamped.
struct LiveJobEvent {
  std::int64_t job_id = 0;
  std::int64_t user_id = 0;
  JobStatus status;
  double percent = 0;
  std::int64_t frame = 0;
  std::int64_t total_frames = 0;
  std::optional<std::string> message;
  std::int64_t seq = 0;
  std::int64_t ts = 0;
  bool operator==(const LiveJobEvent&) const = default;
};

}  // namespace pmf::state
