#pragma once
// The farm's event vocabulary: the parser of one named event (push stream
// message or reconcile element) into a FarmEvent, the job event it carries,
// and RealtimeEvent, what the realtime broadcast takes to every subscribed
// page, with its JSON encoding. Payloads are untrusted input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "state/live_job.hpp"
#include "util/json.hpp"

namespace pmf::realtime {

using state::LiveJobEvent;

// What the parser makes of one event.
namespace farm {
struct ForceLogout {
  bool operator==(const ForceLogout&) const = default;
};
struct SyncSpace {
  bool operator==(const SyncSpace&) const = default;
};
struct SyncJobOutput {
  std::int64_t job_id = 0;
  bool operator==(const SyncJobOutput&) const = default;
};
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
}  // namespace farm
using FarmEvent = std::variant<LiveJobEvent, farm::ForceLogout, farm::SyncSpace, farm::SyncJobOutput, farm::Unknown>;

// Never fails: what cannot be used becomes a default or Unknown.
FarmEvent parse_realtime_event(std::string_view event_name, const util::Json& payload);

// The name the reconcile reads every element under.
inline constexpr std::string_view kRenderJobUpdate = "RENDER_JOB_UPDATE";

enum class LogoutReason : std::uint8_t { expired, server };

// An event on its way to the page.
struct RealtimeEvent {
  struct Job {
    LiveJobEvent event;
    // History (re-read from the farm's log, or rebuilt from stored rows)
    // rather than news.
    bool replayed = false;
    bool operator==(const Job&) const = default;
  };
  struct ForceLogout {
    LogoutReason reason = LogoutReason::server;
    bool operator==(const ForceLogout&) const = default;
  };
  struct SyncSpace {
    bool operator==(const SyncSpace&) const = default;
  };
  struct SyncJobOutput {
    std::int64_t backend_job_id = 0;
    bool operator==(const SyncJobOutput&) const = default;
  };
  std::variant<Job, ForceLogout, SyncSpace, SyncJobOutput> value;

  // "job", "forceLogout", "syncSpace" or "syncJobOutput".
  std::string_view kind() const;
  bool operator==(const RealtimeEvent&) const = default;
};

RealtimeEvent job_realtime_event(const LiveJobEvent& event, bool replayed);
// A stored row replayed to a page: seq is the row's last applied one.
RealtimeEvent replayed_row_event(const LiveJobEvent& row);

// The page's JSON: `kind` first, then the members in their fixed order; a
// non-finite percent is written as null.
util::OrderedJson realtime_event_json(const RealtimeEvent& event);
std::string serialize_realtime_event(const RealtimeEvent& event);

}  // namespace pmf::realtime
