// Zoom and the UI-version flag, and the last screen.
#include <gtest/gtest.h>

#include "settings/last_screen.hpp"
#include "settings/ui_flag.hpp"
#include "state/app_settings.hpp"
#include "unit/shell/shell_app.hpp"

namespace pmf::test {
namespace {

TEST(UiFlag, UnknownOffAndOnAndTheZoomThatNeedsIt) {
  DataHome home;
  ShellApp a;
  a.start();
  // With nothing stored the flag reads as off, and known tells that apart from a stored "0", which
  // gives the same ui_v2 value.
  EXPECT_EQ(a.call("ui_flag_get")->value.dump(), R"({"ui_v2":false,"known":false})");
  // 1.0 is itself an accepted scale, so this refusal can only come from the flag; an unknown flag
  // counts as off.
  auto off = a.call("ui_zoom_set", {{"scale", 1.0}});
  EXPECT_EQ(off->value["code"], "settings.zoom-ui-v2-off");
  EXPECT_EQ(off->value["message"], "text size is part of the new App only");
  a.ctx()->settings_store.set_app_setting("ui_v2_last", "0");
  EXPECT_EQ(a.call("ui_flag_get")->value.dump(), R"({"ui_v2":false,"known":true})");
  EXPECT_EQ(a.call("ui_zoom_set", {{"scale", 1.5}})->value["code"], "settings.zoom-ui-v2-off");

  // On works at once, without a restart.
  a.ctx()->settings_store.set_app_setting("ui_v2_last", " yes ");
  // The stored text has blanks around it, so the reader must ignore them and take yes as on.
  EXPECT_EQ(a.call("ui_flag_get")->value.dump(), R"({"ui_v2":true,"known":true})");
  struct Case {
    double scale;
    const char* message;  // null: accepted
  };
  // The scale is compared with a small tolerance: 1.5 + 1e-10 passes and 1.0 + 2e-9 does not, so
  // the limit lies between those two distances. The refusal prints enough digits to show why
  // 1.000000002 is not 1.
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
      // The comparison allows a few units in the last place, far less than 1e-10, so this also
      // shows that the window gets the scale as sent and not rounded to 1.5.
      EXPECT_DOUBLE_EQ(a.desktop.window("main")->zoom, c.scale);
    }
  }
  // Hidden to the tray it still works.
  a.desktop.user_close_window("main");
  EXPECT_TRUE(a.call("ui_zoom_set", {{"scale", 1.0}})->ok);
  a.desktop.set_failure(shell::HeadlessDesktop::Facility::window, "web view gone");
  // The flag is on and 1.0 is accepted, so only the failing window is left to refuse. It has its
  // own code, apart from the flag's and the invalid scale's.
  auto refused = a.call("ui_zoom_set", {{"scale", 1.0}});
  EXPECT_EQ(refused->value["code"], "settings.zoom");
}

TEST(LastScreen, OnlyCurrentScreensAreKept) {
  const std::string twelve(12, '9');
  struct Case {
    std::string route;
    bool valid;
  };
  // A job number has one to twelve digits and no leading zero: twelve nines pass, thirteen fail,
  // and so do 0 and 042. The rest must match exactly, so a capital, a trailing slash or a query is
  // refused.
  const Case cases[] = {
      {"/jobs", true},       {"/assistant", true},
      {"/spaces", true},     {"/transfers", true},
      {"/dcc-setup", true},  {"/settings", true},
      {"/jobs/42", true},    {"/jobs/" + twelve, true},
      {"/jobs/0", false},    {"/jobs/042", false},
      {"/jobs/", false},     {"/jobs/4a", false},
      {"/jobs/42/", false},  {"/jobs/" + twelve + "9", false},
      {"/Jobs", false},      {"/settings/", false},
      {"jobs", false},       {"", false},
      {"/jobs/42?x", false}, {"/jobs/-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::valid_v2_screens(c.route).has_value(), c.valid) << c.route;
}

TEST(LastScreen, StoredPerAccount) {
  DataHome home;
  // Put in place before the application starts, so the old route is already there at the first
  // read.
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
  // No owner is recorded yet, so 17 counts as a change of user and the /jobs/42 stored above is
  // dropped.
  state::sync_last_screen_owner(store, 17);  // first sign-in: forgets, records the owner
  EXPECT_EQ(a.call("last_screen_get")->value, "");
  EXPECT_EQ(store.get_app_setting("last_screen_owner"), "17");
  a.call("last_screen_set", {{"path", "/spaces"}});
  state::sync_last_screen_owner(store, 17);  // same user: kept
  EXPECT_EQ(a.call("last_screen_get")->value, "/spaces");
  state::forget_last_screen(store);  // sign-out leaves the owner
  EXPECT_EQ(store.get_app_setting("last_screen_owner"), "17");
  a.call("last_screen_set", {{"path", "/transfers"}});
  // The owner survived the sign-out, so 17 still matches and the screen stored in between is kept.
  // Had forgetting cleared the owner too, this sync would drop /transfers.
  state::sync_last_screen_owner(store, 17);
  EXPECT_EQ(a.call("last_screen_get")->value, "/transfers");
  // A negative id is stored and compared like any other.
  state::sync_last_screen_owner(store, -5);  // another account
  EXPECT_EQ(a.call("last_screen_get")->value, "");
  EXPECT_EQ(store.get_app_setting("last_screen_owner"), "-5");
  a.call("last_screen_set", {{"path", "/jobs"}});
  // Without an id there is no owner to match, so the screen is dropped and the stored owner
  // becomes empty instead of staying at -5.
  state::sync_last_screen_owner(store, std::nullopt);  // a profile without an id
  EXPECT_EQ(a.call("last_screen_get")->value, "");
  EXPECT_EQ(store.get_app_setting("last_screen_owner"), "");
}

}  // namespace
}  // namespace pmf::test
