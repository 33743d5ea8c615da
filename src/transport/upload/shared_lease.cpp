#include "transport/upload/shared_lease.hpp"

#include "log/log.hpp"
#include "api/cmd.hpp"
#include "api/upload_calls.hpp"
#include "util/sync/sleep.hpp"

namespace pmf::transport {
namespace {

bool prefixes_nest(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const std::string& shorter = a.size() < b.size() ? a : b;
  const std::string& longer = a.size() < b.size() ? b : a;
  return longer.compare(0, shorter.size(), shorter) == 0 && longer[shorter.size()] == '/';
}

}  // namespace

SharedLeaseHolder::SharedLeaseHolder(SharedLeaseRegistry& registry, std::string project_prefix,
                                     std::string sub_prefix)
    : registry_(registry), project_prefix_(std::move(project_prefix)), sub_prefix_(std::move(sub_prefix)) {
  auto map = registry_.lock();
  auto& entry = (*map)[project_prefix_];
  if (!entry) entry = std::make_shared<SharedLeaseEntry>();
  if (!sub_prefix_.empty()) {
    for (const auto& p : entry->run_prefixes)
      if (prefixes_nest(p, sub_prefix_)) nested_ = true;
    entry->run_prefixes.push_back(sub_prefix_);
  }
  entry->holders += 1;
  cell_ = entry->cell;
  lock_ = entry->project_lock;
}

SharedLeaseHolder::~SharedLeaseHolder() {
  auto map = registry_.lock();
  auto it = map->find(project_prefix_);
  if (it == map->end()) return;
  auto& prefixes = it->second->run_prefixes;
  if (!sub_prefix_.empty()) {
    for (auto p = prefixes.begin(); p != prefixes.end(); ++p) {
      if (*p == sub_prefix_) {
        prefixes.erase(p);
        break;
      }
    }
  }
  std::uint64_t before = it->second->holders;
  it->second->holders = before == 0 ? 0 : before - 1;
  if (before <= 1) map->erase(it);
}

bool SharedLeaseHolder::is_sole_lease_holder() const {
  auto map = registry_.lock();
  auto it = map->find(project_prefix_);
  return it != map->end() && it->second->holders == 1;
}

std::unique_ptr<SharedLeaseHolder> join_shared_lease(SharedLeaseRegistry& registry, std::string project_prefix,
                                                     std::string sub_prefix) {
  return std::make_unique<SharedLeaseHolder>(registry, std::move(project_prefix), std::move(sub_prefix));
}

namespace upload {

LeaseHeartbeat::LeaseHeartbeat(std::shared_ptr<UploadApi> client, std::string project_prefix,
                               std::shared_ptr<LeaseCell> cell, std::chrono::milliseconds period)
    : thread_([client = std::move(client), prefix = api::ensure_trailing_slash(project_prefix),
               cell = std::move(cell), period](std::stop_token stop) {
        while (sync::interruptible_sleep(period, stop)) {
          auto token = cell->get();
          if (!token) continue;
          try {
            api::lease_heartbeat(*client, prefix, *token);
          } catch (const std::exception& e) {
            log::debug("pmf_desktop_lib::transport::shared_lease", "lease heartbeat failed",
                       {log::display("prefix", prefix)});
          }
        }
      }) {}

LeaseHeartbeat::~LeaseHeartbeat() = default;

}  // namespace upload
}  // namespace pmf::transport
