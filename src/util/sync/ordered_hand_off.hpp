#pragma once
// Items of one caller thread handled in the order they came: inline while
// nothing waits, on a task of their own for the heavy ones, and every item
// after a heavy one behind it on that task. The caller (a GUI's main loop)
// never spends long on a heavy item and never sees two items overtake.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace pmf::util::sync {

template <class T>
class OrderedHandOff : public std::enable_shared_from_this<OrderedHandOff<T>> {
 public:
  using Handle = std::function<void(T&)>;
  // `spawn` runs its function on another thread; `heavy` picks the items
  // that go there.
  OrderedHandOff(Handle handle, std::function<bool(const T&)> heavy, std::function<void(std::function<void()>)> spawn)
      : handle_(std::move(handle)), heavy_(std::move(heavy)), spawn_(std::move(spawn)) {}

  // From one thread only (the one whose time is spared). `handle` must not
  // throw.
  void take(T item) {
    bool start = false;
    {
      std::lock_guard lk(mu_);
      if (draining_ || heavy_(item)) {
        queue_.push_back(std::move(item));
        if (draining_) return;
        draining_ = start = true;
      }
    }
    if (!start) return handle_(item);
    try {
      spawn_([self = this->shared_from_this()] { self->drain(); });
    } catch (...) {
      // No task to be had: handled here, late rather than lost.
      drain();
    }
  }

 private:
  void drain() {
    for (;;) {
      T item;
      {
        std::lock_guard lk(mu_);
        if (queue_.empty()) {
          draining_ = false;
          return;
        }
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      handle_(item);
    }
  }

  Handle handle_;
  std::function<bool(const T&)> heavy_;
  std::function<void(std::function<void()>)> spawn_;
  std::mutex mu_;
  std::deque<T> queue_;
  bool draining_ = false;
};

}  // namespace pmf::util::sync
