// The setup sequence, the tray and its texts, start at log-on.
#include <gtest/gtest.h>

#include <mutex>

#include "app/command_table.hpp"
#include "dcc/install/auto_manage_state.hpp"
#include "i18n/catalogue.hpp"
#include "lifecycle/tray.hpp"
#include "log/testing.hpp"
#include "shell_app.hpp"
#include "state/pool.hpp"
#include "state/realtime_store.hpp"
#include "state/sqlite.hpp"

namespace pmf::test {
namespace {

using namespace std::chrono_literals;

// Log events of the running test.
class LogCapture {
 public:
  // The callback captures this, so the object has to outlive everything that may log. The tests
  // declare it before the ShellApp: locals are destroyed in reverse order, so the application's
  // teardown still logs into a living capture.
  LogCapture() {
    log::testing::set_capture([this](const log::testing::CapturedEvent& e) {
      // Background work of the application can log while the test searches, so writers and readers
      // of events_ share this lock.
      std::lock_guard l(mu_);
      events_.push_back(e);
    });
  }
  // The destructor's body runs before the members are destroyed, so the callback is gone before
  // mu_ and events_ are.
  ~LogCapture() { log::testing::set_capture(nullptr); }
  // Matches the whole message and returns the earliest hit as a copy, which stays valid after the
  // lock is released and the vector grows.
  std::optional<log::testing::CapturedEvent> find(std::string_view message) {
    std::lock_guard l(mu_);
    for (auto& e : events_)
      if (e.message == message) return e;
    return std::nullopt;
  }
  // For messages with a varying tail. rfind with position 0 can match at the very start and
  // nowhere else, so this is a starts-with test.
  bool find_prefix(std::string_view prefix) {
    std::lock_guard l(mu_);
    for (auto& e : events_)
      if (e.message.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<log::testing::CapturedEvent> events_;
};

TEST(Setup, AFreshStartOpensTheContextSeedsAutostartAndBuildsTheTray) {
  // DataHome sets PMF_DATA_HOME in its constructor, so it has to stand before the application.
  // Being destroyed after it, it removes the folder when the application no longer uses it.
  DataHome home;
  LogCapture logs;
  ShellApp a;
  a.start();
  EXPECT_TRUE(std::filesystem::exists(home.db()));
  for (auto name : {"SubmissionRegistry", "AutopackagePipeline", "AppContext", "AutoManageState", "DccHost",
                    "AutoManageApp", "AutoManageRequester", "LifecycleState"})
    EXPECT_TRUE(a.app.state().has(name)) << name;
  EXPECT_TRUE(a.app.state().has("BridgeHandle"));
  // DataHome asks for any free port, so the number differs from run to run and only the text
  // before it can be compared.
  EXPECT_TRUE(logs.find_prefix("plugin bridge listening on 127.0.0.1:"));
  // The plug-ins find the bridge through the owner-only discovery file.
  auto discovery = home.root() / "data" / "PloverManticDesktop" / "bridge.json";
  ASSERT_TRUE(std::filesystem::exists(discovery));
  // The mask drops the type-independent special bits above the nine permission bits. Equality then
  // demands exactly 0600: a missing owner bit fails as well as an extra group or other bit.
  EXPECT_EQ(std::filesystem::status(discovery).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto fd = logs.find("fd limit (RLIMIT_NOFILE) raised for high-concurrency uploads");
  ASSERT_TRUE(fd);
  ASSERT_TRUE(fd->field("new_nofile"));
  // Greater or equal, because a limit that is already as high as it can go stays unchanged. The
  // ASSERTs above guard the optionals dereferenced here.
  EXPECT_GE(std::stoull(*fd->field("new_nofile")), std::stoull(*fd->field("old_nofile")));

  auto settings = a.call("app_settings_get");
  ASSERT_TRUE(settings && settings->ok);
  // Counts the members of the settings object, so adding or removing a setting means changing this
  // number too.
  EXPECT_EQ(settings->value.size(), 16u);
  EXPECT_EQ(settings->value["autostartSeeded"], true);  // stored by the seed
  EXPECT_EQ(settings->value["closeHides"], true);

  EXPECT_TRUE(a.desktop.autostart_registered());
  EXPECT_TRUE(logs.find("autostart enabled (first-run seed, launches --hidden)"));
  auto tray = a.desktop.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "pmf-main-tray");
  EXPECT_EQ(tray->tooltip, "Plover Mantic");
  EXPECT_FALSE(tray->menu_on_left_click);
  EXPECT_EQ(tray->icon.width, 32);
  // Four bytes per pixel: 32 * 32 * 4 = 4096 bytes, with no row padding.
  EXPECT_EQ(tray->icon.pixels.size(), 32u * 32u * 4u);
  std::vector<std::string> texts;
  // Flattens an entry to "id=text" and a separator to "-", so a single vector comparison checks
  // ids, texts, order and grouping together.
  for (auto& e : tray->menu) texts.push_back(e.kind == platform::MenuEntryKind::separator ? "-" : e.id + "=" + e.text);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"lifecycle.open=Open Plover Mantic", "-", "lifecycle.jobs=Render jobs",
                                      "lifecycle.plugins=Plug-ins", "-", "lifecycle.pause=Pause transfers",
                                      "lifecycle.updates=Check for updates", "lifecycle.autostart=Start at login", "-",
                                      "lifecycle.exit=Exit Plover Mantic"}));
  // The checkmark mirrors the registration the seed has just made, while transfers start unpaused.
  EXPECT_TRUE(a.desktop.menu_item("lifecycle.autostart")->checked);
  EXPECT_FALSE(a.desktop.menu_item("lifecycle.pause")->checked);
  EXPECT_TRUE(a.main_visible());
  EXPECT_TRUE(a.desktop.window("main")->focused);
}

// The table names each state by its registered name and type; a row whose
// name or type differs from the setup's registration would fail every call.
TEST(Setup, EveryStateTheTableTakesIsRegisteredWithItsType) {
  DataHome home;
  ShellApp a;
  a.start();
  // Counts the arguments looked at, so that the test cannot pass on a table in which the loops
  // found nothing to check.
  int checked = 0;
  for (const auto& c : app::command_table())
    for (const auto& arg : c.args) {
      if (arg.kind != command::ArgKind::managed) continue;
      // ASSERT rather than EXPECT, because the next line calls through this pointer.
      ASSERT_NE(arg.fetch, nullptr) << c.name;
      // Looks the state up the way the row describes it. An empty result means that nothing is
      // registered under that name with that type.
      EXPECT_TRUE(arg.fetch(a.app.state(), arg.type_name).has_value()) << c.name << " takes " << arg.type_name;
      ++checked;
    }
  EXPECT_GT(checked, 0);
}

TEST(Setup, TheSeedRunsOnceEvenWhenItFails) {
  // Declared outside the block so that the data folder survives the first application. The block
  // ends that application before the second one opens the same database.
  DataHome home;
  LogCapture logs;
  {
    ShellApp a;
    // Has to be set before start, since the seed runs during the setup sequence.
    a.desktop.set_failure(shell::HeadlessDesktop::Facility::autostart, "no autostart folder");
    a.start();
    EXPECT_TRUE(logs.find("autostart seed failed — the Preferences toggle can retry"));
    EXPECT_FALSE(a.desktop.menu_item("lifecycle.autostart")->checked);
    // The marker is stored although the registration failed, and it is what keeps the second start
    // from trying again.
    EXPECT_EQ(a.ctx()->settings_store.get_app_setting("autostart_seeded"), "1");
  }
  // This application has a desktop of its own without the injected failure, so a seed that ran
  // here would succeed. The missing registration below therefore shows that it was skipped.
  ShellApp again;
  again.start();
  EXPECT_FALSE(again.desktop.autostart_registered());  // not tried again
}

TEST(Setup, OnlyTheExactHiddenArgumentStartsHidden) {
  struct Case {
    std::vector<std::string> args;
    bool visible;
  };
  // The argument may stand at any position after the program name, but its spelling has to match
  // exactly: another case, a value after it or a single dash leaves the window visible.
  const Case cases[] = {
      {{"pmf-desktop", "--hidden"}, false}, {{"pmf-desktop", "x", "--hidden"}, false},
      {{"pmf-desktop", "--HIDDEN"}, true},  {{"pmf-desktop", "--hidden=1"}, true},
      {{"pmf-desktop", "-hidden"}, true},   {{"pmf-desktop"}, true},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so nothing stored by one start can influence the visibility in
    // the next.
    DataHome home;
    ShellApp a(c.args);
    a.start();
    EXPECT_EQ(a.main_visible(), c.visible) << c.args.back();
  }
}

TEST(Setup, ATrayThatCannotBeBuiltLeavesTheRestRunning) {
  DataHome home;
  LogCapture logs;
  ShellApp a;
  a.desktop.set_failure(shell::HeadlessDesktop::Facility::tray, "no tray here");
  a.start();
  auto line = logs.find("tray icon could not be built — running without a tray");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line->field("error"), "no tray here");
  ASSERT_TRUE(a.lifecycle());
  // The lifecycle state is registered even without a tray, so callers have to ask has_tray()
  // rather than infer a tray from the state's presence.
  EXPECT_FALSE(a.lifecycle()->has_tray());
  // The menu listener still works.
  a.desktop.pick_menu_item("lifecycle.pause");
  // Lets the work queued by the pick run before the pause switch is read.
  a.desktop.drain();
  EXPECT_TRUE(a.ctx()->pause_switch.get());
}

