#pragma once
// What the two job-event listeners share: the class of a job event by its
// status text, and the messages they hand to the notification driver and to
// the bell worker. Plain values, moved whole into their queues.
#include <cstdint>
#include <string_view>
#include <variant>

namespace pmf::bell {

enum class JobEventClass : std::uint8_t { failed = 0, completed = 1, deleted = 2, other = 3 };

// The status (untrusted farm text) trimmed of Unicode white space, then
// compared exactly with the six known words; anything else is other. A
// completion without output counts as a failure.
JobEventClass classify_job_event(std::string_view status);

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
