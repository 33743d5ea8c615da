// The quit protocol and the main window's close, on the whole application.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <tuple>

#include "context/app_context.hpp"
#include "lifecycle/quit.hpp"
#include "submission/submission_registry.hpp"
#include "transfer_commands/upload/registries.hpp"
#include "unit/shell/shell_app.hpp"

namespace pmf::test {
namespace {

using namespace std::chrono_literals;
using platform::DialogAnswer;

void add_download(ShellApp& a, const std::string& key) {
  a.ctx()->download_cancels.lock()->emplace(key, std::stop_source());
}
void add_upload(ShellApp& a, const std::string& key) { a.ctx()->running_uploads.lock()->emplace(key, nullptr); }

// The UI-version flag on makes the native texts follow a locale, so the page is asked.
struct WithLocale {
  explicit WithLocale(const DataHome& home, const char* locale = "de-DE") {
    home.put("ui_v2_last", "1");
    home.put("ui_locale", locale);
  }
};

TEST(QuitCensus, CountsDownloadsUploadsAndSubmissionsByTheirKeys) {
  lifecycle::RawCensus raw;
  raw.upload_keys = {"job-1", "job-2", "resume:all", "sid-a"};
  raw.cancel_keys = {"job-1", "resume:all", "resume", "autodl-77", "job-9", "autodl", "resume:"};
  using submission::SubmissionState;
  raw.user = 7;
  const std::optional<std::int64_t> mine = 7, others = 8, unowned;
  for (auto [sid, scene, state, owner] : {std::tuple{"sid-a", "a.blend", SubmissionState::uploading, mine},
                                          {"sid-a2", "a.blend", SubmissionState::creating, mine},
                                          {"sid-b", "b.blend", SubmissionState::retrying, mine},
                                          {"sid-b2", "b2.blend", SubmissionState::received, unowned},
                                          {"sid-o", "o.blend", SubmissionState::retrying, others},
                                          {"sid-c", "c.blend", SubmissionState::packaged, mine}}) {
    submission::SubmissionStatus s;
    s.submission_id = sid;
    s.scene_name = scene;
    s.state = state;
    s.owner_user_id = owner;
    raw.submissions.push_back(s);
  }
  auto c = lifecycle::build_quit_census(raw);
  // "job-1" is an upload; "resume:all" and "resume:" are sweeps, whose runs
  // have entries of their own, so neither counts as an upload; the short
  // "resume" and "autodl" are plain downloads, "autodl-77" an automatic one.
  // "sid-a" is the upload of a submission, counted among the scenes only.
  EXPECT_EQ(c.ups, 2u);
  EXPECT_EQ(c.downs, 4u);
  EXPECT_EQ(c.autos, 1u);
  EXPECT_EQ(c.plugin, (std::vector<std::string>{"a.blend", "a.blend"}));
  // The kept scenes of this account, not running: a sign-out names them too.
  EXPECT_EQ(c.kept, (std::vector<std::string>{"b.blend", "b2.blend"}));
  EXPECT_EQ(c.total(), 8u);
  EXPECT_EQ(lifecycle::quit_census_serialize(c).dump(),
            R"({"plugin":["a.blend","a.blend"],"ups":2,"downs":4,"autos":1,"kept":["b.blend","b2.blend"]})");
}

TEST(QuitProtocol, NothingInFlightExitsAtOnceAndTheCensusIsEmpty) {
  DataHome home;
  ShellApp a;
  a.start();
  auto census = a.call("transfers_census");
  ASSERT_TRUE(census && census->ok);
  EXPECT_EQ(census->value.dump(), R"({"plugin":[],"ups":0,"downs":0,"autos":0,"kept":[]})");
  a.desktop.request_exit(0);
  EXPECT_EQ(a.desktop.wait_exit(2s), 0);
  EXPECT_TRUE(a.desktop.dialogs().empty());
  EXPECT_TRUE(a.events("lifecycle-quit-ask").empty());
}

// A run whose progress said "finished" only tidies up: a quit then asks
// nothing about it, unless the user's cancel ended it (its rows are still
// being set aside as the user's).
TEST(QuitProtocol, AnUploadThatSaidFinishedIsNoTransferInFlight) {
  DataHome home;
  ShellApp a;
  a.start();
  auto runs = context::upload_registries(a.ctx());
  for (const char* id : {"job-done", "job-cancelled"}) {
    runs.runs->lock()->emplace(id, std::make_shared<transport::RunningUpload>());
    transport::ProgressEvent moving;
    moving.total_files = 2;
    transfer_commands::upload::publish_upload_progress(runs, id)(moving);
  }
  EXPECT_EQ(a.call("transfers_census")->value["ups"], 2);
  ASSERT_TRUE(runs.runs->lock()->at("job-cancelled")->cancel_by_user());
  for (const char* id : {"job-done", "job-cancelled"}) {
    transport::ProgressEvent last;
    last.total_files = 2;
    last.finished = true;
    transfer_commands::upload::publish_upload_progress(runs, id)(last);
  }
  EXPECT_EQ(a.call("transfers_census")->value["ups"], 1);
  transfer_commands::upload::forget_running_upload(*runs.runs, *runs.channels, "job-cancelled");
  a.desktop.request_exit(0);
  EXPECT_EQ(a.desktop.wait_exit(2s), 0);
  EXPECT_TRUE(a.desktop.dialogs().empty());
}

TEST(QuitProtocol, TheRestartCodeIsNeverHeld) {
  DataHome home;
  ShellApp a;
  a.start();
  add_upload(a, "job-1");
  a.desktop.request_exit(platform::kRestartExitCode);
  EXPECT_EQ(a.desktop.wait_exit(2s), platform::kRestartExitCode);
}

TEST(QuitProtocol, WithoutALocaleTheNativeDialogAsksOnceInEnglish) {
  DataHome home;
  ShellApp a;
  a.start();
  add_download(a, "job-5");
  a.desktop.request_exit(0);
  a.desktop.drain();
  ASSERT_EQ(a.desktop.dialogs().size(), 1u);
  auto d = a.desktop.dialogs()[0];
  EXPECT_EQ(d.title, "Quit Plover Mantic?");
  // The work is taken up at the next start: the question says so.
  EXPECT_EQ(d.message,
            "1 transfer in progress — quitting interrupts it, and it goes on at the next start. Quit anyway?");
  EXPECT_EQ(d.buttons.ok_label, "Quit anyway");
  EXPECT_EQ(d.buttons.cancel_label, "Keep running");
  EXPECT_TRUE(a.events("lifecycle-quit-ask").empty());
  // A second request while the question is on screen opens no second dialog.
  a.desktop.request_exit(0);
  a.desktop.drain();
  EXPECT_EQ(a.desktop.dialogs().size(), 1u);
  ASSERT_TRUE(a.desktop.answer_dialog(0, DialogAnswer{DialogAnswer::Kind::cancel, ""}));
  EXPECT_EQ(a.desktop.wait_exit(200ms), std::nullopt);
  // Keeping it running asks again next time, now with the plural text.
  add_upload(a, "job-6");
  a.desktop.request_exit(0);
  a.desktop.drain();
  ASSERT_EQ(a.desktop.dialogs().size(), 2u);
  EXPECT_EQ(a.desktop.dialogs()[1].message,
            "2 transfers in progress — quitting interrupts them, and they go on at the next start. Quit anyway?");
  ASSERT_TRUE(a.desktop.answer_dialog(1, DialogAnswer{DialogAnswer::Kind::custom, "Quit anyway"}));
  EXPECT_EQ(a.desktop.wait_exit(2s), 0);
}

TEST(QuitProtocol, ThePageIsAskedAndOnlyTheLatestAskCanBeConfirmed) {
  DataHome home;
  WithLocale locale(home);
  ShellApp a;
  a.start();
  auto stale = a.call("lifecycle_quit_confirm", {{"seq", 0}});
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->value["code"], "lifecycle.stale-quit");
  EXPECT_EQ(stale->value["message"], "a newer quit ask is open");
  stale = a.call("lifecycle_quit_confirm", {{"seq", 1}});  // before any ask
  EXPECT_EQ(stale->value["code"], "lifecycle.stale-quit");

