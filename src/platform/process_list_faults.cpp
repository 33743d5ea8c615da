/*
 * Lets a caller of a process list meet failed snapshots and run a hook at each one. Settings and
 * counter share one mutex, and a snapshot copies them under it before doing any work.
 */
#include "platform/process_list.hpp"
#include "util/error.hpp"

namespace pmf::platform {

void FaultyProcessList::fail_snapshots(bool on) {
  std::lock_guard l(mu_);
  fail_ = on;
}

void FaultyProcessList::set_hook(std::function<void(int)> hook) {
  std::lock_guard l(mu_);
  hook_ = std::move(hook);
}

int FaultyProcessList::snapshots() const {
  std::lock_guard l(mu_);
  return count_;
}

std::vector<std::string> FaultyProcessList::executable_names() {
  std::function<void(int)> hook;
  bool fail = false;
  int n = 0;
  {
    // Released before the target and the hook run, so a hook may call fail_snapshots, set_hook or
    // snapshots without a deadlock.
    std::lock_guard l(mu_);
    n = ++count_;
    hook = hook_;
    fail = fail_;
  }
  if (fail) {
    if (hook) hook(n);
    throw util::Error("injected process snapshot failure");
  }
  auto names = target_->executable_names();
  if (hook) hook(n);
  return names;
}

}  // namespace pmf::platform
