/*
 * Remembers which screen of the page was shown last, as one text row in the settings store.
 * valid_v2_screens guards both directions: last_screen_set refuses a route it rejects, and
 * last_screen_get puts the stored text through it again. Setting reports a failure to the caller,
 * while reading logs it and falls back to an empty answer.
 */
#include "settings/last_screen.hpp"

#include <array>
#include <exception>

#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "state/app_settings.hpp"
#include "util/error.hpp"

namespace pmf::settings {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::last_screen";

void warn(std::string_view message, const std::exception& e) {
  log::warn(kLogTarget, message, {log::display("error", util::error_chain_text(e))});
}

}  // namespace

std::optional<std::string> valid_v2_screens(std::string_view route) {
  static constexpr std::array<std::string_view, 6> kTop = {"/jobs",      "/assistant", "/spaces",
                                                           "/transfers", "/dcc-setup", "/settings"};
  for (auto s : kTop)
    if (route == s) return std::string(route);
  constexpr std::string_view job = "/jobs/";
  if (!route.starts_with(job)) return std::nullopt;
  std::string_view digits = route.substr(job.size());
  // "/jobs/42" passes while "/jobs/", "/jobs/0" and "/jobs/042" do not, so a job number has a
  // single accepted spelling.
  if (digits.empty() || digits.size() > 12 || digits.front() == '0') return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  return std::string(route);
}

void last_screen_set(context::AppContext& ctx, const std::string& path) {
  if (!valid_v2_screens(path))
    throw command::CmdError(command::Code::settings_invalid_screen, "last_screen_set: not a v2 screen");
  ctx.settings_store.set_app_setting("last_screen", path);
}

std::string last_screen_get(context::AppContext& ctx) {
  try {
    auto s = ctx.settings_store.load_app_settings();
    // Checked again because the row may hold a route that is no longer in the list of screens.
    return valid_v2_screens(s.last_screen).value_or("");
  } catch (const std::exception& e) {
    warn("last_screen: could not read (default screen)", e);
    return "";
  }
}

}  // namespace pmf::settings