// The start that cannot open its data says why and waits: Quit ends it as a
// failed setup ends (101).
TEST(Setup, AnUnopenableDatabaseAsksAndQuitEndsTheStart) {
  DataHome home;
  // SQLite cannot open a directory as a database, whatever rights the user has, so this fails even
  // for root, whom file permissions would not stop.
  std::filesystem::create_directories(home.db());  // a folder where the file should be
  ShellApp a;
  a.start();
  auto dialogs = a.desktop.dialogs();
  // ASSERT, because the lines below index the first dialog.
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_NE(dialogs[0].message.find("init AppContext: "), std::string::npos) << dialogs[0].message;
  EXPECT_FALSE(a.app.started());
  // Answers with the label the dialog itself offers for cancel, so the test does not depend on the
  // button's wording.
  ASSERT_TRUE(a.desktop.answer_dialog(0, {platform::DialogAnswer::Kind::custom, dialogs[0].buttons.cancel_label}));
  EXPECT_EQ(a.desktop.wait_exit(10s), 101);
}

TEST(TrayTexts, FollowTheLocaleAndTheCounts) {
  using lifecycle::tray_labels;
  // The arguments are the locale, the number of rendering jobs, the number of plug-ins needing
  // attention and whether transfers are paused.
  auto en = tray_labels(std::nullopt, 3, 2, true);
  EXPECT_EQ(en.jobs, "Render jobs (3 rendering)");
  EXPECT_EQ(en.plugins, "Plug-ins (2 need attention)");
  // One name with the page's button, with a locale or without.
  EXPECT_EQ(en.pause_or_resume, "Resume transfers");
  EXPECT_EQ(tray_labels(std::nullopt, 0, 0, false).pause_or_resume, "Pause transfers");
  // One has its own text, "1 needs attention" against "2 need attention", so the singular is
  // checked separately.
  EXPECT_EQ(tray_labels(std::nullopt, 0, 1, false).plugins, "Plug-ins (1 needs attention)");
  EXPECT_EQ(tray_labels("en-US", 0, 0, false).pause_or_resume, "Pause transfers");
  auto de = tray_labels("de-DE", 0, 5, false);
  // The values are positional and follow the member order of TrayLabels. Zero jobs leave the count
  // out altogether, while five plug-ins put it in parentheses.
  EXPECT_EQ(de, (lifecycle::TrayLabels{"Plover Mantic öffnen", "Render-Jobs", "Plug-ins (5 zu prüfen)",
                                       "Übertragungen pausieren", "Nach Updates suchen", "Bei Anmeldung starten",
                                       "Plover Mantic beenden"}));
  // This system is no Windows: its start-at-log-in item says so.
  EXPECT_EQ(en.autostart, "Start at login");
  EXPECT_EQ(tray_labels("ja", 0, 0, false).autostart, "ログイン時に開始");
  auto ja = tray_labels("ja", 12, 0, true);
  EXPECT_EQ(ja.jobs, "レンダージョブ（12件レンダー中）");
  EXPECT_EQ(ja.pause_or_resume, "転送を再開");
  EXPECT_EQ(tray_labels("tr-TR", 0, 0, false).open, "Plover Mantic’ı aç");
}

