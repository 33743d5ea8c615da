#pragma once
// Durable side of the live job monitor: live_jobs (sequence-guarded),
// the reconcile cursor, and the auto-download configuration and choices.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/auto_download_mode.hpp"
#include "state/live_job.hpp"

namespace pmf::state {

class Pool;
class Row;
class AppSettingsStore;

struct AutoDownloadConfig {
  bool enabled = false;
  std::optional<std::string> dest_folder;
  state::AutoDownloadMode mode = state::AutoDownloadMode::ticked;
  bool operator==(const AutoDownloadConfig&) const = default;
};

LiveJobEvent decode_live_job_row(const Row& r);

// The cursor lock and the generation it guards; the account-switch reset
// bumps the generation so an older reconcile pass cannot write back. A
// switch announces itself before it waits for the lock, so that a reconcile
// in the middle of a long list stops at the element it is applying instead
// of winning the lock again and again.
struct CursorLock {
  std::mutex mu;
  std::uint64_t generation = 0;
  std::atomic<std::uint32_t> switches_waiting{0};
};

class RealtimeStore {
 public:
  // Opens its pool (NORMAL, 4), applies the schema and adds the later
  // auto-download columns. Any migration failure ends the open.
  static RealtimeStore open(const std::string& db_path);
  explicit RealtimeStore(std::shared_ptr<Pool> pool)
      : pool_(std::move(pool)),
        cursor_(std::make_shared<CursorLock>()),
        choices_changes_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

  Pool& pool() const { return *pool_; }

  // True when a row was inserted or the event's sequence number was newer.
  bool upsert_live_job(const LiveJobEvent& event) const;
  // The same for the events in their order, in one transaction, up to the
  // first that fails or until an account switch waits: `changed` holds the
  // answer of each stored one, `failure` what the next one met. A failed
  // commit throws, with none of them stored.
  struct LandedJobs {
    std::vector<bool> changed;
    std::exception_ptr failure;
  };
  LandedJobs upsert_live_jobs(const std::vector<LiveJobEvent>& events) const;
  // Every stored job of the user, the latest update first (ties: the larger
  // job id first).
  std::vector<LiveJobEvent> select_live_jobs(std::int64_t user_id) const;
  // The same over every user's stored jobs.
  std::vector<LiveJobEvent> select_all_live_jobs() const;
  std::optional<LiveJobEvent> select_live_job(std::int64_t backend_job_id) const;
  std::uint64_t lock_realtime_cursor() const;
  // 0 while unset.
  std::int64_t select_realtime_cursor() const;
  // None until a reconcile set it (an account switch unsets it); 0 is a set
  // cursor: the farm's counter was 0 then.
  std::optional<std::int64_t> select_realtime_cursor_if_set() const;
  // False (nothing written) when an account switch happened since
  // `generation`, or one is waiting for the lock. Takes the cursor lock: never
  // call it from inside with_cursor_generation.
  bool advance_realtime_cursor(std::int64_t since_seq, std::uint64_t generation) const;
  // Runs `step` holding the cursor lock, only while the generation still
  // equals `generation` and no account switch waits; false when it did not
  // run. What `step` throws passes through (the lock is released).
  bool with_cursor_generation(std::uint64_t generation, const std::function<void()>& step) const;
  std::optional<AutoDownloadConfig> select_auto_download_config() const;
  AutoDownloadConfig auto_download_config_or_default() const;
  void set_auto_download_config(bool enabled, const std::optional<std::string>& dest_folder) const;
  bool select_autodl_opted_in(std::int64_t backend_job_id) const;
  bool select_autodl_opted_out(std::int64_t backend_job_id) const;
  std::optional<std::string> select_autodl_folder_name(std::int64_t backend_job_id) const;
  // none without a row.
  std::optional<std::int64_t> select_last_listed_at(std::int64_t backend_job_id) const;
  // The re-list slot: the forced stamp always writes; the claim writes (and
  // answers true) only when `threshold` seconds passed since the stored time.
  void stamp_last_listed_at(std::int64_t backend_job_id, std::int64_t now) const;
  bool claim_relist_slot(std::int64_t backend_job_id, std::int64_t now, std::int64_t threshold) const;
  void set_autodl_opted_in(std::int64_t backend_job_id, bool opted_in) const;
  void set_autodl_opted_out(std::int64_t backend_job_id, bool opted_out) const;
  // First writer wins: a name already pinned stays, and the stored name is
  // answered (one statement, so two first calls cannot pin two names).
  std::string pin_autodl_folder_name(std::int64_t backend_job_id, const std::string& folder_name) const;
  // The mode and the "chosen" mark in one transaction; the settings store's
  // mode-chosen flag is set only after the commit. An existing row keeps its
  // enabled and dest_folder.
  void set_auto_download_mode(bool enabled, const std::optional<std::string>& dest_folder, AutoDownloadMode mode,
                              const AppSettingsStore& settings) const;
  // Moves on after every write of the configuration or of a job's choices,
  // once it is stored: an answer read before the count moved may be stale.
  std::uint64_t autodl_choices_changes() const { return choices_changes_->load(); }

  // The realtime part of the account switch: under the cursor lock the
  // generation moves on and the cursor row goes; then other users' jobs go.
  void reset_cursor_for_account_switch() const;
  // An account switch is waiting for the cursor lock now.
  bool account_switch_waiting() const { return cursor_->switches_waiting.load() != 0; }
  void delete_other_users_live_jobs(std::int64_t user_id) const;

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<CursorLock> cursor_;
  std::shared_ptr<std::atomic<std::uint64_t>> choices_changes_;
};

// The realtime part of the account switch for the account `user_id`: other
// users' live jobs go; when the stored realtime_owner is another account the
// cursor is reset, and only then the new owner stored. Never fails (failures
// are logged).
void forget_other_users_live_jobs(const RealtimeStore& store, const AppSettingsStore& settings, std::int64_t user_id);

}  // namespace pmf::state
