#pragma once
// The UI language: the locale of native texts (only while the UI-version
// flag is on), the setting ui_locale and the page commands that read and
// change it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "command/command_spec.hpp"
#include "i18n/catalogue.hpp"

namespace pmf::state {
class AppSettingsStore;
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

// LocaleInfo {detected, effective, chosen}.
OrderedJson resolve_ui_locale(const std::optional<std::string>& machine_language, const state::AppSettingsStore& store);

OrderedJson cmd_ui_locale_get(command::CommandContext& cx, const command::Args& args);
OrderedJson cmd_ui_locale_set(command::CommandContext& cx, const command::Args& args);

}  // namespace pmf::i18n
