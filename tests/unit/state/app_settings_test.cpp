/*
 * Checks how stored settings text becomes typed values. The first tests call the parsing rules
 * directly, with no database. The fixture tests write raw rows into a temporary SQLite file, then
 * read them back through the store, and also follow two cached values as their keys are written,
 * refused and reloaded. Within a fixture test the steps build on each other, because rows and
 * triggers stay in the file.
 */
#include "state/app_settings.hpp"

#include <gtest/gtest.h>

#include "db_test_util.hpp"
#include "state/pool.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::state;
using pmf::testing::TempDir;

TEST(SettingsRules, BooleanReadingRule) {
  // Trimming goes beyond ASCII: the no-break space and the ideographic space around "on" are
  // removed too.
  for (auto* t : {"1", "on", "yes", "true", " yes ", "\ttrue\n", "\u00a0on\u3000"})
    EXPECT_TRUE(parse_setting_bool(t)) << t;
  // After trimming, the match is exact and case-sensitive, so "On" is false, and so is "1 1" with
  // its inner space.
  for (auto* t : {"TRUE", "no", "2", "", "0", "On", "y", "1 1"}) EXPECT_FALSE(parse_setting_bool(t)) << t;
}

TEST(SettingsRules, ChoicesAreTrimmedAndCaseSensitive) {
  EXPECT_EQ(pick_setting_choice("  light ", "dark", "light", "system"), "light");
  EXPECT_EQ(pick_setting_choice("Dark", "dark", "light", "system"), std::nullopt);
  EXPECT_EQ(pick_setting_choice("", "dark", "light", "system"), std::nullopt);
}

TEST(SettingsRules, SpacesViewNormalisation) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  std::string pairs200 = "[", pairs201 = "[";
  // Both strings share the first 200 pairs and only pairs201 gets the last one, which puts them on
  // either side of the size limit. Names cycle through f0, f1 and f2, whose last uses in pairs200
  // are at 198, 199 and 197. A repeated name keeps its last position, hence the expected order f2,
  // f0, f1.
  for (int i = 0; i < 201; ++i) {
    std::string p = std::string(i ? "," : "") + "[\"f" + std::to_string(i % 3) + "\",\"list\"]";
    if (i < 200) pairs200 += p;
    pairs201 += p;
  }
  pairs200 += "]";
  pairs201 += "]";
  const Case cases[] = {
      {"[]", "[]"},
      {"  [ [ \"a\" ,  \"list\" ] ]\n", R"([["a","list"]])"},
      {R"([["A","list"],["B","grid"],["A","grid"]])", R"([["B","grid"],["A","grid"]])"},
      {R"([["","grid"],["q\"\\\n","list"]])", R"([["","grid"],["q\"\\\n","list"]])"},
      {R"([["é","grid"]])", R"([["é","grid"]])"},
      {pairs200, R"([["f2","list"],["f0","list"],["f1","list"]])"},
      {pairs201, std::nullopt},  // refused even though the pairs would merge
      {R"([["a","List"]])", std::nullopt},
      {R"([["a"]])", std::nullopt},
      {R"([["a","list","x"]])", std::nullopt},
      {R"([[1,"list"]])", std::nullopt},
      {R"({"a":"list"})", std::nullopt},
      {R"([["a","list"],"b"])", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"([["a","list"]] x)", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(parse_spaces_view(k.in), k.out) << k.in;
}

TEST(SettingsRules, DefaultsSerialiseInDeclaredOrder) {
  // The comparison is on the exact text, so reordering keys or adding whitespace fails it. A null
  // spacesTipFolded means unset, which is distinct from false.
  EXPECT_EQ(serialize_app_settings(default_app_settings()),
            R"({"closeHides":true,"firstCloseToastShown":false,"autostartSeeded":false,"autoManagePlugins":true,)"
            R"("autoManageIntroShown":false,"sharePluginStatus":true,"uiLocale":"","uiTheme":"dark","lastScreen":"",)"
            R"("notifyEnabled":false,"notifyAsked":false,"notifyKinds":"failed,completed,marda",)"
            R"("uploadOverwrite":"overwrite","uploadKeepLocalPath":true,"spacesTipFolded":null,"spacesView":"[]"})");
}

namespace {
struct SettingsStoreTest : ::testing::Test {
  TempDir dir;
  // Member order matters: db needs dir, and store needs db.
  std::string db = dir.file("resume.sqlite3");
  AppSettingsStore store = AppSettingsStore::open(db);

