#pragma once
// The pause switches of running transfers: one registry for both engines,
// an entry lives while a run of that transfer holds a guard.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "util/sync/watch.hpp"

namespace pmf::transport {

// Which engine runs a transfer.
enum class TransferFamily : std::uint8_t { upload = 0, download = 1 };

// Per-transfer pause switches, shared by both engines.
class PauseSwitchRegistry {
 public:
  struct Entry {
    std::shared_ptr<util::sync::Watch<bool>> sw;
    std::uint32_t users = 0;
    TransferFamily kind = TransferFamily::upload;
  };
  class Guard {
   public:
    Guard(std::shared_ptr<PauseSwitchRegistry> reg, std::string key, std::shared_ptr<util::sync::Watch<bool>> sw)
        : reg_(std::move(reg)), key_(std::move(key)), sw_(std::move(sw)) {}
    Guard(Guard&&) = default;
    Guard& operator=(Guard&&) = default;
    ~Guard();
    const std::shared_ptr<util::sync::Watch<bool>>& sw() const { return sw_; }

   private:
    std::shared_ptr<PauseSwitchRegistry> reg_;
    std::string key_;
    std::shared_ptr<util::sync::Watch<bool>> sw_;
  };

  static Guard acquire(const std::shared_ptr<PauseSwitchRegistry>& reg, TransferFamily kind, const std::string& key);
  // False when no entry of that kind holds the key.
  bool set_paused(const std::string& key, TransferFamily kind, bool paused);
  std::optional<Entry> find(const std::string& key) const;

 private:
  void release(const std::string& key);
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace pmf::transport