TEST(TrayMenu, ItemsActAndTheRefreshShowsTheNewState) {
  DataHome home;
  ShellApp a;
  a.start();
  a.desktop.pick_menu_item("lifecycle.pause");
  // The tray is refreshed after the pick has returned, so the menu is polled rather than read
  // once.
  EXPECT_TRUE(a.desktop.wait_until([&] { return a.desktop.menu_item("lifecycle.pause")->checked; }, 2s));
  EXPECT_TRUE(
      a.desktop.wait_until([&] { return a.desktop.menu_item("lifecycle.pause")->text == "Resume transfers"; }, 2s));
  EXPECT_TRUE(a.ctx()->pause_switch.get());
  a.desktop.pick_menu_item("lifecycle.pause");
  // The earlier waits let the first toggle reach the menu before this second pick, so the two
  // cannot blur into one.
  EXPECT_TRUE(
      a.desktop.wait_until([&] { return a.desktop.menu_item("lifecycle.pause")->text == "Pause transfers"; }, 2s));
  // Exact comparison: two picks give two events in order, true for the pause and false for the
  // resume.
  EXPECT_EQ(a.events("lifecycle-paused"), (std::vector<util::OrderedJson>{true, false}));

  a.desktop.pick_menu_item("lifecycle.autostart");  // seeded on: switches it off
  EXPECT_TRUE(a.desktop.wait_until([&] { return !a.desktop.menu_item("lifecycle.autostart")->checked; }, 2s));
  EXPECT_FALSE(a.desktop.autostart_registered());

  // This id is handled although the menu built at start has no such entry. Hiding the window first
  // gives the later visibility check its meaning: one of the picks after it must bring the window
  // back.
  a.desktop.pick_menu_item("lifecycle.hide");
  a.desktop.drain();
  EXPECT_FALSE(a.main_visible());
  a.desktop.pick_menu_item("lifecycle.plugins");
  a.desktop.pick_menu_item("lifecycle.updates");
  // An unknown id has to be ignored. The exact event lists below would show any event it caused.
  a.desktop.pick_menu_item("lifecycle.nothing");
  a.desktop.drain();
  EXPECT_TRUE(a.main_visible());
  EXPECT_EQ(a.events("lifecycle-navigate"), (std::vector<util::OrderedJson>{"/dcc-setup"}));
  EXPECT_EQ(a.events("lifecycle-check-updates"), (std::vector<util::OrderedJson>{nullptr}));
}

