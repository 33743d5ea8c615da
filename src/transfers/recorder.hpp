#pragma once
// The transfer history's store and the handle of its only writer. The
// writer task and the recorder's messages arrive with the transfer-ledger
// work; until then a running recorder keeps its mode and session owner and
// writes nothing.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_settings.hpp"
#include "state/download_store.hpp"

namespace pmf::state {
class Pool;
}

namespace pmf::transfers {

class TransfersStore {
 public:
  // Opens its pool (NORMAL, 2), applies the schema and the five ALTERs;
  // with history on it closes interrupted rows and prunes old ones.
  // Any failure ends the open (the caller runs without history).
  static TransfersStore open(const std::string& db_path, bool history_on, std::int64_t now);
  TransfersStore(std::shared_ptr<state::Pool> pool, bool history_on)
      : pool_(std::move(pool)), history_on_(history_on) {}

  state::Pool& pool() const { return *pool_; }
  bool history_on() const { return history_on_; }

 private:
  std::shared_ptr<state::Pool> pool_;
  bool history_on_;
};

void close_interrupted_transfers(const TransfersStore& store, std::int64_t now);
void prune_transfers(const TransfersStore& store, std::int64_t now);

enum class RecorderMode : std::uint8_t { off = 0, on = 1, disabled = 2 };

class TransfersRecorder {
 public:
  // Mode off/on: history switch of this launch. The writer is attached by
  // the transfer ledger.
  static TransfersRecorder start(TransfersStore store, RecorderMode mode, state::AppSettingsStore settings,
                                 state::DownloadStore downloads);
  // No store, no writer: everything sent is dropped this launch.
  static TransfersRecorder disabled();

  RecorderMode mode() const { return shared_->mode; }
  const std::optional<TransfersStore>& store() const { return shared_->store; }
  std::optional<std::string> session_owner() const;
  // Number of owner announcements made to the writer so far.
  std::uint64_t owner_announcements() const;

 private:
  friend void set_session_owner(const TransfersRecorder&, std::optional<std::string>, bool);
  struct Shared {
    RecorderMode mode = RecorderMode::disabled;
    std::optional<TransfersStore> store;
    std::optional<state::AppSettingsStore> settings;
    std::optional<state::DownloadStore> downloads;
    mutable std::mutex mu;
    std::optional<std::string> owner;
    std::uint64_t announcements = 0;
  };
  explicit TransfersRecorder(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<Shared> shared_;
};

// Replaces the history's owner; announces it when it changed or when forced.
void set_session_owner(const TransfersRecorder& recorder, std::optional<std::string> owner, bool force);

// The owner key of each transfer run, by engine id.
class EngineOwners {
 public:
  void remember(std::string engine_id, std::string owner);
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

}  // namespace pmf::transfers