  add_download(a, "autodl-12");
  a.desktop.request_exit(0);
  a.desktop.request_exit(0);
  a.desktop.drain();
  auto asks = a.events("lifecycle-quit-ask");
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[0].dump(), R"({"seq":1,"census":{"plugin":[],"ups":0,"downs":1,"autos":1,"kept":[]}})");
  EXPECT_EQ(asks[1]["seq"], 2);
  stale = a.call("lifecycle_quit_confirm", {{"seq", 1}});
  EXPECT_EQ(stale->value["code"], "lifecycle.stale-quit");
  EXPECT_EQ(a.desktop.wait_exit(100ms), std::nullopt);
  // The confirmation needs no acknowledgement and does not wait for the download.
  auto ok = a.call("lifecycle_quit_confirm", {{"seq", 2}});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(a.desktop.wait_exit(2s), 0);
  EXPECT_TRUE(a.desktop.dialogs().empty());
}

TEST(QuitProtocol, AnAcknowledgedAskShowsNoDialogAndAnUnansweredOneFallsBack) {
  DataHome home;
  WithLocale locale(home);
  ShellApp a;
  a.start();
  add_upload(a, "job-1");
  a.desktop.request_exit(0);
  a.desktop.request_exit(0);
  a.desktop.drain();
  ASSERT_EQ(a.events("lifecycle-quit-ask").size(), 2u);
  ASSERT_TRUE(a.call("lifecycle_quit_ack", {{"seq", 5}})->ok);
  EXPECT_EQ(a.lifecycle()->acked_seq.load(), 2u);  // clamped to the latest ask
  std::this_thread::sleep_for(lifecycle::kQuitAskTimeout + 300ms);
  a.desktop.drain();
  EXPECT_TRUE(a.desktop.dialogs().empty());
  EXPECT_EQ(a.desktop.wait_exit(10ms), std::nullopt);  // held, never confirmed

  // Ask 3 is not acknowledged: after 1.5 s the native dialog asks in the locale.
  a.desktop.request_exit(0);
  EXPECT_TRUE(a.desktop.wait_until([&] { return !a.desktop.dialogs().empty(); }, 3s));
  auto d = a.desktop.dialogs()[0];
  EXPECT_EQ(d.title, "Plover Mantic beenden?");
  EXPECT_EQ(d.message,
            "1 Übertragung läuft – beim Beenden wird sie unterbrochen und beim nächsten Start fortgesetzt. Trotzdem "
            "beenden?");
  EXPECT_EQ(d.buttons.ok_label, "Trotzdem beenden");
  ASSERT_TRUE(a.desktop.answer_dialog(0, DialogAnswer{DialogAnswer::Kind::ok, ""}));
  EXPECT_EQ(a.desktop.wait_exit(2s), 0);
}

