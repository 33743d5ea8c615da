#pragma once
// Joins posts of one submission that overlap in time into one run: the first
// call under a key runs the work, calls arriving while it runs wait and get
// a copy of its outcome. Also used by the submission pipeline's own entry.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/submitter.hpp"

namespace pmf::bridge {

// A cell set once: one runner at a time; waiters share the outcome.
struct OutcomeCell {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<PluginSubmitOutcome> value;
  bool running = false;
  std::size_t users = 0;  // calls holding the cell; guarded by the table's lock
};

class IdempotencyTable {
 public:
  // Entries alive now, and the calls holding one key's entry (for tests).
  std::size_t size() const;
  std::size_t holders(const std::string& key) const;

 private:
  friend PluginSubmitOutcome run_idempotent(IdempotencyTable&, const std::string&,
                                            const std::function<PluginSubmitOutcome()>&);
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<OutcomeCell>> cells_;
};

// Runs `work` unless a call under `key` is running; then waits for that
// call's outcome and answers a copy. The table's lock is held only to find
// or remove the entry, never across the work. The entry goes once an
// outcome is stored, so later posts run afresh. When the running work
// throws, the failure reaches its own caller and the next waiter runs its
// work instead.
PluginSubmitOutcome run_idempotent(IdempotencyTable& table, const std::string& key,
                                   const std::function<PluginSubmitOutcome()>& work);

}  // namespace pmf::bridge