TEST(TrayMenu, TheRefreshCountsRenderingJobsAndPluginsNeedingAttention) {
  LogCapture logs;
  DataHome home;
  ShellApp a;
  a.start();
  // The start's own plug-in management run ends first: it writes the
  // attention count this test sets below.
  ASSERT_TRUE(a.desktop.wait_until([&] { return logs.find("auto-manage run") && a.plugin_runs_idle(); }, 60s));
  // The job count belongs to the signed-in account, so user 7 is signed in before the rows are
  // added.
  auto ctx = a.ctx();
  *ctx->session_user.lock() = context::SessionUser{7, "u7/"};
  // A new id per row keeps the upsert from overwriting the row before. Of the four, two count:
  // InRendering and JobStarted of user 7. The finished job and that of user 8 do not.
  std::int64_t id = 1;
  for (auto [user, status] : {std::pair<std::int64_t, const char*>{7, "InRendering"},
                              {7, "JobStarted"},
                              {7, "Finished"},
                              {8, "InRendering"}}) {
    state::LiveJobEvent row;
    row.job_id = id++;
    row.user_id = user;
    row.status = status;
    ctx->realtime_store.upsert_live_job(row);
  }
  // Two deferred installs that differ in their target folder, which makes the attention count 2.
  ctx->dcc_store.pool().with([](state::Connection& c) {
    for (const char* dir : {"/a", "/b"})
      c.execute(
          "INSERT INTO plugin_install_ledger (dcc, dcc_version, plugin_version, target_dir, state) "
          "VALUES ('blender', '4.1', '1.0', ?, 'deferred')",
          std::string(dir));
  });
  lifecycle::refresh_tray_menu(a.app);
  EXPECT_EQ(a.desktop.menu_item("lifecycle.jobs")->text, "Render jobs (2 rendering)");
  EXPECT_EQ(a.desktop.menu_item("lifecycle.plugins")->text, "Plug-ins (2 need attention)");
  // Jobs and plug-ins both stand at 2 here. The badge of 5 further down, with two jobs still
  // rendering, shows that it follows the attention count.
  EXPECT_EQ(a.desktop.window("main")->badge, 2);
  // The larger of the deferred installs and the last management run counts.
  a.app.state().get<dcc::install::AutoManageState>("AutoManageState")->last_attention = 5;
  lifecycle::refresh_tray_menu(a.app);
  // The larger of 2 and 5 is shown, not their sum of 7.
  EXPECT_EQ(a.desktop.menu_item("lifecycle.plugins")->text, "Plug-ins (5 need attention)");
  EXPECT_EQ(a.desktop.window("main")->badge, 5);
  // A failed job unread in the bell counts too; another account's does not, nor a read one.
  ctx->bell_store.set_owner(7);
  for (std::int64_t owner : {7, 7, 8}) {
    state::NewBellItem item;
    item.kind = "job_failed";
    item.text_key = "app_v2.shell.bell.job_failed";
    item.at = 100 + owner;
    item.owner = owner;
    ctx->bell_store.insert_bell_item(item);
  }
  lifecycle::refresh_tray_menu(a.app);
  // 5 for the plug-ins plus the two unread items of owner 7. Counting owner 8's item as well would
  // give 8.
  EXPECT_EQ(a.desktop.window("main")->badge, 7);
  ctx->bell_store.mark_all_bell_items_read(7);
  lifecycle::refresh_tray_menu(a.app);
  EXPECT_EQ(a.desktop.window("main")->badge, 5);
  // Both sources have to be cleared: as the larger one counts, either left alone would keep the
  // plug-in text and the badge.
  ctx->dcc_store.pool().with([](state::Connection& c) { c.execute("DELETE FROM plugin_install_ledger"); });
  a.app.state().get<dcc::install::AutoManageState>("AutoManageState")->last_attention = 0;
  ctx->session_user.lock()->reset();  // signed out: no jobs are anyone's
  lifecycle::refresh_tray_menu(a.app);
  EXPECT_EQ(a.desktop.menu_item("lifecycle.jobs")->text, "Render jobs");
  EXPECT_EQ(a.desktop.menu_item("lifecycle.plugins")->text, "Plug-ins");
  // With nothing to count the badge is removed, not set to 0.
  EXPECT_EQ(a.desktop.window("main")->badge, std::nullopt);
}