TEST(QuitProtocol, TheTrayExitBringsBackAHiddenOrClosedWindowBeforeAsking) {
  DataHome home;
  ShellApp a({"pmf-desktop", "--hidden"});
  a.start();
  ASSERT_FALSE(a.main_visible());
  auto registry = a.app.state().get<submission::SubmissionRegistry>("SubmissionRegistry");
  registry->register_submission("s1", "shot.blend", "blend", false, std::nullopt, false, std::nullopt);
  registry->update_submission_progress("s1", submission::SubmissionProgress{1, 10, 0, 1, 5, -1, false, false});
  a.desktop.pick_menu_item("lifecycle.exit");
  a.desktop.drain();
  EXPECT_TRUE(a.main_visible());
  EXPECT_TRUE(a.desktop.window("main")->focused);
  ASSERT_EQ(a.desktop.dialogs().size(), 1u);
  a.desktop.answer_dialog(0, DialogAnswer{DialogAnswer::Kind::dismissed, ""});
  EXPECT_EQ(a.desktop.wait_exit(100ms), std::nullopt);

  // After a real close the window is rebuilt from the configuration first.
  ASSERT_TRUE(a.call("app_settings_set", {{"closeHides", false}})->ok);
  EXPECT_FALSE(a.desktop.user_close_window("main"));  // no locale: the close goes through
  a.desktop.drain();
  EXPECT_TRUE(a.desktop.wait_until([&] { return a.desktop.dialogs().size() == 2; }, 2s));
  auto w = a.desktop.window("main");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->visible);
  EXPECT_EQ(w->config.width, 1280);
  EXPECT_EQ(w->config.min_height, 560);
  EXPECT_FALSE(w->config.decorations);
}

