#include "bridge/idempotency.hpp"

namespace pmf::bridge {

std::size_t IdempotencyTable::size() const {
  std::lock_guard l(mu_);
  return cells_.size();
}

std::size_t IdempotencyTable::holders(const std::string& key) const {
  std::lock_guard l(mu_);
  auto it = cells_.find(key);
  return it == cells_.end() ? 0 : it->second->users;
}

PluginSubmitOutcome run_idempotent(IdempotencyTable& table, const std::string& key,
                                   const std::function<PluginSubmitOutcome()>& work) {
  std::shared_ptr<OutcomeCell> cell;
  {
    std::lock_guard l(table.mu_);
    auto& slot = table.cells_[key];
    if (!slot) slot = std::make_shared<OutcomeCell>();
    ++slot->users;
    cell = slot;
  }
  // Leaves the cell; the entry goes when asked, or when this was the last
  // holder of a cell that never got an outcome.
  auto leave = [&](bool forget) {
    std::lock_guard l(table.mu_);
    if (forget || cell->users == 1) {
      auto it = table.cells_.find(key);
      if (it != table.cells_.end() && it->second == cell) table.cells_.erase(it);
    }
    --cell->users;
  };

  std::unique_lock cl(cell->mu);
  cell->cv.wait(cl, [&] { return cell->value.has_value() || !cell->running; });
  if (cell->value) {
    PluginSubmitOutcome copy = *cell->value;
    cl.unlock();
    leave(false);
    return copy;
  }
  cell->running = true;
  cl.unlock();

  PluginSubmitOutcome out;
  try {
    out = work();
  } catch (...) {
    cl.lock();
    cell->running = false;
    cl.unlock();
    cell->cv.notify_one();
    leave(false);
    throw;
  }
  // The entry goes before the outcome is published: a post arriving from
  // now on starts afresh, those already holding the cell get this outcome.
  leave(true);
  cl.lock();
  cell->value = out;
  cell->running = false;
  cl.unlock();
  cell->cv.notify_all();
  return out;
}

}  // namespace pmf::bridge
