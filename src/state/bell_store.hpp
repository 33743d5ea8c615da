#pragma once
// The bell's store: its pool and the account whose items are shown. The
// bell's own statements arrive with the notifications work.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pmf::state {

class Pool;
class AppSettingsStore;

// The stored owner text trimmed and read as a signed decimal; kept when > 0.
std::optional<std::int64_t> parse_bell_owner(std::string_view text);

class BellStore {
 public:
  // Opens its pool (NORMAL, 2), applies the schema and adds bell_items.owner;
  // a non-duplicate failure ends the open.
  static BellStore open(const std::string& db_path);
  explicit BellStore(std::shared_ptr<Pool> pool);

  Pool& pool() const { return *pool_; }
  std::optional<std::int64_t> owner() const;
  void set_owner(std::optional<std::int64_t> owner) const;
  // Reads bell_owner from the settings; any failure leaves no owner.
  void restore_owner(const AppSettingsStore& settings) const;
  // Deletes the items of every owner but `owner` (every item without one);
  // answers the number of rows deleted.
  std::int64_t delete_other_owners_items(std::optional<std::int64_t> owner) const;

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
