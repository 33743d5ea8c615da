#pragma once
// The notification log's store: notifications counted per local day and
// key ("failed:<account>", "completed:<account>") in notify_log. One
// statement each; failures travel as pmf::util::Error with the context text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pmf::state {

class Pool;

class NotifyLogStore {
 public:
  // Opens its pool (NORMAL, 2) and applies the schema; no migrations.
  static NotifyLogStore open(const std::string& db_path);
  explicit NotifyLogStore(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  Pool& pool() const { return *pool_; }

  // The stored count, none when the row does not exist.
  std::optional<std::int64_t> count_notify_log(std::string_view day, std::string_view key) const;
  // Creates the row with 1 or adds one.
  void bump_notify_log(std::string_view day, std::string_view key) const;
  // Deletes the days before date('now', modifier) (UTC); the rows deleted.
  std::int64_t prune_notify_log(std::string_view modifier) const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace pmf::state
