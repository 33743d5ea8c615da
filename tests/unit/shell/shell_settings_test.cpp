// Zoom and the UI-version flag, the last screen, the UI language and the
// message catalogue.
#include <gtest/gtest.h>

#include <cstdlib>

#include "i18n/catalogue.hpp"
#include "settings/last_screen.hpp"
#include "settings/ui_flag.hpp"
#include "state/app_settings.hpp"
#include "shell_app.hpp"

namespace pmf::test {
namespace {

TEST(UiFlag, UnknownOffAndOnAndTheZoomThatNeedsIt) {
  DataHome home;
  ShellApp a;
  a.start();
  // Nothing is stored yet, so the flag reads as off and unknown. Comparing the dumped text checks
  // the order of the members too.
  EXPECT_EQ(a.call("ui_flag_get")->value.dump(), R"({"ui_v2":false,"known":false})");
  // 1.0 is a permitted scale, so the refusal comes from the flag alone. An unknown flag counts as
  // off.
  auto off = a.call("ui_zoom_set", {{"scale", 1.0}});
  EXPECT_EQ(off->value["code"], "settings.zoom-ui-v2-off");
  EXPECT_EQ(off->value["message"], "text size is part of the new App only");
  a.ctx()->settings_store.set_app_setting("ui_v2_last", "0");
  EXPECT_EQ(a.call("ui_flag_get")->value.dump(), R"({"ui_v2":false,"known":true})");
  EXPECT_EQ(a.call("ui_zoom_set", {{"scale", 1.5}})->value["code"], "settings.zoom-ui-v2-off");

  // On works at once, without a restart.
  a.ctx()->settings_store.set_app_setting("ui_v2_last", " yes ");
  // The stored " yes " is trimmed and counts as on, so "1" is not the one accepted spelling.
  EXPECT_EQ(a.call("ui_flag_get")->value.dump(), R"({"ui_v2":true,"known":true})");
  struct Case {
    double scale;
    const char* message;  // null: accepted
  };
  // The scale is compared with a small tolerance: 1e-10 beside 1.5 is accepted, 2e-9 beside 1.0 is
  // refused. The message prints the number without trailing zeros, so 3.0 appears as 3.
  const Case cases[] = {
      {1.25, "zoom 1.25 is not one of 100 / 150 / 200 %"},
      {3.0, "zoom 3 is not one of 100 / 150 / 200 %"},
      {1.5 + 1e-10, nullptr},
      {2.0, nullptr},
      {1.0 + 2e-9, "zoom 1.000000002 is not one of 100 / 150 / 200 %"},
  };
  for (const auto& c : cases) {
    auto r = a.call("ui_zoom_set", {{"scale", c.scale}});
    ASSERT_TRUE(r);
    if (c.message) {
      EXPECT_EQ(r->value["code"], "settings.invalid-zoom");
      EXPECT_EQ(r->value["message"], c.message);
    } else {
      EXPECT_TRUE(r->ok) << c.scale;
      // The window gets the scale as sent, not the nearest step: 1.5 + 1e-10 is much further from
      // 1.5 than the few units in the last place this comparison allows.
      EXPECT_DOUBLE_EQ(a.desktop.window("main")->zoom, c.scale);
    }
  }
  // Hidden to the tray it still works.
  a.desktop.user_close_window("main");
  EXPECT_TRUE(a.call("ui_zoom_set", {{"scale", 1.0}})->ok);
  a.desktop.set_failure(shell::HeadlessDesktop::Facility::window, "web view gone");
  // The same scale succeeded just before, so the error comes from the window, and it has its own
  // code, apart from settings.invalid-zoom.
  auto refused = a.call("ui_zoom_set", {{"scale", 1.0}});
  EXPECT_EQ(refused->value["code"], "settings.zoom");
}

TEST(LastScreen, OnlyCurrentScreensAreKept) {
  // Twelve digits are the longest job id accepted. The table appends one more to get the thirteen
  // that are refused.
  const std::string twelve(12, '9');
  struct Case {
    std::string route;
    bool valid;
  };
  // A job id has to be plain digits without a leading zero, so 0 and 042 both fail. Case, a
  // trailing slash, a query or a missing first slash also spoil a route.
  const Case cases[] = {
      {"/jobs", true},        {"/assistant", true},     {"/spaces", true},          {"/transfers", true},
      {"/dcc-setup", true},   {"/settings", true},      {"/jobs/42", true},         {"/jobs/" + twelve, true},
      {"/jobs/0", false},     {"/jobs/042", false},     {"/jobs/", false},          {"/jobs/4a", false},
      {"/jobs/42/", false},   {"/jobs/" + twelve + "9", false}, {"/Jobs", false},   {"/settings/", false},
      {"jobs", false},        {"", false},              {"/jobs/42?x", false},      {"/jobs/-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::valid_v2_screens(c.route).has_value(), c.valid) << c.route;
}

TEST(LastScreen, StoredPerAccount) {
  DataHome home;
  // Stored before the start, past the check in last_screen_set, which would refuse such a route.
  home.put("last_screen", "/legacy/home");
  ShellApp a;
  a.start();
  EXPECT_EQ(a.call("last_screen_get")->value, "");  // an older route reads as none
  auto bad = a.call("last_screen_set", {{"path", "/jobs/042"}});
  EXPECT_EQ(bad->value["code"], "settings.invalid-screen");
  EXPECT_EQ(bad->value["message"], "last_screen_set: not a v2 screen");
  ASSERT_TRUE(a.call("last_screen_set", {{"path", "/jobs/42"}})->ok);
  EXPECT_EQ(a.call("last_screen_get")->value, "/jobs/42");

  const auto& store = a.ctx()->settings_store;
  // No owner is stored yet, which counts as a different account, so the /jobs/42 set above is
  // dropped.
  state::sync_last_screen_owner(store, 17);  // first sign-in: forgets, records the owner
  EXPECT_EQ(a.call("last_screen_get")->value, "");
  EXPECT_EQ(store.get_app_setting("last_screen_owner"), "17");
  a.call("last_screen_set", {{"path", "/spaces"}});
  state::sync_last_screen_owner(store, 17);  // same user: kept
  EXPECT_EQ(a.call("last_screen_get")->value, "/spaces");
  // Keeping the owner matters for the next sign-in: the sync with 17 below finds the same account
  // and keeps /transfers. Without the owner it would take 17 for a new account and forget the
  // screen.
  state::forget_last_screen(store);  // sign-out leaves the owner
  EXPECT_EQ(store.get_app_setting("last_screen_owner"), "17");
  a.call("last_screen_set", {{"path", "/transfers"}});
  state::sync_last_screen_owner(store, 17);
  EXPECT_EQ(a.call("last_screen_get")->value, "/transfers");
  // A negative id is treated like any other: it differs from 17, so the screen is forgotten and
  // "-5" becomes the owner.
  state::sync_last_screen_owner(store, -5);  // another account
  EXPECT_EQ(a.call("last_screen_get")->value, "");
  EXPECT_EQ(store.get_app_setting("last_screen_owner"), "-5");
  a.call("last_screen_set", {{"path", "/jobs"}});
  // No id differs from the stored "-5", so the screen goes as well, and the owner is stored as an
  // empty string.
  state::sync_last_screen_owner(store, std::nullopt);  // a profile without an id
  EXPECT_EQ(a.call("last_screen_get")->value, "");
  EXPECT_EQ(store.get_app_setting("last_screen_owner"), "");
}

TEST(Catalogue, EveryKeyCarriesTheTenLocalesInOrder) {
  auto keys = i18n::catalogue_keys();
  // A fixed count, so a key added to or removed from the catalogue has to be reflected here.
  ASSERT_EQ(keys.size(), 20u);
  std::vector<std::string> locales(i18n::kSupportedLocales.begin(), i18n::kSupportedLocales.end());
  // Comparing whole lists catches a missing locale, an extra one and a wrong order alike.
  for (const auto& k : keys) EXPECT_EQ(k.locales, locales) << k.key;
  // French puts a no-break space before the question mark. The texts are compared byte by byte, so
  // an ordinary space would fail.
  EXPECT_EQ(i18n::catalogue_lookup("quit_title", "fr-FR"), "Quitter Plover Mantic\u00a0?");
  EXPECT_EQ(i18n::catalogue_lookup("quit_text_one", "de-DE"),
            "1 Übertragung läuft – beim Beenden geht sie verloren. Trotzdem beenden?");
  EXPECT_EQ(i18n::catalogue_lookup("quit_text_one", "en-US"),
            "1 transfer in progress — quitting will lose it. Quit anyway?");
  EXPECT_EQ(i18n::catalogue_lookup("exit_other", "tr-TR"), "Plover Mantic’tan çık");
  EXPECT_EQ(i18n::catalogue_lookup("quit_title", "tr-TR"), "Plover Mantic'tan çıkılsın mı?");
  // An unsupported locale falls back to English, and an unknown key comes back as itself, so a
  // lookup yields a text in both cases.
  EXPECT_EQ(i18n::catalogue_lookup("pause", "xx"), "Pause transfers");
  EXPECT_EQ(i18n::catalogue_lookup("no_such_key", "ja"), "no_such_key");
  EXPECT_EQ(i18n::catalogue_lookup_count("plugins_many", "ja", 12), "プラグイン（12件要確認）");
  EXPECT_EQ(i18n::catalogue_lookup_count("jobs_rendering", "ko", 3), "렌더 대시보드 (렌더링 중 3개)");
}

TEST(Locale, TheStoredChoiceOrTheMachinesLanguageDecides) {
  using i18n::supported_languages;
  struct Case {
    std::optional<std::string> machine, stored;
    const char* want;
  };
  // A stored choice wins if, once trimmed, it is exactly a supported tag: " ko " does, "de" and
  // "EN-US" do not and leave the decision to the machine. The machine's value is matched by its
  // language part, in any case and with either separator, so FR_ca gives fr-FR and vi gives vn. An
  // unsupported language or an empty language part, as in "-de", ends at en-US.
  const Case cases[] = {
      {"de-DE", "ja", "ja"},       {"de-AT", "", "de-DE"},        {"ja-JP", "de", "ja"},
      {std::nullopt, " ko ", "ko"}, {"vi-VN", std::nullopt, "vn"}, {"pt-BR", std::nullopt, "pt-PT"},
      {"en-GB", std::nullopt, "en-US"}, {"zh-Hans-CN", std::nullopt, "en-US"}, {"FR_ca", std::nullopt, "fr-FR"},
      {"de.UTF-8", std::nullopt, "de-DE"}, {"fil-PH", std::nullopt, "en-US"}, {"-de", std::nullopt, "en-US"},
      {std::nullopt, std::nullopt, "en-US"}, {"tr_TR.UTF-8@x", "EN-US", "tr-TR"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(supported_languages(c.machine, c.stored), c.want) << c.machine.value_or("-") << "/" << c.stored.value_or("-");
}

TEST(Locale, TheMachineLanguageComesFromTheFirstUsableVariable) {
  struct Case {
    const char *language, *lc_all, *lc_messages, *lang;
    std::optional<std::string> want;
  };
  // The variables are tried in the order of the fields. LANGUAGE yields the first entry of its
  // list, and empty, C and POSIX values are passed over. In the second row LANGUAGE is empty and
  // LC_ALL is C, so LC_MESSAGES decides before LANG is reached.
  const Case cases[] = {
      {"ja:en", "de_DE.UTF-8", nullptr, nullptr, "ja"},
      {"", "C", "fr_FR.UTF-8", "de_DE", "fr_FR.UTF-8"},
      {nullptr, nullptr, nullptr, "pt_BR.UTF-8", "pt_BR.UTF-8"},
      {nullptr, "POSIX", nullptr, "C.UTF-8", std::nullopt},
  };
  // Null removes the variable, which is not the same as setting it empty. Without the removal a
  // value from the previous row would carry over.
  auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
  for (const auto& c : cases) {
    set("LANGUAGE", c.language);
    set("LC_ALL", c.lc_all);
    set("LC_MESSAGES", c.lc_messages);
    set("LANG", c.lang);
    EXPECT_EQ(i18n::machine_locale(), c.want);
  }
  // The environment belongs to the whole process, so leftovers would reach the tests that run
  // later.
  for (auto n : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(n);
}

TEST(Locale, CommandsReadAndStoreTheChoice) {
  DataHome home;
  // These three come before LANG and would hide the value set on the next line.
  for (auto n : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) unsetenv(n);
  setenv("LANG", "en_GB.UTF-8", 1);
  ShellApp a;
  a.start();
  // detected is the machine's value as found, effective is the supported locale it leads to, and
  // chosen stays null until the user picks one.
  EXPECT_EQ(a.call("ui_locale_get")->value.dump(), R"({"detected":"en_GB.UTF-8","effective":"en-US","chosen":null})");
  // The tag has to match in case. Surrounding spaces are forgiven, as " vn " shows below.
  auto bad = a.call("ui_locale_set", {{"tag", "EN-US"}});
  EXPECT_EQ(bad->value["code"], "settings.invalid-locale");
  EXPECT_EQ(bad->value["message"], "unsupported UI locale EN-US");
  EXPECT_EQ(a.call("ui_locale_set", {{"tag", " vn "}})->value["chosen"], "vn");
  EXPECT_EQ(a.ctx()->settings_store.get_app_setting("ui_locale"), "vn");
  a.call("ui_locale_set", {{"tag", "EN-US"}});
  EXPECT_EQ(a.ctx()->settings_store.get_app_setting("ui_locale"), "vn");  // unchanged by the refusal
  // Null and a blank tag both withdraw the choice: an empty string is stored, chosen reads null
  // again and the machine's language decides.
  for (util::Json tag : {util::Json(nullptr), util::Json("   ")}) {
    auto r = a.call("ui_locale_set", {{"tag", tag}});
    EXPECT_EQ(r->value.dump(), R"({"detected":"en_GB.UTF-8","effective":"en-US","chosen":null})");
    EXPECT_EQ(a.ctx()->settings_store.get_app_setting("ui_locale"), "");
  }
  // Leaving the tag out altogether is accepted too.
  EXPECT_TRUE(a.call("ui_locale_set")->ok);
  unsetenv("LANG");
}

}  // namespace
}  // namespace pmf::test
