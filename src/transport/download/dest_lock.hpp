/*
 * Ties the right to write into a folder to the lifetime of a DestLease. lock_destination answers
 * with either a lease or the holder in the way; the lease shares ownership of the registry and
 * removes its entry when released or destroyed.
 */
#pragma once
// At most one download run writes into a folder tree at a time. In memory
// only; a refused request may leave a callback for the release.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace pmf::transport::download {

inline constexpr const char* kDestLockLogTarget = "pmf_desktop_lib::transport::dest_lock";

class DestLockRegistry;

// Move-only, so one object answers for one registry entry. A default-made, released or moved-from
// lease holds nothing, and destroying it has no effect.
class DestLease {
 public:
  DestLease() = default;
  DestLease(std::shared_ptr<DestLockRegistry> reg, std::uint64_t id) : reg_(std::move(reg)), id_(id) {}
  DestLease(DestLease&& o) noexcept : reg_(std::move(o.reg_)), id_(o.id_) {}
  DestLease& operator=(DestLease&& o) noexcept;
  DestLease(const DestLease&) = delete;
  DestLease& operator=(const DestLease&) = delete;
  ~DestLease() { release(); }
  void release();
  // Keeps its number after release; held() tells whether the lease still counts.
  std::uint64_t id() const { return id_; }
  bool held() const { return reg_ != nullptr; }

 private:
  std::shared_ptr<DestLockRegistry> reg_;
  std::uint64_t id_ = 0;
};

// Names the run whose lease blocked the request, which can be the asking run itself.
struct DestRefused {
  std::string holder;
};

using OnRelease = std::function<void()>;

class DestLockRegistry {
 public:
  struct Entry {
    // The result of dest_lock_key, so entries compare as plain text.
    std::string key;
    std::string holder;
    // Keyed by the refused run, and called once when this entry is released.
    std::map<std::string, OnRelease> waiters;
  };
  std::size_t lease_count() const;

 private:
  friend class DestLease;
  friend std::variant<DestLease, DestRefused> lock_destination(OnRelease, const std::filesystem::path&,
                                                               const std::string&,
                                                               const std::shared_ptr<DestLockRegistry>&);
  void release(std::uint64_t id);
  // Guards both the leases and the id counter.
  mutable std::mutex mu_;
  std::map<std::uint64_t, Entry> leases_;
  // Raised before use, so the first lease gets 1.
  std::uint64_t next_lease_id_ = 0;
};

std::string dest_lock_key(const std::filesystem::path& folder);
std::variant<DestLease, DestRefused> lock_destination(OnRelease on_release, const std::filesystem::path& folder,
                                                      const std::string& holder,
                                                      const std::shared_ptr<DestLockRegistry>& reg);

}  // namespace pmf::transport::download
