/*
 * Drives the headless desktop through its public calls and reads back what it recorded. A test
 * fills a DesktopHandlers, moves it into start or run, then acts from its own thread, while the
 * loop that start launches runs on another. Handlers capture the test's locals by reference, so a
 * value they write may be read only after a promise, wait_exit or a desktop call that returns once
 * the handler is done. The last test puts a DesktopWrapper subclass in front of the same desktop
 * to check what is forwarded.
 */
#include "headless_desktop.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "util/error.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::platform;
using pmf::shell::HeadlessDesktop;
using namespace std::chrono_literals;

TEST(HeadlessDesktop, ReadyRunsOnTheLoopThreadAfterTheConfiguredWindowsExist) {
  HeadlessDesktop d;
  std::thread::id ready_thread;
  bool had_main = false;
  DesktopHandlers h;
  h.on_ready = [&] {
    ready_thread = std::this_thread::get_id();
    had_main = d.has_window("main");
    EXPECT_TRUE(d.is_main_thread());
  };
  d.start(std::move(h));
  // had_main and ready_thread are plain locals written on the loop thread. Reading them here
  // without a lock relies on start returning only after on_ready has finished.
  EXPECT_TRUE(had_main);
  EXPECT_NE(ready_thread, std::this_thread::get_id());
  EXPECT_FALSE(d.is_main_thread());
  EXPECT_FALSE(d.window("main")->visible) << "the main window is created hidden";

  std::promise<std::thread::id> where;
  // The return value is asserted first because a refused task would never fulfil the promise, and
  // the get below would then block forever.
  ASSERT_TRUE(d.run_on_main_thread([&] { where.set_value(std::this_thread::get_id()); }));
  EXPECT_EQ(where.get_future().get(), ready_thread);
}

TEST(HeadlessDesktop, RunReturns101WhenSetupFails) {
  HeadlessDesktop d;
  DesktopHandlers h;
  // run turns an exception that leaves on_ready into its return value, so the caller sees 101
  // rather than the Error.
  h.on_ready = [] { throw Error("init AppContext: disk on fire"); };
  EXPECT_EQ(d.run(std::move(h)), 101);
}

TEST(HeadlessDesktop, ExitRequestsCanBeHeldAndCarryTheirCode) {
  HeadlessDesktop d;
  std::vector<std::optional<int>> seen;
  bool hold = true;
  DesktopHandlers h;
  h.on_exit_requested = [&](ExitRequest& r) {
    seen.push_back(r.code);
    // hold stays true for the whole test. Code 0 is therefore held, while the restart code gets
    // through because of its value, not because the flag changed.
    if (hold && r.code != kRestartExitCode) r.prevent();
  };
  d.start(std::move(h));
  d.request_exit(0);
  // Lets the loop work off the request first, so that the timeout on the next line shows a held
  // exit and not one still waiting in the queue.
  d.drain();
  EXPECT_EQ(d.wait_exit(10ms), std::nullopt);
  d.request_exit(kRestartExitCode);
  EXPECT_EQ(d.wait_exit(5s), kRestartExitCode);
  EXPECT_EQ(seen, (std::vector<std::optional<int>>{0, kRestartExitCode}));
  EXPECT_FALSE(d.run_on_main_thread([] {})) << "the loop has ended";
}

TEST(HeadlessDesktop, ClosingTheLastWindowRaisesAnExitRequestWithoutCode) {
  HeadlessDesktop d;
  std::vector<WindowEventKind> events;
  // Two levels of optional keep two cases apart: the outer one is empty if the handler never ran,
  // the inner one if it ran for a request that carried no code.
  std::optional<std::optional<int>> exit_code;
  bool prevent = true;
  DesktopHandlers h;
  h.on_window_event = [&](WindowEvent& ev) {
    events.push_back(ev.kind);
    if (ev.kind == WindowEventKind::close_requested && prevent) ev.prevent_close();
  };
  h.on_exit_requested = [&](ExitRequest& r) { exit_code = r.code; };
  d.start(std::move(h));
  // The result tells whether the window survived: true here because the handler prevents the
  // close, false below once prevent is off and the window is destroyed.
  EXPECT_TRUE(d.user_close_window("main"));
  EXPECT_TRUE(d.has_window("main"));
  prevent = false;
  EXPECT_FALSE(d.user_close_window("main"));
  EXPECT_FALSE(d.has_window("main"));
  // A request without a code still ends the loop with a definite value, 0.
  EXPECT_EQ(d.wait_exit(5s), 0);
  // Each of the two attempts raises close_requested, but only the second goes on to destroyed; a
  // prevented close must not report the window as gone.
  EXPECT_EQ(events, (std::vector<WindowEventKind>{WindowEventKind::close_requested, WindowEventKind::close_requested,
                                                  WindowEventKind::destroyed}));
  ASSERT_TRUE(exit_code);
  EXPECT_EQ(*exit_code, std::nullopt);
}

