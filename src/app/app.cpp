/*
 * Keeps the application's event listeners, its background tasks and the commands that arrive
 * before setup ends. Listeners and early calls each have their own mutex, so neither waits for the
 * other.
 */
#include "app/app.hpp"

#include <utility>

#include "platform/desktop.hpp"

namespace pmf::app {

App::~App() { link_->close(); }

void App::listen(std::string event, NativeListener fn) {
  std::lock_guard lock(listeners_mu_);
  listeners_.emplace(std::move(event), std::move(fn));
}

void App::notify_native_listeners(std::string_view event, const std::string& payload_json) const {
  // Copied under the lock and called after it is released, so a listener may itself call listen
  // without deadlock.
  std::vector<NativeListener> fns;
  {
    std::lock_guard lock(listeners_mu_);
    auto [first, last] = listeners_.equal_range(event);
    for (auto it = first; it != last; ++it) fns.push_back(it->second);
  }
  for (auto& fn : fns) fn(payload_json);
}

bool App::end_tasks(std::chrono::milliseconds limit) {
  tasks_.request_stop();
  return tasks_.wait_for(limit);
}

void App::broadcast_page_message(std::string message) noexcept { desktop_.broadcast_page_message(std::move(message)); }

bool App::started() const {
  std::lock_guard lock(start_mu_);
  return started_;
}

bool App::hold_call(command::CommandCall& call) {
  std::lock_guard lock(start_mu_);
  if (started_) return false;
  held_.push_back(std::move(call));
  return true;
}

std::vector<command::CommandCall> App::start() {
  std::lock_guard lock(start_mu_);
  // The flag and the hand-over share one lock: a call is either in the returned list or finds
  // started_ true, so none is left behind.
  started_ = true;
  return std::exchange(held_, {});
}

}  // namespace pmf::app
