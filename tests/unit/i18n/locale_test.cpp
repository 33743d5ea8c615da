// The native message catalogue and the UI language: the machine's, the
// stored choice, and the commands that read and store it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "i18n/catalogue.hpp"
#include "i18n/page_texts.hpp"
#include "unit/shell/shell_app.hpp"

namespace pmf::test {
namespace {

// The page's words outside the page read as the page reads them: the
// count form the language uses, the values in place, a list by its items'
// own words, a size with the language's decimal mark.
TEST(PageTexts, WordsAsThePageWordsThem) {
  using i18n::page_text;
  EXPECT_EQ(page_text("plugin.files", "de-DE", util::Json{{"done", 2}, {"total", 3}}), "2 von 3 Dateien");
  EXPECT_EQ(page_text("jobs.queueKept", "en-US", util::Json{{"count", 1}}),
            "1 plug-in submission is kept here to be sent again.");
  EXPECT_EQ(page_text("jobs.queueKept", "en-US", util::Json{{"count", 0}}),
            "0 plug-in submissions are kept here to be sent again.");
  // French counts 0 as one; a language without a "one" form takes "other".
  EXPECT_EQ(page_text("jobs.queueKept", "fr-FR", util::Json{{"count", 0}}),
            page_text("jobs.queueKept_one", "fr-FR", util::Json{{"n", 0}}));
  EXPECT_EQ(page_text("jobs.queueKept", "ja", util::Json{{"count", 1}}),
            page_text("jobs.queueKept_other", "ja", util::Json{{"n", 1}}));
  // A job is named by its number, never grouped; a count is grouped.
  EXPECT_EQ(page_text("plugin.reply.submitted", "de-DE", util::Json{{"job", 910002}}),
            "Als Render-Job 910002 an die Farm gesendet.");
  EXPECT_EQ(page_text("no.such.key", "de-DE"), "no.such.key");
  EXPECT_EQ(i18n::error_words("render.not-packaged",
                              util::Json{{"detail", "missing-files"}, {"count", 2}, {"files", {"/a.png", "/b.png"}}},
                              "en-US"),
            "2 files of the scene are missing on this computer: /a.png, /b.png");
  EXPECT_EQ(i18n::error_words("render.not-packaged", util::Json{{"detail", "nothing-of-its-own"}}, "en-US"),
            "Some files of the scene could not be packaged.");
  EXPECT_EQ(i18n::error_words("render.no-such-code", nullptr, "en-US"), std::nullopt);
  EXPECT_EQ(i18n::format_bytes(512, "en-US"), "512 B");
  EXPECT_EQ(i18n::format_bytes(1'500'000, "en-US"), "1.5 MB");
  EXPECT_EQ(i18n::format_bytes(1'500'000, "de-DE"), "1,5 MB");
  EXPECT_EQ(i18n::format_bytes(12'400'000, "fr-FR"), "12\u202fMB");
  // Vietnamese is asked for by its language code and read from its column.
  EXPECT_EQ(page_text("plugin.reply.notSent", "vi"), "Chưa có gì được gửi lên farm.");
}

// A file name or the farm's words go in as they came: their own braces are
// no placeholder of the text, whatever else the params hold.
TEST(PageTexts, OutsideWordsKeepTheirBraces) {
  struct Case {
    const char* what;
    const char* code;
    util::Json params;
    const char* words;
  } cases[] = {
      {"a scene's file named like the count", "render.not-packaged",
       util::Json{{"detail", "missing-files"}, {"count", 1}, {"files", util::Json::array({"/p/tex_{n}.png"})}},
       "A file of the scene is missing on this computer: /p/tex_{n}.png"},
      {"the farm's words naming a value", "render.submit-failed",
       util::Json{{"detail", "farm"}, {"count", 2}, {"reason", "{n} {detail}"}},
       "The farm did not take the render job: {n} {detail}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(i18n::error_words(c.code, c.params, "en-US"), c.words);
  }
}

TEST(Catalogue, EveryKeyCarriesTheTenLocalesInOrder) {
  auto keys = i18n::catalogue_keys();
  ASSERT_EQ(keys.size(), 28u);
  std::vector<std::string> locales;
  for (auto l : i18n::kSupportedLocales) locales.emplace_back(i18n::catalogue_column(l));
  for (const auto& k : keys) EXPECT_EQ(k.locales, locales) << k.key;
  EXPECT_EQ(i18n::catalogue_lookup("pause", "vi"), "Tạm dừng truyền tải");
  EXPECT_EQ(i18n::catalogue_lookup("quit_title", "fr-FR"), "Quitter Plover Mantic\u00a0?");
  EXPECT_EQ(i18n::catalogue_lookup("quit_text_one", "de-DE"),
            "1 Übertragung läuft – beim Beenden wird sie unterbrochen und beim nächsten Start fortgesetzt. Trotzdem "
            "beenden?");
  EXPECT_EQ(i18n::catalogue_lookup("quit_anyway", "tr-TR"), "Yine de çık");
  EXPECT_EQ(i18n::catalogue_lookup("exit_other", "tr-TR"), "Plover Mantic’tan çık");
  EXPECT_EQ(i18n::catalogue_lookup("quit_title", "tr-TR"), "Plover Mantic'tan çıkılsın mı?");
  EXPECT_EQ(i18n::catalogue_lookup("pause", "xx"), "Pause transfers");
  EXPECT_EQ(i18n::catalogue_lookup("no_such_key", "ja"), "no_such_key");
  EXPECT_EQ(i18n::catalogue_lookup_count("plugins_many", "ja", 12), "プラグイン（12件要確認）");
  EXPECT_EQ(i18n::catalogue_lookup_count("jobs_rendering", "ko", 3), "렌더 작업 (렌더링 중 3개)");
}

TEST(Locale, TheStoredChoiceOrTheMachinesLanguageDecides) {
  using i18n::supported_languages;
  struct Case {
    std::optional<std::string> machine, stored;
    const char* want;
  };
  const Case cases[] = {
      {"de-DE", "ja", "ja"},
      {"de-AT", "", "de-DE"},
      {"ja-JP", "de", "ja"},
      {std::nullopt, " ko ", "ko"},
      {"vi-VN", std::nullopt, "vi"},
      // Vietnamese goes by its language code; an older build stored "vn".
      {"de-DE", "vn", "vi"},
      {"de-DE", "vi", "vi"},
      {"pt-BR", std::nullopt, "pt-PT"},
      {"en-GB", std::nullopt, "en-US"},
      {"zh-Hans-CN", std::nullopt, "en-US"},
      {"FR_ca", std::nullopt, "fr-FR"},
      {"de.UTF-8", std::nullopt, "de-DE"},
      {"fil-PH", std::nullopt, "en-US"},
      {"-de", std::nullopt, "en-US"},
      {std::nullopt, std::nullopt, "en-US"},
      {"tr_TR.UTF-8@x", "EN-US", "tr-TR"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(supported_languages(c.machine, c.stored), c.want)
        << c.machine.value_or("-") << "/" << c.stored.value_or("-");
}

TEST(Locale, TheMachineLanguageComesFromTheFirstUsableVariable) {
  struct Case {
    const char *language, *lc_all, *lc_messages, *lang;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"ja:en", "de_DE.UTF-8", nullptr, nullptr, "ja"},
      {"", "C", "fr_FR.UTF-8", "de_DE", "fr_FR.UTF-8"},
      {nullptr, nullptr, nullptr, "pt_BR.UTF-8", "pt_BR.UTF-8"},
      {nullptr, "POSIX", nullptr, "C.UTF-8", std::nullopt},
  };
  auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
  for (const auto& c : cases) {
    set("LANGUAGE", c.language);
    set("LC_ALL", c.lc_all);
    set("LC_MESSAGES", c.lc_messages);
    set("LANG", c.lang);
    EXPECT_EQ(i18n::machine_locale(), c.want);
  }
  for (auto n : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(n);
}

TEST(Locale, CommandsReadAndStoreTheChoice) {
  DataHome home;
  for (auto n : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) unsetenv(n);
  setenv("LANG", "en_GB.UTF-8", 1);
  ShellApp a;
  a.start();
  EXPECT_EQ(a.call("ui_locale_get")->value.dump(), R"({"detected":"en_GB.UTF-8","effective":"en-US","chosen":null})");
  auto bad = a.call("ui_locale_set", {{"tag", "EN-US"}});
  EXPECT_EQ(bad->value["code"], "settings.invalid-locale");
  EXPECT_EQ(bad->value["message"], "unsupported UI locale EN-US");
  EXPECT_EQ(a.call("ui_locale_set", {{"tag", " vi "}})->value["chosen"], "vi");
  EXPECT_EQ(a.ctx()->settings_store.get_app_setting("ui_locale"), "vi");
  a.call("ui_locale_set", {{"tag", "EN-US"}});
  EXPECT_EQ(a.ctx()->settings_store.get_app_setting("ui_locale"), "vi");  // unchanged by the refusal
  // A choice an older build stored as "vn" reads as Vietnamese by its code.
  a.ctx()->settings_store.set_app_setting("ui_locale", "vn");
  EXPECT_EQ(a.call("ui_locale_get")->value.dump(), R"({"detected":"en_GB.UTF-8","effective":"vi","chosen":"vi"})");
  for (util::Json tag : {util::Json(nullptr), util::Json("   ")}) {
    auto r = a.call("ui_locale_set", {{"tag", tag}});
    EXPECT_EQ(r->value.dump(), R"({"detected":"en_GB.UTF-8","effective":"en-US","chosen":null})");
    EXPECT_EQ(a.ctx()->settings_store.get_app_setting("ui_locale"), "");
  }
  EXPECT_TRUE(a.call("ui_locale_set")->ok);
  unsetenv("LANG");
}

}  // namespace
}  // namespace pmf::test
