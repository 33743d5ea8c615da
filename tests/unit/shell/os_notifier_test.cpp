// The OS notifier on the headless desktop: the texts handed to the
// notification service, and a refusal logged once with its kind.
#include "notify/os_notifier.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "headless_desktop.hpp"
#include "log/testing.hpp"

using pmf::notify::OsNotification;
using pmf::notify::OsNotificationKind;
using pmf::notify::OsNotifier;
using pmf::shell::HeadlessDesktop;

namespace {

// Collects the log events of one target for as long as it lives. The callback holds this, so the
// destructor has to remove it before the members go. It does so by setting an empty capture, which
// means that two of these objects should not overlap.
struct Warnings {
  std::mutex mu;
  std::vector<pmf::log::testing::CapturedEvent> seen;
  Warnings() {
    pmf::log::testing::set_capture([this](const pmf::log::testing::CapturedEvent& e) {
      // Dropping other targets lets the tests expect exact counts, whatever else is logged
      // meanwhile.
      if (e.target != "pmf_desktop_lib::notify::cmd") return;
      std::lock_guard lock(mu);
      seen.push_back(e);
    });
  }
  ~Warnings() { pmf::log::testing::set_capture({}); }
  std::vector<pmf::log::testing::CapturedEvent> get() {
    // Flushed before the lock is taken: pending events may arrive through the callback, which
    // locks mu itself, and waiting for them while holding it could deadlock.
    pmf::log::testing::flush();
    std::lock_guard lock(mu);
    return seen;
  }
};

}  // namespace

TEST(OsNotifier, ShowsTheTitleAndTheBodyOnlyWhenPresent) {
  HeadlessDesktop d;
  Warnings w;
  OsNotifier n(d);
  n.send_os_notification({{42}, "Render job #42 failed", "scene <a & b>", OsNotificationKind::failed});
  n.send_os_notification({{1, 2, 3}, "3 jobs finished", std::nullopt, OsNotificationKind::completed_batch});
  const auto shown = d.notifications();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Render job #42 failed");
  EXPECT_EQ(shown[0].body, std::optional<std::string>("scene <a & b>"));  // escaping is the shell's
  EXPECT_EQ(shown[1].title, "3 jobs finished");
  EXPECT_FALSE(shown[1].body.has_value());
  EXPECT_TRUE(w.get().empty());
}

TEST(OsNotifier, ARefusalIsOneWarningNamingTheKindAndNoRetry) {
  for (auto kind : {OsNotificationKind::failed, OsNotificationKind::completed_batch}) {
    // A fresh desktop and capture for each kind, so that the expected single warning cannot
    // include one from the previous round.
    HeadlessDesktop d;
    d.set_failure(HeadlessDesktop::Facility::notification, "no notification server");
    Warnings w;
    OsNotifier(d).send_os_notification({{5}, "t", "b", kind});  // returns normally
    const auto seen = w.get();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].level, pmf::log::Level::warn);
    EXPECT_EQ(seen[0].message, "notify: the OS refused the notification");
    // Both fields are dereferenced below, so a missing one has to stop the test here.
    ASSERT_TRUE(seen[0].field("kind") && seen[0].field("error"));
    EXPECT_EQ(*seen[0].field("kind"), kind == OsNotificationKind::failed ? "Failed" : "CompletedBatch");
    EXPECT_EQ(*seen[0].field("error"), "no notification server");
    EXPECT_TRUE(d.notifications().empty());
  }
}
