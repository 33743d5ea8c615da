/*
 * Reads and changes the application's preferences for the page. The decoder turns loose JSON into
 * optional fields, and the setter acts only on the fields that are present, so a call may change
 * one preference and leave the rest. Some changes also reach running parts, through the effects
 * and the telemetry object, and their order against the store write matters. Both commands answer
 * with the record loaded from the store.
 */
#include "settings/app_settings_cmd.hpp"

#include <cstdio>

#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "dcc/install/plugin_telemetry.hpp"
#include "util/error.hpp"
#include "util/quoted.hpp"
#include "util/unicode_trim.hpp"

namespace pmf::settings {

namespace {

using command::CmdError;

// Shared by the early check and the later parse, so both refusals read the same.
constexpr const char* kBadSpacesView = "spaces_view: not a list of at most 200 [folder, list|grid] pairs";

std::string bool_text(bool v) { return v ? "1" : "0"; }

// Types are strict: 1 or "true" is refused for a boolean. Anything but bool takes the string
// branch, so a further type needs a branch of its own.
template <class T>
std::optional<T> optional_member(const util::Json& args, const char* name) {
  if (!args.contains(name) || args[name].is_null()) return std::nullopt;
  const util::Json& v = args[name];
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) throw util::Error(std::string("invalid type for `") + name + "`: expected a boolean");
    return v.get<bool>();
  } else {
    if (!v.is_string()) throw util::Error(std::string("invalid type for `") + name + "`: expected a string");
    return v.get<std::string>();
  }
}

}  // namespace

AppSettingsSetArgs decode_app_settings_set_args(const util::Json& args) {
  // Null and arrays are refused too; a call that changes nothing must still pass an object.
  if (!args.is_object()) throw util::Error("invalid args: expected an object");
  AppSettingsSetArgs a;
  a.close_hides = optional_member<bool>(args, "closeHides");
  a.auto_manage_plugins = optional_member<bool>(args, "autoManagePlugins");
  a.share_plugin_status = optional_member<bool>(args, "sharePluginStatus");
  a.ui_theme = optional_member<std::string>(args, "uiTheme");
  a.spaces_tip_folded = optional_member<bool>(args, "spacesTipFolded");
  a.spaces_view = optional_member<std::string>(args, "spacesView");
  a.upload_keep_local_path = optional_member<bool>(args, "uploadKeepLocalPath");
  return a;
}

// A failed write or read travels as it is: the page sees "internal" with its text.
util::OrderedJson app_settings_get(const context::AppContext& ctx) {
  return state::app_settings_json(ctx.settings_store.load_app_settings());
}

util::OrderedJson app_settings_set(const state::AppSettingsStore& store, dcc::install::PluginTelemetry* telemetry,
                                   const AppSettingsSetArgs& a, const SettingsEffects& fx) {
  // A refused view stores nothing at all.
  if (a.spaces_view && !state::parse_spaces_view(*a.spaces_view))
    throw CmdError(command::Code::settings_invalid, kBadSpacesView);

  // The store is written first: if that throws, the running flag keeps its old value.
  if (a.close_hides) {
    store.set_app_setting("close_hides", bool_text(*a.close_hides));
    if (fx.close_hides_flag) fx.close_hides_flag->exchange(*a.close_hides);
  }
  if (a.auto_manage_plugins) {
    store.set_app_setting("auto_manage_plugins", bool_text(*a.auto_manage_plugins));
    // Asked for whenever true arrives, even if it was already stored; switching off only stores
    // the value.
    if (*a.auto_manage_plugins && fx.request_auto_manage_toggle_on) fx.request_auto_manage_toggle_on();
  }
  // Reports stop before the store changes and start only once it holds "1".
  if (a.share_plugin_status) {
    if (!*a.share_plugin_status) {
      // Without telemetry the choice is still stored. If the write below throws, reports have
      // already stopped.
      if (telemetry) telemetry->switch_sharing(false);
      store.set_app_setting("share_plugin_status", "0");
    } else {
      store.set_app_setting("share_plugin_status", "1");
      if (telemetry) telemetry->switch_sharing(true);
    }
  }
  if (a.upload_keep_local_path) {
    store.set_app_setting("upload_keep_local_path", bool_text(*a.upload_keep_local_path));
  }
  // The two spaces preferences, one step.
  if (a.spaces_view || a.spaces_tip_folded) {
    // The view is parsed before either write, so a refusal here leaves both preferences alone.
    // Unlike the writes above, a store failure in this block reaches the caller as
    // settings_invalid.
    try {
      std::optional<std::string> normalised;
      if (a.spaces_view) {
        normalised = state::parse_spaces_view(*a.spaces_view);
        if (!normalised) throw util::Error(kBadSpacesView);
      }
      if (a.spaces_tip_folded) store.set_app_setting("spaces_tip_folded", bool_text(*a.spaces_tip_folded));
      // Stores the parser's normalised text, not the text the page sent.
      if (normalised) store.set_app_setting("spaces_view", *normalised);
    } catch (const std::exception& e) {
      throw CmdError(command::Code::settings_invalid, e.what());
    }
  }
  if (a.ui_theme) {
    // What gets stored is the picker's answer; no answer means the theme is unknown and is not
    // written.
    auto theme = state::pick_setting_choice(*a.ui_theme, "dark", "light", "system");
    if (!theme)
      throw CmdError(command::Code::settings_invalid_theme, "unknown theme " + util::quoted_text(*a.ui_theme));
    store.set_app_setting("ui_theme", *theme);
  }
  // Loaded again rather than built from the arguments, so the answer also shows preferences this
  // call did not touch.
  return state::app_settings_json(store.load_app_settings());
}

}  // namespace pmf::settings
