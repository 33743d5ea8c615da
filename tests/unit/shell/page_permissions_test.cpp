/*
 * Checks which commands a page may call, and what happens to the window when a call is let through
 * or refused. The first tests query the permission table, acl_allows and glob_match directly, with
 * no application running. The later ones each build an AppOnDesktop, start it before the first
 * call, send commands as a given window, and then look at both the answer and the desktop's state.
 * A refused command must therefore carry the right text and also leave no trace.
 */
#include "app/page_permissions.hpp"

#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "app_fixture.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::app;

TEST(PagePermissions, ResolvedTableCounts) {
  const auto& t = allowed_commands();
  std::size_t grants = 0;
  std::vector<std::string> doubled;
  for (const auto& [key, g] : t) {
    grants += g.size();
    if (g.size() == 2) doubled.push_back(key);
    for (const auto& grant : g) {
      // Holds for every grant in the table: a single one that let in a remote page or a window
      // other than main would fail here, with its key printed.
      EXPECT_TRUE(grant.local_only) << key;
      EXPECT_EQ(grant.window_patterns, std::vector<std::string>{"main"}) << key;
      EXPECT_TRUE(grant.webview_patterns.empty()) << key;
    }
  }
  EXPECT_EQ(t.size(), 109u);
  // The totals fit together: 106 keys with one grant and the 3 doubled ones with two make 106 + 6
  // = 112.
  EXPECT_EQ(grants, 112u);
  // Vectors compare in order, so this also needs the table to iterate in key order.
  EXPECT_EQ(doubled,
            (std::vector<std::string>{"plugin:app|version", "plugin:dialog|open", "plugin:window|is_maximized"}));
  std::map<std::string, int> per_plugin;
  // "plugin:" is 7 characters long. In "plugin:app|version" the bar is at index 10, so substr(7,
  // 3) gives "app".
  for (const auto& [key, g] : t) per_plugin[key.substr(7, key.find('|') - 7)]++;
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                    {"dialog", 3},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"updater", 4},
                                                    {"webview", 4},
                                                    {"window", 38}}));
}

TEST(PagePermissions, AccessCheck) {
  struct Case {
    const char* key;
    const char* window;
    bool local;
    bool allowed;
  };
  // The refused rows stay close to allowed ones: a label that differs in case or has a suffix, a
  // remote page, a command of a known plugin that was not granted. The last two keys lack a
  // command or even a plugin name, and must be refused like any unknown key.
  const Case cases[] = {
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|minimize", "main", true, true},
      {"plugin:window|toggle_maximize", "main", true, true},
      {"plugin:window|close", "main", true, true},
      {"plugin:window|start_dragging", "settings", true, false},
      {"plugin:window|close", "Main", true, false},
      {"plugin:window|minimize", "main2", true, false},
      {"plugin:window|minimize", "main", false, false},
      {"plugin:app|version", "main", false, false},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:shell|open", "main", true, false},
      {"plugin:opener|open_url", "main", true, false},
      {"plugin:notification|notify", "main", true, false},
      {"plugin:autostart|enable", "main", true, false},
      {"plugin:dialog|ask", "main", true, false},
      {"plugin:dialog|confirm", "main", true, false},
      {"plugin:dialog|message", "main", true, true},
      {"plugin:updater|check", "main", true, true},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:webview|set_webview_zoom", "main", true, false},
      {"plugin:window|create", "main", true, false},
      {"plugin:window", "main", true, false},
      {"plugin:", "main", true, false},
  };
  // The label fills the first two fields of PageCaller, so no row has them differ.
  for (const auto& c : cases)
    EXPECT_EQ(acl_allows(c.key, PageCaller{c.window, c.window, c.local}), c.allowed)
        << c.key << " from " << c.window << (c.local ? " (local)" : " (remote)");
}

TEST(PagePermissions, GlobMatch) {
  // A pattern has to cover the whole text: a match of only the beginning, as in the next line, is
  // not enough.
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "mai"));
  EXPECT_TRUE(glob_match("m*", "main"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("ma?n", "main"));
  EXPECT_FALSE(glob_match("ma?n", "maan2"));
  // The first star takes "xx", the second "YY", and the literal a and n match between and after
  // them.
  EXPECT_TRUE(glob_match("*a*n", "xxaYYn"));
}

