#pragma once
// The page commands of the screen the page last showed (its per-account
// bookkeeping is in state/app_settings.hpp).
#include <optional>
#include <string>
#include <string_view>

namespace pmf::context {
class AppContext;
}

namespace pmf::settings {

// The route when it is a top-level screen or "/jobs/<1-12 digits, no
// leading 0>", byte for byte; else none. `route` is untrusted page input.
std::optional<std::string> valid_v2_screens(std::string_view route);

// The stored screen when it is still a valid one, else "" (read failures are
// logged and answer "").
std::string last_screen_get(context::AppContext& ctx);
// Throws CmdError "settings.invalid-screen".
void last_screen_set(context::AppContext& ctx, const std::string& path);

}  // namespace pmf::settings
