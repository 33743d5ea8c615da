#pragma once
// The running application as the command kit and the command areas see it:
// the desktop shell it runs on, its managed state, its command-line
// arguments and the native listeners of page events. src/app/ implements it
// (app::App); nothing below src/app/ needs to know that class. One per
// process (tests make one per case); it outlives every command and task that
// borrows it: those run through spawn.
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "command/managed_state.hpp"

namespace pmf::platform {
class Desktop;
}

namespace pmf::command {

class Host {
 public:
  virtual ~Host() = default;

  virtual platform::Desktop& desktop() const = 0;
  virtual ManagedState& state() = 0;
  virtual const ManagedState& state() const = 0;
  // The process's command-line arguments, program path first.
  virtual const std::vector<std::string>& args() const = 0;

  // Native listeners of a page event: called with the payload text (compact
  // JSON) on the emitting thread, after the pages got the event.
  using NativeListener = std::function<void(const std::string& payload_json)>;
  virtual void listen(std::string event, NativeListener fn) = 0;
  virtual void notify_native_listeners(std::string_view event, const std::string& payload_json) const = 0;

  // Hands one native→page message to the page of every window; never waits
  // for a page, never fails.
  virtual void broadcast_page_message(std::string message) noexcept = 0;

  // Runs fn on the runtime as a task that borrows the host: the host's end
  // stops fn's token and waits for fn to return. Every detached piece of
  // work that uses the host runs so.
  virtual void spawn(std::function<void(std::stop_token)> fn) = 0;
};

}  // namespace pmf::command
