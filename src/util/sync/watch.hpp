#pragma once
// Latest value plus change wait (the global pause switch, sharing switch).
// Setting advances the version and wakes every watcher.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

namespace pmf::util::sync {

template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  std::uint64_t version() const {
    std::lock_guard lock(mu_);
    return version_;
  }
  void set(T v) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(v);
      ++version_;
    }
    cv_.notify_all();
  }
  // Waits until the version differs from `seen`; answers the value and its
  // version, or none when stop was requested first.
  std::optional<std::pair<T, std::uint64_t>> wait_changed(std::uint64_t seen, std::stop_token stop = {}) const {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return version_ != seen; })) return std::nullopt;
    return std::pair<T, std::uint64_t>(value_, version_);
  }
  // Waits until pred(value) holds; false when stop was requested first.
  template <class Pred>
  bool wait_until(Pred pred, std::stop_token stop = {}) const {
    std::unique_lock lock(mu_);
    return cv_.wait(lock, stop, [&] { return pred(value_); });
  }
  // The same, giving up after `limit`: false then.
  template <class Pred, class Rep, class Period>
  bool wait_for(Pred pred, std::chrono::duration<Rep, Period> limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(value_); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  T value_;
  std::uint64_t version_ = 0;
};

}  // namespace pmf::util::sync
