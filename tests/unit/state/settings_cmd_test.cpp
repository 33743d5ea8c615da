/*
 * Runs the settings get and set commands on a fresh database and checks the answer, the stored
 * rows, the live effects and the error codes. JSON text is decoded into arguments and applied
 * through the context's store and telemetry, then compared with raw reads of the store. Effects
 * land in the fixture's own flag and counter, so a stored value can be told from an applied one.
 * Several tests pin the order of steps inside one set: which writes outlive a later failure, and
 * on which side of its write the sharing switch falls.
 */
#include <gtest/gtest.h>

#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "db_test_util.hpp"
#include "dcc/install/plugin_telemetry.hpp"
#include "settings/app_settings_cmd.hpp"
#include "state/pool.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::settings;
using pmf::command::CmdError;
using pmf::testing::TempDir;

namespace {

// Members are built top to bottom: the folder before the context that opens a file in it, the flag
// and counter before the effects that point at them. GoogleTest builds a new fixture for each
// test, so no rows or counts carry over.
struct SettingsCmdTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<context::AppContext> ctx =
      context::init_app_context("b", dir.file("resume.sqlite3"), nullptr, pmf::platform::system_clock());
  // Starts true, so that an applied closeHides of false shows as a change.
  std::atomic<bool> close_flag{true};
  int auto_manage_requests = 0;
  SettingsEffects fx{&close_flag, [this] { ++auto_manage_requests; }};

  void SetUp() override { ctx->plugin_telemetry = std::make_shared<dcc::install::PluginTelemetry>(ctx->clock); }
  // The sending switch as the snapshot sees it: switches so far and the value.
  std::pair<std::uint64_t, dcc::install::SharingState> sharing() const {
    auto s = ctx->plugin_telemetry->share_switch();
    return {s.generation, s.sharing};
  }

  OrderedJson set(const char* json) {
    // Decoding is an argument of the call, so a value of the wrong type throws before
    // app_settings_set is entered.
    return app_settings_set(ctx->settings_store, ctx->plugin_telemetry.get(),
                            decode_app_settings_set_args(Json::parse(json)), fx);
  }
  // What the page would see of the failure.
  CmdError set_fails(const char* json) {
    try {
      set(json);
    } catch (...) {
      // Has to be called inside the handler: outside it std::current_exception answers null.
      // Decoding failures arrive here as well.
      return command::into_command_error(std::current_exception());
    }
    ADD_FAILURE() << "no failure: " << json;
    return CmdError(pmf::command::Code::internal, "");
  }
  std::optional<std::string> stored(const char* key) { return ctx->settings_store.get_app_setting(key); }
};

}  // namespace

TEST_F(SettingsCmdTest, GetAnswersTheSixteenMembersInOrder) {
  auto j = app_settings_get(*ctx);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Compared as a list, so a member out of place fails just as a missing one does.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"closeHides", "firstCloseToastShown", "autostartSeeded", "autoManagePlugins",
                                      "autoManageIntroShown", "sharePluginStatus", "uiLocale", "uiTheme", "lastScreen",
                                      "notifyEnabled", "notifyAsked", "notifyKinds", "uploadOverwrite",
                                      "uploadKeepLocalPath", "spacesTipFolded", "spacesView"}));
  EXPECT_TRUE(j["spacesTipFolded"].is_null());
  EXPECT_EQ(j["spacesView"], "[]");
  EXPECT_EQ(set("{}"), j);  // no arguments: nothing written
  EXPECT_EQ(pmf::testing::scalar(*ctx->settings_store.pool().acquire(), "SELECT COUNT(*) FROM app_settings"), 0);
}

TEST_F(SettingsCmdTest, WritesAndImmediateEffects) {
  auto j = set(R"({"closeHides": false, "autoManagePlugins": true, "sharePluginStatus": false,
                  "uiTheme": "  light ", "spacesTipFolded": true, "spacesView": " [[\"a\", \"grid\"]] ",
                  "uploadKeepLocalPath": false})");
  EXPECT_EQ(j["closeHides"], false);
  EXPECT_EQ(j["uiTheme"], "light");
  EXPECT_EQ(j["spacesTipFolded"], true);
  EXPECT_EQ(j["spacesView"], R"([["a","grid"]])");
  EXPECT_EQ(j["uploadKeepLocalPath"], false);
  EXPECT_EQ(stored("close_hides"), "0");
  EXPECT_EQ(stored("ui_theme"), "light");
  EXPECT_FALSE(close_flag.load());
  EXPECT_EQ(auto_manage_requests, 1);
  EXPECT_EQ(sharing(), std::pair(std::uint64_t{1}, dcc::install::SharingState::off));

  set(R"({"autoManagePlugins": true, "sharePluginStatus": true, "closeHides": null})");
  EXPECT_EQ(auto_manage_requests, 2);  // already on: asks again
  EXPECT_EQ(sharing(), std::pair(std::uint64_t{2}, dcc::install::SharingState::on));
  set(R"({"sharePluginStatus": true})");  // the same value again is still a switch
  EXPECT_EQ(sharing(), std::pair(std::uint64_t{3}, dcc::install::SharingState::on));
  EXPECT_FALSE(close_flag.load());  // null is absent
  set(R"({"autoManagePlugins": false})");
  EXPECT_EQ(auto_manage_requests, 2);
}

