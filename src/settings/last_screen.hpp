#pragma once
// The screen the page last showed, kept per account in the settings
// (last_screen and its owner last_screen_owner), and its page commands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pmf::state {
class AppSettingsStore;
}
namespace pmf::context {
class AppContext;
}

namespace pmf::settings {

// The route when it is a top-level screen or "/jobs/<1-12 digits, no
// leading 0>", byte for byte; else none. `route` is untrusted page input.
std::optional<std::string> valid_v2_screens(std::string_view route);

// Used by sign-in: never fail to their caller (failures are logged).
void forget_last_screen(const state::AppSettingsStore& store);
void sync_last_screen_owner(const state::AppSettingsStore& store, std::optional<std::int64_t> user_id);

// The stored screen when it is still a valid one, else "" (read failures are
// logged and answer "").
std::string last_screen_get(context::AppContext& ctx);
// Throws CmdError "settings.invalid-screen".
void last_screen_set(context::AppContext& ctx, const std::string& path);

}  // namespace pmf::settings
