#pragma once
// A command as a table row names it, what its body gets when it runs, and
// one call of it as a transport hands it to the dispatcher. Rows are built
// by the binder (command/binder.hpp) from typed functions of the areas.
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
// the dispatcher turns into one with into_command_error). It may move the
// decoded values out of `args`.
using CommandBody = util::OrderedJson (*)(CommandContext& cx, Args& args);

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;  // in the body's parameter order
  bool synchronous = false;   // answered on the calling (main) thread
  // Null: not built yet; the call decodes its page arguments, then answers
  // CmdError{"internal", "<name> is not available yet"}.
  CommandBody body = nullptr;
};

// How one call settles: ok with the result, or rejected with the CmdError
// object or a bare rejection string.
struct CommandAnswer {
  bool ok = false;
  util::OrderedJson value;  // records keep their declared key order
};

struct CommandCall {
  std::string name;
  util::Json args = util::Json::object();  // the page's argument object (untrusted)
  bool bytes_payload = false;              // raw bytes instead of an object (no transport of ours sends it)
  std::string window_label = "main";
  bool local_origin = true;
  ChannelFactory make_channel;
  // Called exactly once, on the dispatching thread for synchronous commands
  // and rejections, otherwise on a runtime worker.
  std::function<void(CommandAnswer)> answer;
};

}  // namespace pmf::command
