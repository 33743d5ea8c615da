/*
 * Keeps one counted switch per key: acquire creates or joins the entry, a guard's end releases it,
 * and the last release erases it.
 */
#include "transport/pause_switches.hpp"

namespace pmf::transport {

PauseSwitchRegistry::Guard::~Guard() {
  // A moved-from guard has a null reg_ and releases nothing.
  if (reg_) reg_->release(key_);
}

PauseSwitchRegistry::Guard PauseSwitchRegistry::acquire(const std::shared_ptr<PauseSwitchRegistry>& reg,
                                                        TransferFamily kind, const std::string& key) {
  std::lock_guard lk(reg->mu_);
  auto& e = reg->entries_[key];
  // Joining a live entry keeps its kind and paused state.
  if (!e.sw) {
    e.sw = std::make_shared<util::sync::Watch<bool>>(false);
    e.kind = kind;
  }
  ++e.users;
  return Guard(reg, key, e.sw);
}

void PauseSwitchRegistry::release(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  std::uint32_t users = it->second.users;
  it->second.users = users > 0 ? users - 1 : 0;
  // The count before this release: 2 keeps the entry, 1 erases it.
  if (users <= 1) entries_.erase(it);
}

bool PauseSwitchRegistry::set_paused(const std::string& key, TransferFamily kind, bool paused) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.kind != kind) return false;
  it->second.sw->set(paused);
  return true;
}

std::optional<PauseSwitchRegistry::Entry> PauseSwitchRegistry::find(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // The copy shares the switch, which thus outlives the entry's erasure.
  return it->second;
}

}  // namespace pmf::transport