TEST(TrayMenu, ALeftClickReleasedOnTheIconShowsTheWindow) {
  DataHome home;
  ShellApp a({"pmf-desktop", "--hidden"});
  a.start();
  using platform::TrayEvent;
  // Neither the press of the left button nor the release of the right one may show the window.
  // Draining before the check keeps a late reaction from going unnoticed.
  a.desktop.fire_tray_event(TrayEvent{"pmf-main-tray", platform::TrayEventKind::click, platform::MouseButton::left,
                                      platform::ButtonState::down});
  a.desktop.fire_tray_event(TrayEvent{"pmf-main-tray", platform::TrayEventKind::click, platform::MouseButton::right,
                                      platform::ButtonState::up});
  a.desktop.drain();
  EXPECT_FALSE(a.main_visible());
  a.desktop.fire_tray_event(TrayEvent{"pmf-main-tray", platform::TrayEventKind::click, platform::MouseButton::left,
                                      platform::ButtonState::up});
  a.desktop.drain();
  EXPECT_TRUE(a.main_visible());
}

TEST(TrayMenu, SwitchingTheLanguageRewritesTheTextsOnlyWhileTheFlagIsOn) {
  DataHome home;
  // Written to the database before the start, so the flag is already on when the application opens
  // its settings.
  home.put("ui_v2_last", "1");
  ShellApp a;
  a.start();
  // The spaces around the tag are trimmed before it is matched and stored.
  auto info = a.call("ui_locale_set", {{"tag", " fr-FR "}});
  ASSERT_TRUE(info && info->ok);
  EXPECT_EQ(info->value["chosen"], "fr-FR");
  EXPECT_EQ(info->value["effective"], "fr-FR");
  // ui_locale_set answers after the refresh.
  EXPECT_EQ(a.desktop.menu_item("lifecycle.exit")->text, "Quitter Plover Mantic");
  EXPECT_EQ(a.desktop.menu_item("lifecycle.pause")->text, "Mettre les transferts en pause");
  EXPECT_EQ(*a.lifecycle()->locale(), "fr-FR");

  a.ctx()->settings_store.set_app_setting("ui_v2_last", "0");
  // With the flag off the command still succeeds, but the tray falls back to English and the
  // lifecycle state holds no locale.
  ASSERT_TRUE(a.call("ui_locale_set", {{"tag", "ja"}})->ok);
  EXPECT_EQ(a.desktop.menu_item("lifecycle.exit")->text, "Exit Plover Mantic");
  EXPECT_FALSE(a.lifecycle()->locale());
}