TEST_F(SettingsCmdTest, RefusedViewStoresNothing) {
  // Each view is a whole JSON string with its quotes, so it is spliced in below without adding
  // any.
  for (auto* view :
       {R"("[[\"a\",\"GRID\"]]")", R"("")", R"("nope")", R"("[[\"a\",\"list\",\"x\"]]")", R"("[[1,\"list\"]]")"}) {
    auto e = set_fails(
        (std::string(R"({"closeHides": false, "spacesTipFolded": true, "spacesView": )") + view + "}").c_str());
    EXPECT_EQ(e.code, pmf::command::Code::settings_invalid);
    EXPECT_EQ(e.message, "spaces_view: not a list of at most 200 [folder, list|grid] pairs");
  }
  // The refused requests also carried two good values; no row for either shows that the view is
  // checked before the first write.
  EXPECT_EQ(stored("close_hides"), std::nullopt);
  EXPECT_EQ(stored("spaces_tip_folded"), std::nullopt);
  EXPECT_TRUE(close_flag.load());
}

TEST_F(SettingsCmdTest, UnknownThemeFailsAfterEarlierWrites) {
  // Decoded, the theme is the word Dark, a quoted x, a backslash and a newline. The message keeps
  // that trailing newline and escapes quotes, backslash and newline again.
  auto e = set_fails(R"({"closeHides": false, "uiTheme": "Dark \"x\"\\\n"})");
  EXPECT_EQ(e.code, pmf::command::Code::settings_invalid_theme);
  EXPECT_EQ(e.message, R"(unknown theme "Dark \"x\"\\\n")");
  EXPECT_EQ(stored("close_hides"), "0");
  EXPECT_EQ(stored("ui_theme"), std::nullopt);
  EXPECT_EQ(set_fails(R"({"uiTheme": "neon"})").message, R"(unknown theme "neon")");
}

TEST_F(SettingsCmdTest, FailedWritesMapToTheirCodes) {
  // Refuse writes of one key at a time with a trigger.
  auto refuse = [&](const char* key) {
    auto c = ctx->settings_store.pool().acquire();
    c->exec_batch("DROP TRIGGER IF EXISTS refuse_key");
    // A BEFORE INSERT trigger fires for an upsert even when the row is already there, which the
    // last step needs: close_hides was stored by the first set.
    c->execute(std::string("CREATE TRIGGER refuse_key BEFORE INSERT ON app_settings WHEN NEW.key = '") + key +
               "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  };
  refuse("share_plugin_status");
  auto e = set_fails(R"({"closeHides": false, "sharePluginStatus": false, "uploadKeepLocalPath": false})");
  EXPECT_EQ(e.code, pmf::command::Code::internal);
  EXPECT_EQ(e.message, "upsert app_settings: refused");
  EXPECT_EQ(stored("close_hides"), "0");
  EXPECT_EQ(sharing(), std::pair(std::uint64_t{1}, dcc::install::SharingState::off));  // switched before the write
  EXPECT_EQ(stored("upload_keep_local_path"), std::nullopt);                           // later steps not attempted

  e = set_fails(R"({"sharePluginStatus": true})");
  EXPECT_EQ(sharing(), std::pair(std::uint64_t{1}, dcc::install::SharingState::off));  // on only after a stored "1"

  refuse("spaces_view");
  e = set_fails(R"({"spacesTipFolded": false, "spacesView": "[]"})");
  EXPECT_EQ(e.code, pmf::command::Code::settings_invalid);
  // Unlike the refused sharing write above, a refused view write answers settings_invalid and
  // leaves out the trigger's text.
  EXPECT_EQ(e.message, "upsert app_settings");
  EXPECT_EQ(stored("spaces_tip_folded"), "0");

  refuse("close_hides");
  // The first set lowered the flag; unless it is raised again, the last check would fail whatever
  // the effect did.
  close_flag = true;
  e = set_fails(R"({"closeHides": false})");
  EXPECT_EQ(e.code, pmf::command::Code::internal);
  EXPECT_TRUE(close_flag.load());  // effect not applied
}

TEST_F(SettingsCmdTest, WrongArgumentTypesAreRefusedBeforeTheBody) {
  // The view is expected as text that holds a list, so even a well-formed list is the wrong type.
  for (auto* args : {R"({"closeHides": "yes"})", R"({"spacesView": [["a","list"]]})", R"({"uiTheme": 1})"}) {
    EXPECT_THROW(decode_app_settings_set_args(Json::parse(args)), Error) << args;
  }
}
