#include "transfers/recorder.hpp"

#include <array>

#include "state/pool.hpp"
#include "state/store_open.hpp"

namespace pmf::transfers {

namespace {

constexpr std::array<std::string_view, 5> kAlters = {
    "ALTER TABLE transfers ADD COLUMN engine_id TEXT",
    "ALTER TABLE transfers ADD COLUMN backend_job_id INTEGER",
    "ALTER TABLE transfers ADD COLUMN reason_code TEXT",
    "ALTER TABLE transfers ADD COLUMN updated_at INTEGER",
    "ALTER TABLE transfers ADD COLUMN owner_id TEXT",
};

constexpr std::int64_t kKeepFinishedSecs = 604800;
constexpr std::int64_t kKeepNewestRows = 200;

}  // namespace

TransfersStore TransfersStore::open(const std::string& db_path, bool history_on, std::int64_t now) {
  auto pool = state::open_store_pool(db_path, state::Synchronous::normal, 2);
  state::run_guarded_alters(*pool, kAlters, state::fatal_alter("transfers migration failed"));
  TransfersStore store(std::move(pool), history_on);
  if (history_on) {
    close_interrupted_transfers(store, now);
    prune_transfers(store, now);
  }
  return store;
}

void close_interrupted_transfers(const TransfersStore& store, std::int64_t now) {
  with_context("close interrupted transfers", [&] {
    store.pool().with([&](state::Connection& c) {
      c.execute(
          "UPDATE transfers SET state = ?, paused = 0, finished_at = ?, updated_at = ?\n"
          "             WHERE finished_at IS NULL",
          "interrupted", now, now);
    });
  });
}

void prune_transfers(const TransfersStore& store, std::int64_t now) {
  with_context("prune transfers", [&] {
    store.pool().with([&](state::Connection& c) {
      c.execute(
          "DELETE FROM transfers WHERE finished_at IS NOT NULL AND (finished_at < ? OR id NOT IN\n"
          "               (SELECT id FROM transfers ORDER BY COALESCE(updated_at, started_at) DESC, id DESC LIMIT ?))",
          now - kKeepFinishedSecs, kKeepNewestRows);
    });
  });
}

TransfersRecorder TransfersRecorder::start(TransfersStore store, RecorderMode mode, state::AppSettingsStore settings,
                                           state::DownloadStore downloads) {
  auto s = std::make_shared<Shared>();
  s->mode = mode;
  s->store = std::move(store);
  s->settings = std::move(settings);
  s->downloads = std::move(downloads);
  return TransfersRecorder(std::move(s));
}

TransfersRecorder TransfersRecorder::disabled() { return TransfersRecorder(std::make_shared<Shared>()); }

std::optional<std::string> TransfersRecorder::session_owner() const {
  std::lock_guard lock(shared_->mu);
  return shared_->owner;
}

std::uint64_t TransfersRecorder::owner_announcements() const {
  std::lock_guard lock(shared_->mu);
  return shared_->announcements;
}

void set_session_owner(const TransfersRecorder& recorder, std::optional<std::string> owner, bool force) {
  auto& s = *recorder.shared_;
  std::lock_guard lock(s.mu);
  bool changed = s.owner != owner;
  s.owner = std::move(owner);
  // The writer (transfer ledger) stamps rows with the owner it is told.
  if (changed || force) ++s.announcements;
}

void EngineOwners::remember(std::string engine_id, std::string owner) {
  std::lock_guard lock(mu_);
  map_[std::move(engine_id)] = std::move(owner);
}

std::optional<std::string> EngineOwners::owner(const std::string& engine_id) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(engine_id);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

}  // namespace pmf::transfers
