#pragma once
// A value behind its own mutex: every access holds the lock.
#include <mutex>
#include <optional>
#include <utility>

namespace pmf::util {

template <class T>
class Locked {
 public:
  class Guard {
   public:
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }

   private:
    friend class Locked;
    Guard(std::unique_lock<std::mutex> l, T* v) : lock_(std::move(l)), v_(v) {}
    std::unique_lock<std::mutex> lock_;
    T* v_;
  };

  Locked() = default;
  explicit Locked(T v) : v_(std::move(v)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  Guard lock() { return Guard(std::unique_lock(mu_), &v_); }
  // None when another holder has it now.
  std::optional<Guard> try_lock() {
    std::unique_lock l(mu_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Guard(std::move(l), &v_);
  }
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard l(mu_);
    return std::forward<F>(f)(v_);
  }

 private:
  std::mutex mu_;
  T v_{};
};

}  // namespace pmf::util
