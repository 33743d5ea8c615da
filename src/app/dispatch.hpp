#pragma once
// Dispatch of the page's command calls: the application's own commands
// through the command table, the framework's plug-in commands through the
// page permission set, and the web view transport that carries both.
#include <cstdint>
#include <functional>
#include <string>

#include "app/command_args.hpp"
#include "util/json.hpp"

namespace pmf::platform {
struct PageMessage;
}

namespace pmf::app {

class App;

// How one call settles: ok with the result, or rejected with the CmdError
// object or a bare rejection string.
struct CommandAnswer {
  bool ok = false;
  OrderedJson value;  // records keep their declared key order
};

struct CommandCall {
  std::string name;
  Json args = Json::object();  // the page's argument object (untrusted)
  bool bytes_payload = false;  // raw bytes instead of an object (no transport of ours sends it)
  std::string window_label = "main";
  bool local_origin = true;
  ChannelFactory make_channel;
  // Called exactly once, on the dispatching thread for synchronous commands
  // and rejections, otherwise on a runtime worker.
  std::function<void(CommandAnswer)> answer;
};

// The application's dispatcher: false (and no answer) for an unregistered
// name; otherwise true, and the call is answered once. Synchronous commands
// answer before this returns; the others from a task on Runtime::shared().
bool invoke_handler(App& app, CommandCall call);

// What the framework does with one call: "plugin:" names go through the
// permission check to the framework's own commands, everything else to
// invoke_handler; an unregistered name is rejected with
// "Command {name} not found".
void handle_call(App& app, CommandCall call);

// The web view transport: one untrusted message posted by a page. Answers,
// channel messages go back to that window through the desktop.
void handle_page_message(App& app, const platform::PageMessage& message);

}  // namespace pmf::app
