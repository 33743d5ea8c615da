#pragma once
// The plug-in state snapshot: after every management run that reached its
// final scan, the farm is told each installation's plug-in state (when the
// user allows it and an account is signed in), at most once a day when
// nothing changed. The send runs detached and is cancelled at once when the
// user switches sharing, either way. Nothing of it reaches the page.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "dcc/detect/view.hpp"
#include "platform/clock.hpp"
#include "util/json.hpp"

namespace pmf::api {
class ApiClient;
}
namespace pmf::state {
class AppSettingsStore;
}

namespace pmf::dcc::install {

enum class SharingState { off = 0, on = 1, undecided = 2 };

struct ShareSwitch {
  std::uint64_t generation = 0;  // switches since the process started
  SharingState sharing = SharingState::undecided;
};

struct PluginStateRow {
  std::string dcc;
  std::string dcc_version;
  detect::PluginState plugin_state = detect::PluginState::unsupported;
  std::optional<std::string> plugin_version;
  bool operator==(const PluginStateRow&) const = default;
};

struct CollectedPluginStates {
  std::vector<PluginStateRow> rows;                          // at most 32, sorted
  std::vector<std::pair<std::string, std::string>> refused;  // (dcc, version), in the order met
  std::uint64_t dropped = 0;
};

struct SnapshotOutcome {
  enum class Kind { sent, unchanged, signed_out, cancelled, not_sent } kind = Kind::not_sent;
  std::string reason;  // with not_sent
};

inline constexpr std::size_t kMaxSnapshotRows = 32;
inline constexpr std::chrono::seconds kSnapshotDedupe{86'400};

class PluginTelemetry {
 public:
  // `clock`: the 24-hour dedupe's.
  explicit PluginTelemetry(std::shared_ptr<const platform::Clock> clock)
      : monotonic([clock = std::move(clock)] { return clock->now(); }) {}
  PluginTelemetry(const PluginTelemetry&) = delete;
  PluginTelemetry& operator=(const PluginTelemetry&) = delete;

  ShareSwitch share_switch() const;
  // generation + 1 and the new value, then every waiting send wakes. Called
  // by the settings command on every call that sets sharePluginStatus.
  void switch_sharing(bool on);
  // True once the generation differs from `generation` (at once when it
  // already does); false when `stop` was requested first.
  bool wait_switched(std::uint64_t generation, std::stop_token stop) const;

  // The whole POST's limit.
  std::chrono::milliseconds request_timeout{20'000};
  // The monotonic clock of the 24-hour dedupe (tests replace it).
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  // Told each send's outcome after it is logged (tests wait on it).
  std::function<void(const SnapshotOutcome&)> on_outcome;

  std::atomic<bool> refused_rows_warned{false};
  std::atomic<bool> row_cap_warned{false};

  // The last snapshot the farm accepted, behind a lock served in arrival
  // order that a switch can interrupt.
  struct LastSnapshot {
    std::array<unsigned char, 32> digest{};
    std::optional<std::chrono::steady_clock::time_point> sent_at;
  };
  class LastSentLock;
  LastSnapshot last_sent_copy() const;

 private:
  friend class LastSentLock;
  mutable std::mutex mu_;  // the switch, the lock's queue and the last snapshot
  mutable std::condition_variable_any cv_;
  ShareSwitch switch_;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> queue_;  // tickets waiting for last_sent; the front holds it
  LastSnapshot last_sent_;
  // Sends in flight with their generation; a switch stops them.
  std::vector<std::pair<std::uint64_t, std::stop_source>> inflight_;
  friend class SendRegistration;
};

// "plugin-state dcc=D ver=V state=S plugin=P dir=F" ("-" when absent).
std::string format_plugin_state_line(const detect::DccInstallationView& v);
CollectedPluginStates collect_plugin_states(const std::vector<detect::DccInstallationView>& views);
// Compact: install_id, app_version, os "windows", states.
std::string serialize_plugin_snapshot(const std::string& install_id, const std::vector<PluginStateRow>& rows);

// Whether this generation may send: the switch when decided, else the
// stored share_plugin_status. Throws when the settings cannot be read.
bool sharing_enabled(const state::AppSettingsStore& settings, const PluginTelemetry& t, std::uint64_t generation);

// The installation id, made once (version-4 random) and kept in app_settings.
std::string get_or_create_install_id(const state::AppSettingsStore& settings);

// The send, on the calling thread; logs and answers its outcome.
SnapshotOutcome send_plugin_state_snapshot(const std::vector<PluginStateRow>& rows, const api::ApiClient& api,
                                           const state::AppSettingsStore& settings, PluginTelemetry& t,
                                           std::uint64_t generation);

// The run's snapshot step: the per-installation log lines, the sharing
// decision and the detached send. Never fails; without the telemetry or
// the farm client only the lines are logged.
void start_plugin_state_snapshot(const std::shared_ptr<PluginTelemetry>& telemetry,
                                 const std::shared_ptr<api::ApiClient>& api, const state::AppSettingsStore& settings,
                                 const std::vector<detect::DccInstallationView>& views);

}  // namespace pmf::dcc::install
