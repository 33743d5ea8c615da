#pragma once
// What the two job-event listeners share: the class of a job event by its
// state, and the messages they hand to the notification driver and to
// the bell worker. Plain values, moved whole into their queues.
#include <cstdint>
#include <string_view>
#include <variant>

#include "state/live_job.hpp"

namespace pmf::bell {

enum class JobEventClass : std::uint8_t { failed = 0, completed = 1, deleted = 2, other = 3 };

// Failed, completed and deleted as their state; every other state (a
// cancelled job included) is other.
JobEventClass classify_job_event(state::JobState s);

// One element of the notification driver's queue. `cls` is never deleted;
// other re-arms the job. `at` is the event's time as sent (0: none).
struct NotifyMsg {
  JobEventClass cls = JobEventClass::other;
  std::int64_t job_id = 0;
  std::int64_t at = 0;
  std::int64_t account = 0;  // 0: no account known
  bool replayed = false;
  bool operator==(const NotifyMsg&) const = default;
};

// A job failed: one bell item for `account` (always 1 or more).
struct Record {
  std::int64_t job_id = 0;
  std::int64_t account = 0;
  std::int64_t at = 0;
  bool operator==(const Record&) const = default;
};
// The job is alive again: its failure's key is retired.
struct Retire {
  std::int64_t job_id = 0;
  bool operator==(const Retire&) const = default;
};
using BellMsg = std::variant<Record, Retire>;

inline std::int64_t job_of(const BellMsg& m) {
  return std::visit([](const auto& v) { return v.job_id; }, m);
}

}  // namespace pmf::bell
