#pragma once
// The UI language: the locale of native texts (only while the UI-version
// flag is on), the setting ui_locale and the page commands that read and
// change it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "i18n/catalogue.hpp"
#include "util/json.hpp"

namespace pmf::command {
class Host;
}
namespace pmf::state {
class AppSettingsStore;
}
namespace pmf::context {
class AppContext;
}

namespace pmf::i18n {

// What follows a change of the UI language (the tray's texts): one hook,
// registered as managed state under this name by the lifecycle setup.
inline constexpr std::string_view kLocaleChangedName = "UiLocaleChanged";
using LocaleChanged = std::function<void(command::Host& app)>;

// None while the UI-version flag is not on; else the supported locale of the
// stored choice or the machine's language.
std::optional<std::string> resolve_locale(const state::AppSettingsStore& store);
std::optional<std::string> resolve_locale(const state::AppSettingsStore& store, const MachineLocaleProvider& machine);

// The language the page shows: the stored choice, else the machine's.
std::string user_locale(const state::AppSettingsStore& store);

// LocaleInfo {detected, effective, chosen}.
util::OrderedJson resolve_ui_locale(const std::optional<std::string>& machine_language,
                                    const state::AppSettingsStore& store);

util::OrderedJson ui_locale_get(context::AppContext& ctx);
// Stores the supported locale of `tag` ("" for none or a blank tag) and runs
// the change hook; throws CmdError "settings.invalid-locale".
util::OrderedJson ui_locale_set(command::Host& app, context::AppContext& ctx, const std::optional<std::string>& tag);

}  // namespace pmf::i18n