TEST(HeadlessDesktop, WindowOperationsFromAWorkerRunOnTheLoop) {
  HeadlessDesktop d;
  d.start({});
  std::thread worker([&] {
    d.show_window("main");
    d.minimize_window("main");
    d.unminimize_window("main");
    d.focus_window("main");
    d.set_zoom("main", 1.25);
    d.set_badge_count("main", 3);
  });
  worker.join();
  // Nothing drains the loop between the join and this read, so the worker's calls must already be
  // in effect, or at least ordered ahead of it.
  auto w = d.window("main");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->minimized);
  EXPECT_TRUE(w->focused);
  EXPECT_DOUBLE_EQ(w->zoom, 1.25);
  EXPECT_EQ(w->badge, 3);
  // nullopt takes the badge away altogether, which is a different state from a badge showing a
  // number.
  d.set_badge_count("main", std::nullopt);
  EXPECT_EQ(d.window("main")->badge, std::nullopt);
  EXPECT_THROW(d.show_window("gone"), Error);
  // start has already created the main window, so a second one from the same configuration is
  // refused instead of replacing it.
  EXPECT_THROW(d.create_window(HeadlessDesktop::main_window_config()), Error);
}

TEST(HeadlessDesktop, TrayMenuDialogsAndFailures) {
  HeadlessDesktop d;
  std::vector<std::string> picked;
  DesktopHandlers h;
  h.on_menu_event = [&](const std::string& id) { picked.push_back(id); };
  d.start(std::move(h));

  TraySpec tray;
  tray.id = "pmf-main-tray";
  tray.icon = {1, 1, {0, 0, 0, 255}};
  auto entry = [](MenuEntryKind kind, std::string id, std::string text) {
    MenuEntry e;
    e.kind = kind;
    e.id = std::move(id);
    e.text = std::move(text);
    return e;
  };
  tray.menu = {entry(MenuEntryKind::item, "lifecycle.open", "Open"), entry(MenuEntryKind::separator, "", ""),
               entry(MenuEntryKind::check_item, "lifecycle.pause", "Pause")};
  d.create_tray(tray);
  // The same spec a second time throws; the tray made first stays and its entries are the ones
  // changed below.
  EXPECT_THROW(d.create_tray(tray), Error);
  d.set_menu_item_text("lifecycle.open", "Öffnen");
  d.set_menu_item_checked("lifecycle.pause", true);
  EXPECT_EQ(d.menu_item("lifecycle.open")->text, "Öffnen");
  EXPECT_TRUE(d.menu_item("lifecycle.pause")->checked);
  EXPECT_THROW(d.set_menu_item_checked("lifecycle.open", true), Error) << "not a check item";
  EXPECT_THROW(d.set_menu_item_text("nope", "x"), Error);
  // This id is not among the entries built above, yet it arrives: the pick goes to on_menu_event
  // without a lookup in the menu.
  d.pick_menu_item("lifecycle.exit");
  EXPECT_EQ(picked, std::vector<std::string>{"lifecycle.exit"});

  std::promise<DialogAnswer> first, second;
  auto dialog = [](std::string title) {
    MessageDialog m;
    m.title = std::move(title);
    m.message = "m";
    return m;
  };
  // An answer queued beforehand is used up by the next dialog shown. The first dialog gets "Quit"
  // at once; the second finds the queue empty and stays open until answer_dialog is called.
  d.queue_dialog_answer({DialogAnswer::Kind::custom, "Quit"});
  d.show_message_dialog(dialog("t"), [&](DialogAnswer a) { first.set_value(a); });
  d.show_message_dialog(dialog("t2"), [&](DialogAnswer a) { second.set_value(a); });
  EXPECT_EQ(first.get_future().get().label, "Quit");
  EXPECT_EQ(d.dialogs().size(), 2u);
  // Dialogs are addressed by position from zero, and answered ones keep their place, so 1 is still
  // the second dialog although the first is done.
  EXPECT_TRUE(d.answer_dialog(1, {DialogAnswer::Kind::dismissed, ""}));
  EXPECT_FALSE(d.answer_dialog(1, {DialogAnswer::Kind::ok, ""})) << "answered once";
  EXPECT_EQ(second.get_future().get().kind, DialogAnswer::Kind::dismissed);

  d.autostart_enable();
  EXPECT_TRUE(d.autostart_is_enabled());
  // From here on autostart calls throw an Error with exactly this text, until the failure is
  // cleared with nullopt.
  d.set_failure(HeadlessDesktop::Facility::autostart, "registry says no");
  try {
    d.autostart_disable();
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "registry says no");
  }
  // The refused disable must have left the registration as it was. The failure is still set at
  // this point.
  EXPECT_TRUE(d.autostart_registered());
  d.set_failure(HeadlessDesktop::Facility::autostart, std::nullopt);
  d.autostart_disable();
  EXPECT_FALSE(d.autostart_is_enabled());

  d.show_notification({"Job done", "frames 1-10"});
  ASSERT_EQ(d.notifications().size(), 1u);
  EXPECT_EQ(d.notifications()[0].title, "Job done");
}