TEST(PagePermissions, RefusalsAreBareStringsAndAppCommandsOnlyFromTheMainLocalPage) {
  test::AppOnDesktop a;
  a.start();
  // A real second window, so that its minimized flag can be read after the refusal.
  a.desktop.create_window({.label = "other", .title = "o", .url = "index.html"});
  auto ans = a.call("plugin:window|set_size", {{"label", "main"}});
  ASSERT_TRUE(ans);
  EXPECT_FALSE(ans->ok);
  EXPECT_EQ(ans->value, "Command plugin:window|set_size not allowed by ACL");
  ans = a.call("plugin:window|minimize", Json::object(), "other");
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->value, "Command plugin:window|minimize not allowed by ACL");
  EXPECT_FALSE(a.desktop.window("other")->minimized);
  ans = a.call("plugin:window|minimize", Json::object(), "main", /*local=*/false);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->value, "Command plugin:window|minimize not allowed by ACL");
  // Application commands reach files, accounts and links: only the app's
  // own page in the main window may call them.
  ans = a.call("os_platform", Json::object(), "main", /*local=*/true);
  ASSERT_TRUE(ans);
  EXPECT_TRUE(ans->ok);
  // Of the four pairs of label and locality, os_platform above took the allowed one; these are the
  // other three.
  for (auto [label, local] : {std::pair{"other", true}, std::pair{"other", false}, std::pair{"main", false}}) {
    ans = a.call("open_external", {{"url", "https://plovermantic.example/"}}, label, local);
    ASSERT_TRUE(ans);
    EXPECT_FALSE(ans->ok);
    EXPECT_EQ(ans->value, "Command open_external not allowed by ACL");
  }
  // An answer alone would not show that the link stayed unopened.
  EXPECT_TRUE(a.desktop.opener_calls().empty());
}

TEST(FrameworkCommands, WindowControlsActOnTheCallingWindow) {
  test::AppOnDesktop a;
  a.start();
  // Uses EXPECT, since ASSERT returns without a value and cannot be used in a lambda that returns
  // one. With no answer it yields a null Json and the test goes on.
  auto ok = [&](const char* cmd) {
    auto ans = a.call(cmd);
    EXPECT_TRUE(ans && ans->ok) << cmd << (ans ? ans->text : " no answer");
    return ans ? ans->value : Json();
  };
  ok("plugin:window|show");
  EXPECT_TRUE(a.desktop.window("main")->visible);
  ok("plugin:window|start_dragging");
  EXPECT_EQ(a.desktop.window("main")->drags, 1);
  ok("plugin:window|minimize");
  EXPECT_TRUE(a.desktop.window("main")->minimized);
  ok("plugin:window|unminimize");
  ok("plugin:window|set_focus");
  EXPECT_FALSE(a.desktop.window("main")->minimized);
  EXPECT_TRUE(a.desktop.window("main")->focused);
  EXPECT_EQ(ok("plugin:window|is_maximized"), false);
  ok("plugin:window|toggle_maximize");
  EXPECT_EQ(ok("plugin:window|is_maximized"), true);
  // Starts from the maximized state just confirmed, so this toggle has to turn it off.
  ok("plugin:window|internal_toggle_maximize");
  EXPECT_FALSE(a.desktop.window("main")->maximized);
  ok("plugin:window|maximize");
  ok("plugin:window|unmaximize");
  EXPECT_FALSE(a.desktop.window("main")->maximized);
  ok("plugin:window|hide");
  EXPECT_FALSE(a.desktop.window("main")->visible);

  auto ans = a.call("plugin:dialog|save");
  ASSERT_TRUE(ans);
  EXPECT_FALSE(ans->ok);
  // Not the ACL wording: this refusal is about the platform, not about the caller's permission.
  EXPECT_EQ(ans->value, "Command plugin:dialog|save is not supported on this platform");
}

TEST(FrameworkCommands, CloseGoesThroughTheWindowEventHandler) {
  test::AppOnDesktop a;
  int closes = 0;
  platform::DesktopHandlers h;
  // The test installs its own handlers instead of calling a.start(), so it must pass page messages
  // on to the app itself for the call below to be answered.
  h.on_page_message = [&](const platform::PageMessage& m) { app::handle_page_message(a.app, m); };
  h.on_window_event = [&](platform::WindowEvent& ev) {
    if (ev.kind == platform::WindowEventKind::close_requested) {
      ++closes;
      // Cancelling the close keeps the window in existence; hiding it is then the handler's own
      // choice.
      ev.prevent_close();
      a.desktop.hide_window(ev.label);
    }
  };
  a.desktop.start(std::move(h));
  // Shown first, so that being hidden at the end can only come from what follows.
  a.desktop.show_window("main");
  auto ans = a.call("plugin:window|close");
  ASSERT_TRUE(ans);
  EXPECT_TRUE(ans->ok);
  // The close request must have been raised exactly once by the time the call is answered.
  EXPECT_EQ(closes, 1);
  ASSERT_TRUE(a.desktop.has_window("main"));
  EXPECT_FALSE(a.desktop.window("main")->visible);
}
