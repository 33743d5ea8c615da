/*
 * Answers the page's question about which UI version is stored and applies a text zoom to the main
 * window. ui_zoom_set checks the cached flag, then the scale, then the window, and touches the
 * desktop only when all three pass.
 */
#include "settings/ui_flag.hpp"

#include <charconv>
#include <cmath>
#include <exception>

#include "command/cmd_error.hpp"
#include "command/host.hpp"
#include "context/app_context.hpp"
#include "lifecycle/window.hpp"
#include "log/log.hpp"
#include "platform/desktop.hpp"
#include "state/app_settings.hpp"
#include "util/error.hpp"

namespace pmf::settings {

std::string zoom_scale_text(double scale) {
  char buf[64];
  // The shortest form of a double fits easily in 64 characters, so the error code is not checked;
  // 1.5 gives "1.5" and 1.0 gives "1".
  auto r = std::to_chars(buf, buf + sizeof buf, scale);
  return std::string(buf, r.ptr);
}

bool zoom_scale_allowed(double scale) {
  for (double s : {1.0, 1.5, 2.0})
    if (std::fabs(scale - s) < 1e-9) return true;
  return false;
}

util::OrderedJson ui_flag_get(context::AppContext& ctx) {
  auto flag = state::read_ui_v2_flag(ctx.settings_store);
  util::OrderedJson j = util::OrderedJson::object();
  j["ui_v2"] = flag.value_or(false);
  // Lets the page tell a stored "off" from a flag that is absent or unreadable, since ui_v2 is
  // false in both cases.
  j["known"] = flag.has_value();
  return j;
}

void ui_zoom_set(command::Host& app, context::AppContext& ctx, double scale) {
  // Reads the in-memory flag, not the database; "unknown" is refused just like "off".
  if (ctx.settings_store.ui_v2_cached().load() != state::kUiV2On)
    throw command::CmdError(command::Code::settings_zoom_ui_v2_off, "text size is part of the new App only");
  if (!zoom_scale_allowed(scale))
    throw command::CmdError(command::Code::settings_invalid_zoom,
                            "zoom " + zoom_scale_text(scale) + " is not one of 100 / 150 / 200 %");
  auto main = lifecycle::get_main_webview_window(app);
  if (!main) throw command::CmdError(command::Code::settings_zoom, "the main window is gone");
  try {
    app.desktop().set_zoom(*main, scale);
  } catch (const std::exception& e) {
    throw command::CmdError(command::Code::settings_zoom, e.what());
  }
}

}  // namespace pmf::settings
