#pragma once
// Page events: the one emit that every emitter uses, and the sinks through
// which other subsystems reach the page without knowing the desktop shell.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command/codes.hpp"
#include "command/host_link.hpp"
#include "util/json.hpp"

namespace pmf::command {

class Host;

// Every page event of the program.
namespace events {
inline constexpr std::string_view kTransfersChanged = "transfers-changed";
inline constexpr std::string_view kDownloadDestUnavailable = "download-dest-unavailable";
inline constexpr std::string_view kPluginSubmission = "plugin-submission";
inline constexpr std::string_view kPluginSubmitReady = "plugin-submit-ready";
inline constexpr std::string_view kAutoManageRunStart = "auto-manage-run-start";
inline constexpr std::string_view kAutoManageRun = "auto-manage-run";
inline constexpr std::string_view kBellChanged = "bell-changed";
inline constexpr std::string_view kLifecycleQuitAsk = "lifecycle-quit-ask";
inline constexpr std::string_view kLifecycleHiddenFirst = "lifecycle-hidden-first";
inline constexpr std::string_view kLifecycleNavigate = "lifecycle-navigate";
inline constexpr std::string_view kLifecyclePaused = "lifecycle-paused";
inline constexpr std::string_view kLifecycleCheckUpdates = "lifecycle-check-updates";
inline constexpr std::string_view kDragDrop = "drag-drop";
// The farm answers again after exchanges that got no answer.
inline constexpr std::string_view kFarmReachable = "farm-reachable";
inline constexpr std::string_view kAll[] = {
    kTransfersChanged,  kDownloadDestUnavailable, kPluginSubmission,
    kPluginSubmitReady, kAutoManageRunStart,      kAutoManageRun,
    kBellChanged,       kLifecycleQuitAsk,        kLifecycleHiddenFirst,
    kLifecycleNavigate, kLifecyclePaused,         kLifecycleCheckUpdates,
    kDragDrop,          kFarmReachable,
};
}  // namespace events

// Broadcasts the event to every window's page (compact JSON), then to the
// native listeners of the name (Host::listen). Callable from any thread; never
// waits for a page. Throws pmf::util::Error for a name the framework refuses
// (empty, or a character other than letters, digits, '-', '/', ':', '_').
// With no window the pages get nothing and no error is raised.
void emit_page_event(Host& app, std::string_view event, const util::Json& payload);
void emit_page_event(Host& app, std::string_view event, const util::OrderedJson& payload);
// The same from a thread that may outlive the host: nothing once it ended.
void emit_page_event(HostLink& link, std::string_view event, const util::Json& payload);
void emit_page_event(HostLink& link, std::string_view event, const util::OrderedJson& payload);

// What the transfer ledger reports through its sink.
struct TransfersChanged {
  std::vector<std::int64_t> ids;
};
struct DownloadDestUnavailable {
  Code code;  // downloads.disk-full, downloads.dest-invalid, ...
  std::string dest;
  std::string kind;
};
using TransfersEvent = std::variant<TransfersChanged, DownloadDestUnavailable>;

// Sinks: shared callables handed out once by the setup; calls never fail and
// never block on the page; emit failures are dropped.
using TransfersSink = std::function<void(const TransfersEvent&)>;
// Called with one changed submission status, as its own serializer wrote it.
using SubmissionStatusPublisher = std::function<void(const util::OrderedJson& status)>;

// The page payloads of the ledger's events.
util::OrderedJson transfers_event_payload(const TransfersEvent& event);
std::string_view transfers_event_name(const TransfersEvent& event);

// Their threads outlive the host: they hold it by its link.
TransfersSink make_transfers_sink(std::shared_ptr<HostLink> link);
SubmissionStatusPublisher make_submission_status_publisher(std::shared_ptr<HostLink> link);

}  // namespace pmf::command