TEST(Autostart, CommandsAnswerTheStateReadBack) {
  DataHome home;
  ShellApp a;
  a.start();
  // The seed has switched autostart on, so this first call is a real change and the repeated one
  // below finds nothing registered.
  auto r = a.call("autostart_set", {{"enabled", false}});
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(r->value, false);
  EXPECT_EQ(a.call("autostart_set", {{"enabled", false}})->value, false);  // no registration is no error
  EXPECT_TRUE(a.desktop.wait_until([&] { return !a.desktop.menu_item("lifecycle.autostart")->checked; }, 2s));
  EXPECT_EQ(a.call("autostart_set", {{"enabled", true}})->value, true);
  EXPECT_TRUE(a.desktop.wait_until([&] { return a.desktop.menu_item("lifecycle.autostart")->checked; }, 2s));
  EXPECT_EQ(a.call("autostart_get")->value, true);
  // An argument of the wrong type is answered with a plain string, whereas a failing autostart
  // facility below gives an object with code and message.
  auto bad = a.call("autostart_set", {{"enabled", "yes"}});
  EXPECT_FALSE(bad->ok);
  EXPECT_TRUE(bad->value.is_string());
  // Set after several successful calls: the next get still reports it, so the command asks the
  // desktop anew instead of returning a remembered value.
  a.desktop.set_failure(shell::HeadlessDesktop::Facility::autostart, "autostart folder not writable");
  auto failed = a.call("autostart_get");
  EXPECT_EQ(failed->value["code"], "lifecycle.autostart");
  EXPECT_EQ(failed->value["message"], "autostart folder not writable");
  a.desktop.drain();
}

}  // namespace
}  // namespace pmf::test
