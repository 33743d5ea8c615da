/*
 * Erases a job's cancel flag, with lookup, comparison and removal under one hold of the registry's
 * lock.
 */
#include "transport/running.hpp"

namespace pmf::transport {

void remove_cancel_entry(CancelRegistry& cancels, const std::string& job_id, const std::stop_source& flag) {
  auto map = cancels.lock();
  auto it = map->find(job_id);
  if (it != map->end() && it->second == flag) map->erase(it);
}

}  // namespace pmf::transport
