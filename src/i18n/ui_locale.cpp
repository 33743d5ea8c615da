/*
 * Settles the UI language from the stored ui_locale setting and the machine's language. Native
 * texts take resolve_locale, which answers none until the UI-version flag is on; the page commands
 * take resolve_ui_locale, which pays no heed to that flag. An unreadable setting is not an error
 * on either path: the machine's language then decides. ui_locale_set checks the tag, stores it,
 * reads the result back and only then runs the change hook, so the hook finds the new setting in
 * the store.
 */
#include "i18n/ui_locale.hpp"

#include <exception>

#include "command/cmd_error.hpp"
#include "command/host.hpp"
#include "context/app_context.hpp"
#include "i18n/catalogue.hpp"
#include "log/log.hpp"
#include "state/app_settings.hpp"
#include "util/error.hpp"

namespace pmf::i18n {

namespace {

// The result points into the caller's characters, so it must not outlive the string it was cut
// from.
std::string_view trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> resolve_locale(const state::AppSettingsStore& store) {
  return resolve_locale(store, machine_locale);
}

// An empty provider is allowed and counts as a machine without a known language.
std::optional<std::string> resolve_locale(const state::AppSettingsStore& store, const MachineLocaleProvider& machine) {
  auto flag = state::read_ui_v2_flag(store);
  if (!flag || !*flag) return std::nullopt;
  std::optional<std::string> stored;
  try {
    stored = store.load_app_settings().ui_locale;
  } catch (const std::exception&) {
    // Unreadable: the machine's languages decide.
  }
  return supported_languages(machine ? machine() : std::nullopt, stored);
}

util::OrderedJson resolve_ui_locale(const std::optional<std::string>& machine_language,
                                    const state::AppSettingsStore& store) {
  std::string stored;
  try {
    stored = store.load_app_settings().ui_locale;
  } catch (const std::exception& e) {
    log::warn("pmf_desktop_lib::i18n", "i18n: could not read ui_locale (following the machine)",
              {log::display("error", util::error_chain_text(e))});
  }
  std::optional<std::string> chosen = supported_locale(trim(stored));
  util::OrderedJson j = util::OrderedJson::object();
  j["detected"] = machine_language ? util::OrderedJson(*machine_language) : util::OrderedJson(nullptr);
  j["effective"] = supported_languages(machine_language, chosen);
  j["chosen"] = chosen ? util::OrderedJson(*chosen) : util::OrderedJson(nullptr);
  return j;
}

std::string user_locale(const state::AppSettingsStore& store) {
  return resolve_ui_locale(machine_locale(), store)["effective"].get<std::string>();
}

util::OrderedJson ui_locale_get(context::AppContext& ctx) {
  return resolve_ui_locale(machine_locale(), ctx.settings_store);
}

util::OrderedJson ui_locale_set(command::Host& app, context::AppContext& ctx, const std::optional<std::string>& tag) {
  auto machine = machine_locale();
  std::string value;
  if (tag) {
    std::string_view t = trim(*tag);
    if (!t.empty()) {
      // Checked before anything is written: an unsupported tag throws and leaves the earlier
      // choice in place. What gets stored is the supported locale, not the tag as typed.
      auto member = supported_locale(t);
      if (!member)
        throw command::CmdError(command::Code::settings_invalid_locale, "unsupported UI locale " + std::string(t));
      value = *member;
    }
  }
  ctx.settings_store.set_app_setting("ui_locale", value);
  // Read back after the write, so the answer and the hook below both rest on what the store now
  // holds.
  util::OrderedJson info = resolve_ui_locale(machine, ctx.settings_store);
  if (auto changed = app.state().get<LocaleChanged>(kLocaleChangedName)) (*changed)(app);
  return info;
}

}  // namespace pmf::i18n
