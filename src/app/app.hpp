#pragma once
// The running application as handlers, commands and tasks see it: the
// desktop shell it runs on, its managed state and the native listeners of
// page events. One per process (tests make one per case); it outlives every
// command and task that borrows it.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/managed_state.hpp"
#include "util/json.hpp"

namespace pmf::platform {
class Desktop;
}

namespace pmf::app {

class App {
 public:
  explicit App(platform::Desktop& desktop, std::vector<std::string> args = {})
      : desktop_(desktop), args_(std::move(args)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  platform::Desktop& desktop() const { return desktop_; }
  ManagedState& state() { return state_; }
  const ManagedState& state() const { return state_; }
  // The process's command-line arguments, program path first.
  const std::vector<std::string>& args() const { return args_; }

  // Native listeners of a page event: called with the payload text (compact
  // JSON) on the emitting thread, after the pages got the event.
  using NativeListener = std::function<void(const std::string& payload_json)>;
  void listen(std::string event, NativeListener fn);
  void notify_native_listeners(std::string_view event, const std::string& payload_json) const;

 private:
  platform::Desktop& desktop_;
  std::vector<std::string> args_;
  ManagedState state_;
  mutable std::mutex listeners_mu_;
  std::multimap<std::string, NativeListener, std::less<>> listeners_;
};

}  // namespace pmf::app
