/*
 * Answers the page's questions about running transfers and about start at log-on. The census
 * reuses the counting of the quit protocol, so the page and the quit question agree on what counts
 * as work. Desktop failures in the autostart commands are turned into one CmdError code that
 * carries the original words.
 */
#include "lifecycle/lifecycle_commands.hpp"

#include <exception>

#include "command/cmd_error.hpp"
#include "command/host.hpp"
#include "context/app_context.hpp"
#include "lifecycle/quit.hpp"
#include "lifecycle/tray.hpp"
#include "platform/desktop.hpp"

namespace pmf::lifecycle {

namespace {

template <class F>
auto autostart_call(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    throw command::CmdError(command::Code::lifecycle_autostart, e.what());
  }
}

}  // namespace

util::OrderedJson transfers_census(command::Host& app, context::AppContext& ctx) {
  return quit_census_serialize(build_quit_census(quit_census(app, ctx.running_uploads, ctx.download_cancels)));
}

bool autostart_get(command::Host& app) {
  return autostart_call([&] { return app.desktop().autostart_is_enabled(); });
}

bool autostart_set(command::Host& app, bool enabled) {
  auto& desktop = app.desktop();
  autostart_call([&] {
    if (enabled)
      desktop.autostart_enable();
    else
      desktop.autostart_disable();
    return 0;
  });
  // Asked again rather than echoing `enabled`, so the page shows the state the desktop reports
  // after the change.
  bool now = autostart_call([&] { return desktop.autostart_is_enabled(); });
  spawn_tray_refresh(app);
  return now;
}

}  // namespace pmf::lifecycle
