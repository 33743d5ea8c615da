#pragma once
// Notification preferences: on or off, the kinds that notify, and whether
// the permission question was asked; three app_settings keys that only
// notify_prefs_set writes. Reading is tolerant (any case, blanks, ";" and
// unknown words dropped); writing takes the exact lower-case words only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace pmf::context {
class AppContext;
}
namespace pmf::state {
class AppSettingsStore;
}

namespace pmf::notify {

struct NotifyKindSet {
  bool failed = false;
  bool completed = false;
  bool marda = false;
  bool operator==(const NotifyKindSet&) const = default;
};

// Pieces split at each ",", " " and ";", trimmed and ASCII-lowered; the
// three kind words set their flag, anything else is ignored.
NotifyKindSet parse_notify_kinds(std::string_view text);
// The set flags in the order failed, completed, marda, joined by ",".
std::string format_notify_kinds(const NotifyKindSet& kinds);

struct NotifyPrefs {
  bool enabled = false;
  bool asked = false;
  std::vector<std::string> kinds;  // canonical
};
// {"enabled", "asked", "kinds"} in that order.
util::OrderedJson serialize_notify_prefs(const NotifyPrefs& prefs);
// Throws the settings read's failure ("select app_settings: ...").
NotifyPrefs notify_prefs_read(const state::AppSettingsStore& settings);

// What the driver may send: none (nothing at all), or the enabled flag and
// the chosen kinds. Reads the table on every call.
struct NotifyGate {
  bool enabled = false;
  NotifyKindSet kinds;
};
std::optional<NotifyGate> notify_settings_gate(const state::AppSettingsStore& settings);

// The command bodies. notify_prefs_set refuses an unknown kind with
// "settings.invalid-notify-kind" before it writes anything; its three keys
// are written one by one, so a later failure leaves the earlier ones.
util::OrderedJson notify_prefs_get(context::AppContext& ctx);
util::OrderedJson notify_prefs_set(context::AppContext& ctx, std::optional<bool> enabled,
                                   const std::optional<std::vector<std::string>>& kinds, std::optional<bool> asked);
// The desktop grants notifications without asking: always "granted".
std::string notify_permission_request();

}  // namespace pmf::notify
