#pragma once
// One job event of the farm, as the realtime stream brings it and as its
// live_jobs row keeps the last one applied (job_id is the column
// backend_job_id, seq is last_applied_seq).
#include <cstdint>
#include <optional>
#include <string>

namespace pmf::state {

// Ids are signed 64-bit; status is the farm's word as sent; percent is not
// clamped.
struct LiveJobEvent {
  std::int64_t job_id = 0;
  std::int64_t user_id = 0;
  std::string status;
  double percent = 0;
  std::int64_t frame = 0;
  std::int64_t total_frames = 0;
  std::optional<std::string> message;
  std::int64_t seq = 0;
  std::int64_t ts = 0;
  bool operator==(const LiveJobEvent&) const = default;
};

}  // namespace pmf::state
