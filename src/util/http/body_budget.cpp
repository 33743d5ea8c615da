/*
 * Keeps a total and per-peer counts in step under one mutex; charging refuses nothing, so the
 * caller has to ask over().
 */
#include "util/http/body_budget.hpp"

namespace pmf::util::http {

void BodyBudget::charge(const std::string& peer, std::size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lk(mu_);
  all_ += bytes;
  peers_[peer] += bytes;
}

void BodyBudget::give_back(const std::string& peer, std::size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lk(mu_);
  all_ -= bytes;
  auto it = peers_.find(peer);
  // Erased at zero, so the map does not grow with each address ever seen.
  if (it != peers_.end() && (it->second -= bytes) == 0) peers_.erase(it);
}

BodyBudget::Over BodyBudget::over(const std::string& peer) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(peer);
  if (it != peers_.end() && it->second > bound_.per_peer) return Over::peer;
  return all_ > bound_.all ? Over::all : Over::none;
}

}  // namespace pmf::util::http
