#pragma once
// The running application: the desktop shell it runs on, its managed state
// and the native listeners of page events, as the command kit's Host.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "command/call_pieces.hpp"
#include "command/command_spec.hpp"
#include "command/host.hpp"
#include "command/host_link.hpp"
#include "command/managed_state.hpp"
#include "platform/clock.hpp"
#include "util/task_group.hpp"

namespace pmf::platform {
class Desktop;
}

namespace pmf::app {

class App final : public command::Host {
 public:
  // `clock`: the one the context is built with.
  App(platform::Desktop& desktop, std::shared_ptr<const platform::Clock> clock, std::vector<std::string> args = {})
      : desktop_(desktop), clock_(std::move(clock)), args_(std::move(args)) {}
  // Closes the link first: a send from a thread that outlives the
  // application ends before its state goes, and none comes after.
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  platform::Desktop& desktop() const override { return desktop_; }
  command::ManagedState& state() override { return state_; }
  const command::ManagedState& state() const override { return state_; }
  const std::vector<std::string>& args() const override { return args_; }
  const std::shared_ptr<const platform::Clock>& clock() const { return clock_; }

  void listen(std::string event, NativeListener fn) override;
  void notify_native_listeners(std::string_view event, const std::string& payload_json) const override;
  void broadcast_page_message(std::string message) noexcept override;
  void spawn(std::function<void(std::stop_token)> fn) override { tasks_.spawn(std::move(fn)); }
  // What a thread that is not one of the application's tasks holds of it.
  const std::shared_ptr<command::HostLink>& link() const { return link_; }

  // Stops the tasks that borrow the application and waits up to `limit`
  // for them to end: false when one still runs (its end then waits on).
  bool end_tasks(std::chrono::milliseconds limit);

  // Until the setup has built the context, the application's commands wait:
  // hold_call keeps one (false once started: run it now); start hands back
  // the calls held, in the order they came, and lets every later one run.
  bool started() const;
  bool hold_call(command::CommandCall& call);
  std::vector<command::CommandCall> start();

  // The calls of the desktop's pages that come in pieces.
  command::ipc::CallPieces& call_pieces() { return call_pieces_; }

 private:
  platform::Desktop& desktop_;
  std::shared_ptr<const platform::Clock> clock_;
  std::vector<std::string> args_;
  command::ManagedState state_;
  mutable std::mutex listeners_mu_;
  std::multimap<std::string, NativeListener, std::less<>> listeners_;
  mutable std::mutex start_mu_;
  bool started_ = false;
  std::vector<command::CommandCall> held_;
  command::ipc::CallPieces call_pieces_;
  std::shared_ptr<command::HostLink> link_ = std::make_shared<command::HostLink>(*this);
  // Last, so that it goes first: the application's state stays whole until
  // every task that borrows it has ended.
  util::TaskGroup tasks_;
};

}  // namespace pmf::app
