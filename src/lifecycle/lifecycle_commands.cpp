#include "lifecycle/lifecycle_commands.hpp"

#include <exception>

#include "command/cmd_error.hpp"
#include "command/host.hpp"
#include "lifecycle/lifecycle_state.hpp"
#include "lifecycle/quit.hpp"
#include "lifecycle/tray.hpp"
#include "platform/desktop.hpp"

namespace pmf::lifecycle {

namespace {

// The page sends a JSON number; negative numbers are never an ask's number.
std::uint64_t seq_arg(const command::Args& args) {
  std::int64_t v = args.integer("seq");
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

template <class F>
auto autostart_call(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    throw command::CmdError("lifecycle.autostart", e.what());
  }
}

}  // namespace

OrderedJson cmd_transfers_census(command::CommandContext& cx, const command::Args&) {
  return quit_census_serialize(build_quit_census(quit_census(cx.app)));
}

OrderedJson cmd_lifecycle_quit_ack(command::CommandContext&, const command::Args& args) {
  lifecycle_quit_ack(*args.managed<LifecycleState>("state"), seq_arg(args));
  return nullptr;
}

OrderedJson cmd_lifecycle_quit_confirm(command::CommandContext& cx, const command::Args& args) {
  lifecycle_quit_confirm(cx.app, *args.managed<LifecycleState>("state"), seq_arg(args));
  return nullptr;
}

OrderedJson cmd_autostart_get(command::CommandContext& cx, const command::Args&) {
  return autostart_call([&] { return cx.app.desktop().autostart_is_enabled(); });
}

OrderedJson cmd_autostart_set(command::CommandContext& cx, const command::Args& args) {
  auto& desktop = cx.app.desktop();
  autostart_call([&] {
    if (args.boolean("enabled")) desktop.autostart_enable();
    else desktop.autostart_disable();
    return 0;
  });
  bool now = autostart_call([&] { return desktop.autostart_is_enabled(); });
  spawn_tray_refresh(cx.app);
  return now;
}

}  // namespace pmf::lifecycle
