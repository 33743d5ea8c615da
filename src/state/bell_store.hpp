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
  // Reads bell_owner from app_settings; any failure leaves no owner.
  void restore_owner() const;

 private:
  struct Owner {
    std::mutex mu;
    std::optional<std::int64_t> id;
  };
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Owner> owner_;
};

}  // namespace pmf::state
