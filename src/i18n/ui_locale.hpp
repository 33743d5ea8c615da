#pragma once
// The UI language: the locale of native texts (only while the UI-version
// flag is on), the setting ui_locale and the page commands that read and
// change it.
#include <optional>
#include <string>

#include "app/command_table.hpp"
#include "i18n/catalogue.hpp"

namespace pmf::state {
class AppSettingsStore;
}

namespace pmf::i18n {

// None while the UI-version flag is not on; else the supported locale of the
// stored choice or the machine's language.
std::optional<std::string> resolve_locale(const state::AppSettingsStore& store);
std::optional<std::string> resolve_locale(const state::AppSettingsStore& store, const MachineLocaleProvider& machine);

// LocaleInfo {detected, effective, chosen}.
OrderedJson resolve_ui_locale(const std::optional<std::string>& machine_language, const state::AppSettingsStore& store);

OrderedJson cmd_ui_locale_get(app::CommandContext& cx, const app::Args& args);
OrderedJson cmd_ui_locale_set(app::CommandContext& cx, const app::Args& args);

}  // namespace pmf::i18n
