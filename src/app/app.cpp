#include "app/app.hpp"

#include "platform/desktop.hpp"

namespace pmf::app {

void App::listen(std::string event, NativeListener fn) {
  std::lock_guard lock(listeners_mu_);
  listeners_.emplace(std::move(event), std::move(fn));
}

void App::notify_native_listeners(std::string_view event, const std::string& payload_json) const {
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

}  // namespace pmf::app
