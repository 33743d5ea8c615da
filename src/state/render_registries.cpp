#include "state/render_registries.hpp"

namespace pmf::state {

RenderRegistries::RenderRegistries() = default;

void RenderRegistries::use_clock(std::shared_ptr<const platform::Clock> clock) {
  clock_ = std::move(clock);
  std::lock_guard lock(keys_mu_);
  keys_.started = clock_->now();
}

std::shared_ptr<std::mutex> RenderRegistries::send_lock(const std::string& key) {
  std::lock_guard lock(locks_mu_);
  // A lock only the table holds has nobody in it nor waiting for it, and
  // nobody gets it again but through here.
  std::erase_if(send_locks_, [&](const auto& entry) { return entry.second.use_count() == 1 && entry.first != key; });
  auto& slot = send_locks_[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::size_t RenderRegistries::send_locks_kept() {
  std::lock_guard lock(locks_mu_);
  return send_locks_.size();
}

}  // namespace pmf::state
