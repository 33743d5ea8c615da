#pragma once
// One lease-token cell and one project lock per project prefix, shared by
// every upload run of that project in the process.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "transport/upload/upload_api.hpp"
#include "util/locked.hpp"

namespace pmf::transport::upload {

struct LeaseCell {
  std::optional<std::string> get() const {
    std::lock_guard l(mu);
    return token;
  }
  void set(std::string t) {
    std::lock_guard l(mu);
    token = std::move(t);
  }
  // A token kept from an earlier launch must not replace a fresher one.
  void set_if_empty(std::string t) {
    std::lock_guard l(mu);
    if (!token) token = std::move(t);
  }
  mutable std::mutex mu;
  std::optional<std::string> token;
};

struct SharedLeaseEntry {
  std::vector<std::string> run_prefixes;
  std::uint64_t holders = 0;
  std::shared_ptr<LeaseCell> cell = std::make_shared<LeaseCell>();
  std::shared_ptr<std::mutex> project_lock = std::make_shared<std::mutex>();
};

using SharedLeaseRegistry = util::Locked<std::map<std::string, std::shared_ptr<SharedLeaseEntry>>>;

// Held by a starter for a run's whole life; leaving happens in the destructor.
// The registry must outlive the holder (the context's registry does).
class SharedLeaseHolder {
 public:
  SharedLeaseHolder(SharedLeaseRegistry& registry, std::string project_prefix, std::string sub_prefix);
  ~SharedLeaseHolder();
  SharedLeaseHolder(const SharedLeaseHolder&) = delete;
  SharedLeaseHolder& operator=(const SharedLeaseHolder&) = delete;

  const std::string& project_prefix() const { return project_prefix_; }
  bool nested() const { return nested_; }
  const std::shared_ptr<LeaseCell>& cell() const { return cell_; }
  const std::shared_ptr<std::mutex>& project_lock() const { return lock_; }
  bool is_sole_lease_holder() const;

 private:
  SharedLeaseRegistry& registry_;
  std::string project_prefix_, sub_prefix_;
  std::shared_ptr<LeaseCell> cell_;
  std::shared_ptr<std::mutex> lock_;
  bool nested_ = false;
};

std::unique_ptr<SharedLeaseHolder> join_shared_lease(SharedLeaseRegistry& registry, std::string project_prefix,
                                                     std::string sub_prefix);

inline constexpr std::chrono::seconds kHeartbeatPeriod{60};

// The project lease's heartbeat: a beat every `period` (the first one
// period after the start) while the cell holds a token. A lease the farm
// refuses is logged once at warning level; other failures change nothing.
// A task of the runtime; stopping the returned source ends it at once. The
// period is slept on `clock`.
std::stop_source spawn_lease_heartbeat(const api::ApiClient& client, const std::string& project_prefix,
                                       std::shared_ptr<LeaseCell> cell, std::shared_ptr<const platform::Clock> clock,
                                       std::chrono::milliseconds period = kHeartbeatPeriod);

// The heartbeat for as long as this object lives.
class LeaseHeartbeat {
 public:
  LeaseHeartbeat(std::shared_ptr<UploadApi> api, std::string project_prefix, std::shared_ptr<LeaseCell> cell,
                 std::shared_ptr<const platform::Clock> clock, std::chrono::milliseconds period = kHeartbeatPeriod)
      : stop_(spawn_lease_heartbeat(*api, project_prefix, std::move(cell), std::move(clock), period)) {}
  ~LeaseHeartbeat() { stop_.request_stop(); }
  LeaseHeartbeat(const LeaseHeartbeat&) = delete;
  LeaseHeartbeat& operator=(const LeaseHeartbeat&) = delete;

 private:
  std::stop_source stop_;
};

}  // namespace pmf::transport::upload
