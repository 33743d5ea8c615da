/*
 * Reads, checks and stores the notification preferences. The kinds exist in three forms: a
 * comma-joined text in the settings, a set of flags in memory and a list of words in the JSON.
 * Going through the flags puts them in one fixed order without duplicates. Senders use
 * notify_settings_gate, which answers none when the settings cannot be loaded, while the command
 * bodies let that failure reach their caller.
 */
#include "notify/prefs.hpp"

#include <exception>

#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "state/app_settings.hpp"
#include "util/error.hpp"
#include "util/quoted.hpp"
#include "util/unicode_trim.hpp"

namespace pmf::notify {

namespace {
constexpr std::string_view kDriverLogTarget = "pmf_desktop_lib::notify::driver";

// The order comes from these tests, not from the input: "completed,failed,failed" gives "failed"
// and then "completed".
std::vector<std::string> kinds_list(const NotifyKindSet& k) {
  std::vector<std::string> out;
  if (k.failed) out.emplace_back("failed");
  if (k.completed) out.emplace_back("completed");
  if (k.marda) out.emplace_back("marda");
  return out;
}
}  // namespace

// "Failed; completed,foo" splits into "failed", an empty piece, "completed" and "foo", which sets
// two flags.
NotifyKindSet parse_notify_kinds(std::string_view text) {
  NotifyKindSet set;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find_first_of(", ;", from);
    std::string piece =
        util::trim_unicode_ws(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    // Lowers A to Z by hand, so the result does not depend on the C locale.
    for (char& c : piece)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (piece == "failed")
      set.failed = true;
    else if (piece == "completed")
      set.completed = true;
    else if (piece == "marda")
      set.marda = true;
    if (at == std::string_view::npos) break;
    // After a trailing separator this equals the text's size, which substr accepts; the last piece
    // is then empty and sets nothing.
    from = at + 1;
  }
  return set;
}

std::string format_notify_kinds(const NotifyKindSet& kinds) {
  std::string out;
  for (const auto& k : kinds_list(kinds)) {
    if (!out.empty()) out += ',';
    out += k;
  }
  return out;
}

util::OrderedJson serialize_notify_prefs(const NotifyPrefs& prefs) {
  util::OrderedJson j = util::OrderedJson::object();
  j["enabled"] = prefs.enabled;
  j["asked"] = prefs.asked;
  j["kinds"] = prefs.kinds;
  return j;
}

NotifyPrefs notify_prefs_read(const state::AppSettingsStore& settings) {
  const state::AppSettings s = settings.load_app_settings();
  return NotifyPrefs{s.notify_enabled, s.notify_asked, kinds_list(parse_notify_kinds(s.notify_kinds))};
}

std::optional<NotifyGate> notify_settings_gate(const state::AppSettingsStore& settings) {
  // An unset flag counts like false: only an explicit true lets anything be sent.
  if (state::read_ui_v2_flag(settings) != std::optional<bool>(true)) return std::nullopt;
  try {
    const state::AppSettings s = settings.load_app_settings();
    return NotifyGate{s.notify_enabled, parse_notify_kinds(s.notify_kinds)};
  } catch (const std::exception& e) {
    log::warn(kDriverLogTarget, "notify: settings unreadable — nothing sent",
              {log::display("error", util::error_chain_text(e))});
    return std::nullopt;
  }
}

util::OrderedJson notify_prefs_get(context::AppContext& ctx) {
  return serialize_notify_prefs(notify_prefs_read(ctx.settings_store));
}

// An argument that is not given leaves its key as it is. An empty kinds list is different: it is
// written and switches every kind off.
util::OrderedJson notify_prefs_set(context::AppContext& ctx, std::optional<bool> enabled,
                                   const std::optional<std::vector<std::string>>& kinds, std::optional<bool> asked) {
  const auto& settings = ctx.settings_store;
  if (kinds) {
    // The whole list is checked before the first write, so one bad word leaves the stored kinds
    // unchanged.
    for (const auto& k : *kinds)
      if (k != "failed" && k != "completed" && k != "marda")
        throw command::cmd_error_new(command::Code::settings_invalid_notify_kind,
                                     "unknown notification kind " + util::quoted_text(k));
    std::string joined;
    for (const auto& k : *kinds) joined += (joined.empty() ? "" : ",") + k;
    // Parsing and formatting again drops duplicates and fixes the order: "completed" and "failed"
    // are stored as "failed,completed".
    settings.set_app_setting("notify_kinds", format_notify_kinds(parse_notify_kinds(joined)));
  }
  if (enabled) settings.set_app_setting("notify_enabled", *enabled ? "1" : "0");
  if (asked) settings.set_app_setting("notify_asked", *asked ? "1" : "0");
  // Read back from the store, so the answer also holds the keys this call did not touch.
  return serialize_notify_prefs(notify_prefs_read(settings));
}

std::string notify_permission_request() { return "granted"; }

}  // namespace pmf::notify
