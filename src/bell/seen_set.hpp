#pragma once
// A listener's private set of job ids, bounded by wholesale clearing: an
// insertion into a set already holding `cap` ids (or more) empties it first.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace pmf::bell {

class SeenSet {
 public:
  explicit SeenSet(std::size_t cap) : cap_(cap) {}

  // True when the id was not there. The size test comes first, also for an
  // id already present.
  bool insert(std::int64_t id) {
    std::lock_guard lock(mu_);
    if (ids_.size() >= cap_) ids_.clear();
    return ids_.insert(id).second;
  }
  // True when the id was there. Never clears.
  bool erase(std::int64_t id) {
    std::lock_guard lock(mu_);
    return ids_.erase(id) > 0;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return ids_.size();
  }

 private:
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::unordered_set<std::int64_t> ids_;
};

}  // namespace pmf::bell