TEST(MainWindowClose, HidesToTheTrayAndTellsThePageOnlyTheFirstTime) {
  DataHome home;
  {
    ShellApp a;
    a.start();
    add_download(a, "job-1");
    EXPECT_TRUE(a.desktop.user_close_window("main"));
    a.desktop.drain();
    EXPECT_FALSE(a.main_visible());
    auto notices = a.events("lifecycle-hidden-first");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0],
              "Plover Mantic keeps running in the tray so uploads and downloads continue. Right-click the "
              "tray icon to exit.");
    // Seen on the desktop: the window that could show it is hidden now.
    auto shown = a.desktop.notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Plover Mantic");
    EXPECT_EQ(shown[0].body, notices[0].get<std::string>());
    EXPECT_TRUE(a.events("lifecycle-quit-ask").empty());
    a.desktop.fire_second_instance({"pmf-desktop", "--hidden"}, "/");
    a.desktop.drain();
    EXPECT_TRUE(a.main_visible());
    EXPECT_TRUE(a.desktop.user_close_window("main"));
    a.desktop.drain();
    EXPECT_EQ(a.events("lifecycle-hidden-first").size(), 1u);
    EXPECT_EQ(a.desktop.notifications().size(), 1u);
    EXPECT_TRUE(a.desktop.wait_until(
        [&] { return a.ctx()->settings_store.get_app_setting("first_close_toast_shown") == "1"; }, 2s));
  }
  ShellApp again;  // the notice is not given in a later run either
  again.start();
  EXPECT_TRUE(again.desktop.user_close_window("main"));
  again.desktop.drain();
  EXPECT_TRUE(again.events("lifecycle-hidden-first").empty());
}

TEST(MainWindowClose, WithHidingOffTheCloseGoesThroughOrIsHeldToAsk) {
  DataHome home;
  WithLocale locale(home, "ja");
  home.put("close_hides", "0");
  ShellApp a;
  a.start();
  // Two downloads with a locale: held, and the page is asked.
  add_download(a, "job-1");
  add_download(a, "job-2");
  EXPECT_TRUE(a.desktop.user_close_window("main"));
  a.desktop.drain();
  auto asks = a.events("lifecycle-quit-ask");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0]["census"]["downs"], 2);
  // Nothing in flight: the window is destroyed, and with it the process.
  a.ctx()->download_cancels.lock()->clear();
  EXPECT_FALSE(a.desktop.user_close_window("main"));
  EXPECT_EQ(a.desktop.wait_exit(2s), 0);
}

TEST(MainWindowClose, WithoutATrayACloseBehavesAsWithHidingOff) {
  DataHome home;
  ShellApp a;
  a.desktop.set_failure(shell::HeadlessDesktop::Facility::tray, "no tray here");
  a.start();
  EXPECT_FALSE(a.lifecycle()->has_tray());
  EXPECT_FALSE(a.desktop.user_close_window("main"));
}

}  // namespace
}  // namespace pmf::test
