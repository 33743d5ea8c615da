/*
 * Keeps one shared entry per project prefix, so runs of the same project in this process use the
 * same token cell and project lock. Joining creates or finds the entry under the registry's lock
 * and counts the holder in; the holder's destructor counts it out, and the last one to leave
 * removes the entry. The heartbeat runs apart from that count: it shares just the cell and goes on
 * until its stop source is triggered.
 */
#include "transport/upload/shared_lease.hpp"

#include "api/client.hpp"
#include "api/cmd.hpp"
#include "api/upload_calls.hpp"
#include "log/log.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace pmf::transport::upload {
namespace {

// Nesting goes by whole path segments: "a/b" nests with "a/b/c" but not with "a/bc", where the
// character after the shared part is 'c'. Equal prefixes nest too.
bool prefixes_nest(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const std::string& shorter = a.size() < b.size() ? a : b;
  const std::string& longer = a.size() < b.size() ? b : a;
  return longer.compare(0, shorter.size(), shorter) == 0 && longer[shorter.size()] == '/';
}

}  // namespace

SharedLeaseHolder::SharedLeaseHolder(SharedLeaseRegistry& registry, std::string project_prefix, std::string sub_prefix)
    : registry_(registry), project_prefix_(std::move(project_prefix)), sub_prefix_(std::move(sub_prefix)) {
  auto map = registry_.lock();
  auto& entry = (*map)[project_prefix_];
  if (!entry) entry = std::make_shared<SharedLeaseEntry>();
  // Compared before this run's own prefix is added, which would otherwise match itself. Only the
  // later run is marked nested; holders already in keep their flag.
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
      // One entry goes per holder, since another run may have registered the same prefix.
      if (*p == sub_prefix_) {
        prefixes.erase(p);
        break;
      }
    }
  }
  std::uint64_t before = it->second->holders;
  it->second->holders = before == 0 ? 0 : before - 1;
  // Whoever still has the cell or the lock keeps it alive through its shared pointer, but the next
  // join starts with a new, empty cell.
  if (before <= 1) map->erase(it);
}

// True just for the moment of the call: another run can join once the registry is unlocked.
bool SharedLeaseHolder::is_sole_lease_holder() const {
  auto map = registry_.lock();
  auto it = map->find(project_prefix_);
  return it != map->end() && it->second->holders == 1;
}

std::unique_ptr<SharedLeaseHolder> join_shared_lease(SharedLeaseRegistry& registry, std::string project_prefix,
                                                     std::string sub_prefix) {
  return std::make_unique<SharedLeaseHolder>(registry, std::move(project_prefix), std::move(sub_prefix));
}

namespace {

// The farm said no to this lease (as opposed to a network hiccup or a busy
// server): beats will not bring it back.
bool lease_refused(int status) { return status == 403 || status == 404 || status == 409 || status == 410; }

}  // namespace

std::stop_source spawn_lease_heartbeat(const api::ApiClient& client, const std::string& project_prefix,
                                       std::shared_ptr<LeaseCell> cell, std::shared_ptr<const platform::Clock> clock,
                                       std::chrono::milliseconds period) {
  std::stop_source stop;
  util::Runtime::shared().spawn([client, prefix = api::ensure_trailing_slash(project_prefix), cell = std::move(cell),
                                 period, clock = std::move(clock), token = stop.get_token()] {
    bool warned = false;
    while (clock->sleep_for(period, token)) {
      // Read afresh at each beat, so a token set or replaced mid-run is used from the next beat
      // on.
      auto lease = cell->get();
      if (!lease) continue;
      try {
        util::http::Response r = api::api_post_json(
            client, "/uploads/lease/heartbeat", util::Json{{"projectPrefix", prefix}, {"leaseToken", *lease}}, true);
        if (lease_refused(r.status) && !warned) {
          warned = true;
          log::warn("pmf_desktop_lib::transport::cmd",
                    "lease heartbeat refused by the farm — the run's completion may be rejected",
                    {log::text("space_prefix", prefix), log::num("status", r.status)});
        }
      } catch (const std::exception& e) {
        log::debug("pmf_desktop_lib::transport::shared_lease", "lease heartbeat failed",
                   {log::display("prefix", prefix), log::display("error", util::error_chain_text(e))});
      }
    }
  });
  return stop;
}

}  // namespace pmf::transport::upload