TEST(HeadlessDesktop, SecondInstanceAndPageMessagesReachTheHandlersOnTheLoop) {
  HeadlessDesktop d;
  std::promise<std::pair<std::vector<std::string>, std::string>> second;
  std::promise<PageMessage> page;
  DesktopHandlers h;
  h.on_second_instance = [&](std::vector<std::string> args, std::string cwd) {
    EXPECT_TRUE(d.is_main_thread());
    second.set_value({std::move(args), std::move(cwd)});
  };
  h.on_page_message = [&](const PageMessage& m) { page.set_value(m); };
  d.start(std::move(h));
  d.fire_second_instance({"pmf-desktop", "--hidden"}, "/tmp");
  auto [args, cwd] = second.get_future().get();
  EXPECT_EQ(args, (std::vector<std::string>{"pmf-desktop", "--hidden"}));
  EXPECT_EQ(cwd, "/tmp");
  // The false is the local_origin flag. The desktop hands the message on with the flag unchanged,
  // leaving it to the handler to decide what to do with a foreign origin.
  d.post_page_message({"main", false, "{}"});
  auto m = page.get_future().get();
  EXPECT_FALSE(m.local_origin);
  EXPECT_EQ(m.text, "{}");

  d.deliver_page_message("main", "one");
  // A label without a window is dropped silently: no exception and no record. That is why two
  // messages are expected below, "one" and the single copy of "two" for the only window.
  d.deliver_page_message("ghost", "dropped");
  d.broadcast_page_message("two");
  auto msgs = d.page_messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].text, "one");
  EXPECT_EQ(msgs[1].text, "two");

  // A listener that takes them over (a long-running serve): none is kept.
  std::vector<std::string> heard;
  d.set_page_listener([&](const HeadlessDesktop::DeliveredMessage& m) { heard.push_back(m.label + ":" + m.text); },
                      HeadlessDesktop::PageRecord::not_kept);
  d.deliver_page_message("main", "three");
  d.broadcast_page_message("four");
  // heard has no lock, so the listener must have run before each call returns. For a broadcast it
  // is given the label of the window reached, here main.
  EXPECT_EQ(heard, (std::vector<std::string>{"main:three", "main:four"}));
  EXPECT_EQ(d.page_messages().size(), 2u);
}

#include "platform/desktop_wrapper.hpp"

namespace {
// Makes the opener fail, forwards everything else.
class NoBrowser final : public pmf::platform::DesktopWrapper {
 public:
  using DesktopWrapper::DesktopWrapper;
  // Throws without calling the wrapped desktop, so the attempt leaves no trace in its opener
  // record.
  void open_url(const std::string&) override { throw pmf::util::Error("no browser"); }
};
}  // namespace

TEST(DesktopWrapper, OverridesOneCallAndForwardsTheRest) {
  HeadlessDesktop d;
  d.start({});
  NoBrowser w(d);
  EXPECT_THROW(w.open_url("https://x"), Error);
  w.open_path("/tmp");
  w.show_window("main");
  EXPECT_TRUE(d.window("main")->visible);
  // One call, not two: open_path was forwarded, whereas the overridden open_url never got as far
  // as the desktop.
  ASSERT_EQ(d.opener_calls().size(), 1u);
  EXPECT_EQ(d.opener_calls()[0].target, "/tmp");
}
