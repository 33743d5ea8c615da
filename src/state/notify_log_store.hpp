#pragma once
// The notification log's store (per-day counts of notify_log). Its
// statements arrive with the notifications work.
#include <memory>
#include <string>

namespace pmf::state {

class Pool;

class NotifyLogStore {
 public:
  // Opens its pool (NORMAL, 2) and applies the schema; no migrations.
  static NotifyLogStore open(const std::string& db_path);
  explicit NotifyLogStore(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  Pool& pool() const { return *pool_; }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace pmf::state
