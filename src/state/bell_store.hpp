#pragma once
// The bell's store: its pool, the shared record of the signed-in account
// (the bell owner) and every statement on bell_items. Failures travel as
// pmf::util::Error with the statement's context text in front of the cause.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace pmf::state {

class Pool;
class AppSettingsStore;

// The stored owner text trimmed and read as a signed decimal; kept when > 0.
std::optional<std::int64_t> parse_bell_owner(std::string_view text);

// The kinds a bell item may have; only job_failed is written today.
inline constexpr std::array<std::string_view, 7> kBellKinds = {"job_failed", "job_completed", "marda_asked", "download",
                                                               "upload",     "plugin",        "app"};
// Rows kept after every insert, over all owners together.
inline constexpr std::int64_t kBellKeep = 200;

struct NewBellItem {
  std::optional<std::int64_t> job_id;
  std::string kind;
  std::string text_key;
  std::optional<std::string> scene;
  util::Json params;  // null: no params text
  std::int64_t at = 0;
  std::optional<std::string> dedup_key;
  std::int64_t owner = 0;
};

struct BellRow {
  std::int64_t id = 0;
  std::string kind;
  std::optional<std::int64_t> job_id;
  std::optional<std::string> scene;
  std::string text_key;
  std::optional<std::string> params_json;
  std::int64_t at = 0;
  bool read = false;
};

class BellStore {
 public:
  // Opens its pool (NORMAL, 2), applies the schema and adds bell_items.owner;
  // a non-duplicate failure ends the open.
  static BellStore open(const std::string& db_path);
  explicit BellStore(std::shared_ptr<Pool> pool);

  state::Pool& pool() const { return *pool_; }
  const std::shared_ptr<state::Pool>& pool_handle() const { return pool_; }
  // The shared record: a copy taken under its lock, never across a wait.
  std::optional<std::int64_t> owner() const;
  void set_owner(std::optional<std::int64_t> owner) const;
  // Reads bell_owner from the settings; any failure leaves no owner.
  void restore_owner(const AppSettingsStore& settings) const;

  // --- statements ---
  bool bell_dedup_exists(std::string_view key) const;
  // The new row's id, or none when a row with the same dedup key exists.
  // The insert and the prune to the newest `keep` rows are one transaction.
  std::optional<std::int64_t> insert_bell_item(const NewBellItem& item, std::int64_t keep = kBellKeep) const;
  void retire_bell_dedup_key(std::string_view key) const;
  // Sets scene (when given) and params_json of one row; a gone row is no failure.
  void enrich_bell_item(std::int64_t id, const std::optional<std::string>& scene, const std::string& params) const;
  // The owner's newest rows, latest `at` first, ties by the higher id.
  std::vector<BellRow> select_bell_items(std::int64_t owner, std::int64_t limit) const;
  // The owner's unread rows, as the bell counts them.
  std::int64_t count_unread_bell_items(std::int64_t owner) const;
  // Rows that went from unread to read.
  std::int64_t mark_all_bell_items_read(std::int64_t owner) const;
  std::int64_t mark_bell_items_read(std::int64_t owner, const std::vector<std::int64_t>& ids) const;
  // Every row of another owner (all rows without an owner): the rows deleted.
  std::int64_t forget_other_owners(std::optional<std::int64_t> owner) const;

 private:
  struct Owner {
    std::mutex mu;
    std::optional<std::int64_t> id;
  };
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Owner> owner_;
};

// The stored copy of the bell owner (bell_owner: the id in decimal, or the
// empty text); a failed write is logged.
void store_bell_owner(const AppSettingsStore& settings, std::optional<std::int64_t> id);
// After a sign-out: no owner in memory, and on the version-2 page tree a
// stored owner is cleared too. Never fails (failures are logged).
void read_bell_owner(const BellStore& bell, const AppSettingsStore& settings);
// The bell's part of the account switch: the account (when its id is 1 or
// more) becomes the owner; on the version-2 page tree the other owners'
// items go and the owner is stored. Never fails (failures are logged).
void forget_other_bell_owners(const BellStore& bell, const AppSettingsStore& settings,
                              std::optional<std::int64_t> account_id);

}  // namespace pmf::state
