#include "state/notify_log_store.hpp"

#include "state/pool.hpp"
#include "state/store_open.hpp"

namespace pmf::state {

NotifyLogStore NotifyLogStore::open(const std::string& db_path) {
  return NotifyLogStore(state::open_store_pool(db_path, state::Synchronous::normal, 2));
}

}  // namespace pmf::state
