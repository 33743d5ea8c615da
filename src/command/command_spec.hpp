#pragma once
// A command as a table row names it, what its body gets when it runs, and
// one call of it as a transport hands it to the dispatcher.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "command/command_args.hpp"
#include "util/json.hpp"

namespace pmf::command {

class Host;

// What a running body gets besides its arguments.
struct CommandContext {
  Host& app;
  std::string window_label;  // the window whose page called
};

// A body answers its result, or throws (a CmdError, or any failure, which
// the dispatcher turns into one with into_command_error).
using CommandBody = OrderedJson (*)(CommandContext& cx, const Args& args);

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  bool synchronous = false;    // answered on the calling (main) thread
  CommandBody body = nullptr;  // null: not built yet (see unavailable_commands)
};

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

}  // namespace pmf::command