  // Goes straight to the table, so the store's cached values are not updated by this helper.
  void put(const std::string& k, const std::string& v) {
    store.pool().acquire()->execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)", k, v);
  }
};
}  // namespace

TEST_F(SettingsStoreTest, LoadAppliesEachReadRule) {
  EXPECT_EQ(store.load_app_settings(), default_app_settings());
  put("close_hides", " yes ");
  put("auto_manage_plugins", "0");
  // An unrecognised boolean reads as false even though the default is true, whereas the unknown
  // choice "replace" below falls back to its default.
  put("share_plugin_status", "TRUE");
  put("ui_theme", " light ");
  put("upload_overwrite", "replace");
  put("ui_locale", "  de-CH ");
  put("notify_kinds", " failed ");
  put("spaces_tip_folded", "0");
  put("spaces_view", R"([["A","list"],["B","grid"],["A","grid"]])");
  put("bell_owner", "42");
  put("install_id", "x");
  put("Close_Hides", "0");  // keys compare exactly
  auto s = store.load_app_settings();
  EXPECT_TRUE(s.close_hides);
  EXPECT_FALSE(s.auto_manage_plugins);
  EXPECT_FALSE(s.share_plugin_status);
  EXPECT_EQ(s.ui_theme, "light");
  EXPECT_EQ(s.upload_overwrite, "overwrite");
  EXPECT_EQ(s.ui_locale, "de-CH");
  EXPECT_EQ(s.notify_kinds, "failed");
  EXPECT_EQ(s.spaces_tip_folded, false);
  EXPECT_EQ(s.spaces_view, R"([["B","grid"],["A","grid"]])");

  // Invalid values now replace valid ones, and the results are the defaults, not the previously
  // loaded "light" and grid list.
  put("ui_theme", "Dark");
  put("spaces_view", R"([["a","GRID"]])");
  s = store.load_app_settings();
  EXPECT_EQ(s.ui_theme, "dark");
  EXPECT_EQ(s.spaces_view, "[]");
  EXPECT_EQ(app_settings_json(s)["spacesTipFolded"], false);
}

TEST_F(SettingsStoreTest, GetIsUntrimmedAndAbsentIsNone) {
  put("last_screen_owner", " 17 ");
  EXPECT_EQ(store.get_app_setting("last_screen_owner"), " 17 ");
  EXPECT_EQ(store.get_app_setting("nothing"), std::nullopt);
  // An empty value is a real row, distinct from an absent key.
  store.set_app_setting("k", "");
  EXPECT_EQ(store.get_app_setting("k"), "");
  store.set_app_setting("k", "v2");
  EXPECT_EQ(store.get_app_setting("k"), "v2");
}

TEST_F(SettingsStoreTest, CachesFollowTheirKeys) {
  EXPECT_EQ(store.ui_v2_cached().load(), kUiV2Unknown);
  store.set_app_setting("ui_v2_last", "1");
  EXPECT_EQ(store.ui_v2_cached().load(), kUiV2On);
  // Unrecognised text counts as off; unknown is what a store without the row reports.
  store.set_app_setting("ui_v2_last", "nope");
  EXPECT_EQ(store.ui_v2_cached().load(), kUiV2Off);
  store.set_app_setting("auto_download_mode_chosen", "1");
  EXPECT_TRUE(store.mode_chosen_cached().load());

  // A failed write leaves the cache alone.
  store.pool().acquire()->exec_batch(
      "CREATE TRIGGER no_write BEFORE UPDATE ON app_settings BEGIN SELECT RAISE(ABORT, 'refused'); END");
  try {
    // The row already exists, so this upsert takes the update path and fires the trigger. The
    // cache holds off and the refused value means on, so a cache changed before the write would
    // show.
    store.set_app_setting("ui_v2_last", "1");
    FAIL();
  } catch (const std::exception& e) {
    // Searching backwards from position 0 can only match at the start, making this a prefix check.
    EXPECT_EQ(error_chain_text(e).rfind("upsert app_settings: ", 0), 0u);
  }
  EXPECT_EQ(store.ui_v2_cached().load(), kUiV2Off);

  // A new open seeds both caches from the file.
  auto again = AppSettingsStore::open(db);
  EXPECT_EQ(again.ui_v2_cached().load(), kUiV2Off);
  EXPECT_TRUE(again.mode_chosen_cached().load());
  // The trigger is still active but blocks only updates; this key has no row yet, so it is
  // inserted. The second store then sees it because loading reads the shared file.
  store.store_setting_flag_blocking("autostart_seeded");
  EXPECT_TRUE(again.load_app_settings().autostart_seeded);
}
