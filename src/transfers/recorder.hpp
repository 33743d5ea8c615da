#pragma once
// The transfer history's only writer: one thread applies the
// messages in arrival order, coalesces progress (one UPDATE per row per 2 s)
// and announces changed rows at most every 250 ms.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command/codes.hpp"
#include "state/app_settings.hpp"
#include "state/download_store.hpp"
#include "state/transfers_store.hpp"
#include "transfers/store.hpp"
#include "transport/progress_event.hpp"

namespace pmf::api {
class ApiClient;
}
namespace pmf::transport {
class PauseSwitchRegistry;
}

namespace pmf::transfers {

enum class RecorderMode : std::uint8_t { off = 0, on = 1, disabled = 2 };

enum class StartMode : std::uint8_t { fresh, continue_, resume_open, reuse_open, resume_row, repoint };

struct StartRow {
  std::optional<std::int64_t> job_id;
  StartMode mode = StartMode::fresh;
  std::int64_t resume_row = 0;  // ResumeRow only
  std::string engine_id;
  std::optional<std::string> label, prefix, dest;
  TransferKind kind = TransferKind::upload;
};

struct ProgressSnapshot {
  std::string current_file;
  std::optional<TransferState> state;  // written instead of running from now on
  std::uint64_t bytes_done = 0, bytes_total = 0;
  double bytes_per_sec = 0;
  double eta_seconds = -1;  // -1 while the engine cannot tell
  std::uint32_t files_done = 0, files_total = 0;
  bool waiting = false;          // the run waits for the farm to answer
  bool waiting_storage = false;  // for its storage
};

namespace msg {
struct Start {
  StartRow row;
  ProgressSnapshot snap;
  std::optional<std::string> owner;
  std::optional<std::string> entries_json;
  std::uint64_t seq = 0;
};
struct Progress {
  ProgressSnapshot snap;
  std::uint64_t seq = 0;
};
struct Finish {
  std::optional<std::int64_t> job_id;
  ProgressSnapshot snap;
  TransferState state = TransferState::failed;
  std::optional<std::string> reason;
  std::uint64_t seq = 0;
  std::uint32_t files_failed = 0;
  std::optional<std::string> reason_params;  // JSON, kept beside the reason
};
struct Paused {
  std::string engine_id;
  bool paused = false;
};
struct Target {
  std::string engine_id;
  std::string target;
};
struct GuideSeen {
  std::int64_t id = 0;
};
struct OmittedKeys {
  std::vector<transport::OmittedKeyInfo> keys;
  std::uint64_t seq = 0;
};
struct OwnerChanged {
  std::optional<std::string> owner;
  bool purge = false;
};
// The take-up of interrupted transfers could not be claimed: every
// interrupted upload or download row says so (transfers.take-up-unclaimed
// with `params_json`); or it was, and the rows saying so lose it.
struct TakeUpUnclaimed {
  bool unclaimed = true;
  std::string params_json;
};
}  // namespace msg

using RecorderMsg = std::variant<msg::Start, msg::Progress, msg::Finish, msg::Paused, msg::Target, msg::GuideSeen,
                                 msg::OmittedKeys, msg::OwnerChanged, msg::TakeUpUnclaimed>;

struct ChangedIds {
  std::vector<std::int64_t> ids;  // ascending, each once
};
struct DestUnavailable {
  command::Code code;
  std::optional<std::string> dest;
  std::string kind;
};
using RecorderEvent = std::variant<ChangedIds, DestUnavailable>;

class TransfersRecorder {
 public:
  // Mode off/on: history switch at start (the settings' ui_v2 cell is read
  // again for every message). Spawns the writer thread.
  static TransfersRecorder start(state::TransfersStore store, RecorderMode mode, state::AppSettingsStore settings,
                                 state::DownloadStore downloads);
  // No store, no writer: everything sent is dropped this launch.
  static TransfersRecorder disabled();

  RecorderMode mode() const { return shared_->mode; }
  const std::optional<state::TransfersStore>& store() const { return shared_->store; }
  // Store present and the history switch reads on.
  bool is_recording() const;
  std::optional<std::string> session_owner() const;
  // Number of owner announcements made to the writer so far.
  std::uint64_t owner_announcements() const;

  // Fire and forget; dropped when no writer runs.
  void send(RecorderMsg m) const;
  std::uint64_t next_seq() const { return shared_->next_seq->fetch_add(1); }
  std::map<std::int64_t, LiveProgress> live() const;
  // Replaces any earlier sink; until one is installed events are dropped.
  // On return the earlier sink is neither running nor called again.
  void set_event_sink(std::function<void(const RecorderEvent&)> sink) const;
  void emit(const RecorderEvent& e) const;

  struct Queue;
  struct Shared {
    RecorderMode mode = RecorderMode::disabled;
    std::optional<state::TransfersStore> store;
    std::optional<state::AppSettingsStore> settings;
    std::optional<state::DownloadStore> downloads;
    std::shared_ptr<std::atomic<std::uint8_t>> own_switch;  // when no settings store is given
    std::atomic<std::uint8_t>* history_switch = nullptr;
    mutable std::mutex mu;
    std::optional<std::string> owner;
    std::uint64_t announcements = 0;
    mutable std::mutex live_mu;
    std::map<std::int64_t, LiveProgress> live;
    mutable std::mutex sink_mu;
    std::shared_ptr<std::function<void(const RecorderEvent&)>> sink;
    std::shared_ptr<std::atomic<std::uint64_t>> next_seq = std::make_shared<std::atomic<std::uint64_t>>(1);
  };

 private:
  friend void set_session_owner(const TransfersRecorder&, std::optional<std::string>, bool);
  TransfersRecorder(std::shared_ptr<Shared> s, std::shared_ptr<Queue> q)
      : shared_(std::move(s)), queue_(std::move(q)) {}
  std::shared_ptr<Shared> shared_;
  // Closes the channel when the last copy goes; null when disabled.
  std::shared_ptr<Queue> queue_;
};

// Replaces the history's owner; sends OwnerChanged when it changed or when
// `purge` is set (purge: forget every other account's rows).
void set_session_owner(const TransfersRecorder& recorder, std::optional<std::string> owner, bool purge);

// The owner key of each transfer run, by engine id.
class EngineOwners {
 public:
  void remember(std::string engine_id, std::string owner);
  // Any "resume:..." id is looked up as "resume:all".
  std::optional<std::string> owner(const std::string& engine_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> map_;
};

inline void remember_engine_owner(EngineOwners& m, std::string engine_id, std::string owner) {
  m.remember(std::move(engine_id), std::move(owner));
}
inline std::optional<std::string> engine_owner(const EngineOwners& m, const std::string& engine_id) {
  return m.owner(engine_id);
}

// What the pause of one running transfer reads and writes.
struct TransferControl {
  transport::PauseSwitchRegistry& switches;
  const EngineOwners& owners;
  const TransfersRecorder& recorder;
  const api::ApiClient* api;
};

}  // namespace pmf::transfers
