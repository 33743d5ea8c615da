/*
 * Checks how changes inside the application become the JSON text a page receives. The sinks and
 * the publisher work through the application's link, emit_page_event through the app or the link,
 * and the result is an event message with a name and a payload, recorded by the headless desktop.
 * The tests also cover destroyed windows, refused names and sends that go on after the application
 * has ended. A separate group covers reading a numeric user id out of an account key.
 */
#include "command/page_events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "api/client.hpp"
#include "app/app.hpp"
#include "headless_desktop.hpp"
#include "util/error.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::app;
using namespace pmf::command;
using pmf::api::make_signed_in_user_provider;
using pmf::api::parse_sub_user_id;

namespace {

// Member order matters: app is built on desktop, so desktop is declared first, which also makes it
// the last to be destroyed. The loop starts only once both exist.
struct Fixture {
  Fixture() : app(desktop, pmf::platform::system_clock()) { desktop.start({}); }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (auto& m : desktop.page_messages()) out.push_back(m.text);
    return out;
  }
  shell::HeadlessDesktop desktop;
  App app;
};

}  // namespace

TEST(PageEvents, TransfersSinkPayloads) {
  Fixture f;
  auto sink = make_transfers_sink(f.app.link());
  // A change that names no transfers still sends "ids" as an empty array, so the page can read the
  // field without checking for it.
  sink(TransfersChanged{});
  sink(TransfersChanged{{42, -1, 7}});
  sink(DownloadDestUnavailable{pmf::command::Code::downloads_disk_full, "/home/u/Out \"1\"", "download"});
  EXPECT_EQ(
      f.texts(),
      (std::vector<std::string>{
          R"({"kind":"event","event":"transfers-changed","payload":{"ids":[]}})",
          R"({"kind":"event","event":"transfers-changed","payload":{"ids":[42,-1,7]}})",
          R"({"kind":"event","event":"download-dest-unavailable","payload":{"code":"downloads.disk-full","dest":"/home/u/Out \"1\"","kind":"download"}})",
      }));
}

TEST(PageEvents, PublisherKeepsTheStatusKeyOrder) {
  Fixture f;
  // Insertion order has to survive into the text. An object that sorted its keys would put
  // sceneName first and fail the comparison.
  OrderedJson status = {{"submissionId", "s1"}, {"state", "uploading"}, {"sceneName", "a.blend"}};
  make_submission_status_publisher(f.app.link())(status);
  ASSERT_EQ(f.texts().size(), 1u);
  EXPECT_EQ(
      f.texts()[0],
      R"({"kind":"event","event":"plugin-submission","payload":{"submissionId":"s1","state":"uploading","sceneName":"a.blend"}})");
}

TEST(PageEvents, ReachHiddenWindowsAndNativeListenersNotDestroyedOnes) {
  Fixture f;
  std::vector<std::string> heard;
  f.app.listen("bell-changed", [&](const std::string& payload) { heard.push_back(payload); });
  f.desktop.hide_window("main");
  emit_page_event(f.app, events::kBellChanged, Json(nullptr));
  EXPECT_EQ(f.texts(), std::vector<std::string>{R"({"kind":"event","event":"bell-changed","payload":null})"});
  EXPECT_EQ(heard, std::vector<std::string>{"null"});

  f.desktop.close_window("main");  // nobody prevents it: destroyed
  ASSERT_FALSE(f.desktop.has_window("main"));
  EXPECT_NO_THROW(emit_page_event(f.app, events::kLifecyclePaused, Json(true)));
  EXPECT_NO_THROW(make_transfers_sink(f.app.link())(TransfersChanged{{1}}));
  // Still the one message from before the close: the two sends after it neither threw nor were
  // recorded.
  EXPECT_EQ(f.texts().size(), 1u);
}

// The sinks' threads may outlive the application: its end waits for a send
// under way, and no send reaches it (or touches it) after, while the
// desktop lives on.
TEST(PageEvents, SendsThroughTheLinkEndWithTheApplication) {
  // Built by hand instead of through Fixture, because the application has to end while the desktop
  // stays alive to count messages.
  shell::HeadlessDesktop desktop;
  desktop.start({});
  auto app = std::make_unique<App>(desktop, pmf::platform::system_clock());
  // This shared copy keeps the link object valid after the application is gone, as do the sink and
  // the publisher made from it.
  const std::shared_ptr<HostLink> link = app->link();
  auto sink = make_transfers_sink(link);
  auto publish = make_submission_status_publisher(link);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop.load()) sink(TransfersChanged{{1}});
  });
  while (desktop.page_messages().empty()) std::this_thread::yield();
  // The sender is still looping when the application ends. Once reset returns no further send may
  // get through, so the count taken next is final, and it is compared again after the sender has
  // been joined.
  app.reset();
  const std::size_t at_end = desktop.page_messages().size();
  sink(TransfersChanged{{2}});
  publish(OrderedJson{{"submissionId", "s1"}});
  emit_page_event(*link, events::kBellChanged, Json(nullptr));
  // with reports false when there is no application left to hand to the callback.
  EXPECT_FALSE(link->with([](Host&) {}));
  stop.store(true);
  sender.join();
  EXPECT_EQ(desktop.page_messages().size(), at_end);
}

TEST(PageEvents, RefusedNamesFailTheEmitButNeverASink) {
  Fixture f;
  EXPECT_THROW(emit_page_event(f.app, "bad name", Json(1)), pmf::util::Error);
  EXPECT_THROW(emit_page_event(f.app, "", Json(1)), pmf::util::Error);
  EXPECT_TRUE(f.texts().empty());
}

TEST(PageEvents, FourteenDistinctNames) {
  // The set merges equal names, so an entry repeated in place of another would bring the count
  // below 14.
  std::set<std::string_view> names(std::begin(events::kAll), std::end(events::kAll));
  EXPECT_EQ(names.size(), 14u);
  for (auto n : names) EXPECT_NE(n.find('-'), std::string_view::npos) << n;
}

TEST(SignedInUser, ParseSubUserId) {
  struct Case {
    const char* key;
    std::optional<std::int64_t> id;
  };
  // One sign and leading zeros are accepted, and the rest after the lower-case prefix must be
  // digits to the end. The range is that of int64: 9223372036854775807 parses, one more gives
  // nullopt rather than wrapping. 0 is a valid id, distinct from no id.
  const Case cases[] = {
      {"sub:42", 42},
      {"sub:0", 0},
      {"sub:+7", 7},
      {"sub:-7", -7},
      {"sub:007", 7},
      {"sub:9223372036854775807", INT64_MAX},
      {"sub:-9223372036854775808", INT64_MIN},
      {"sub:9223372036854775808", std::nullopt},
      {"sub:-9223372036854775809", std::nullopt},
      {"sub:99999999999999999999999", std::nullopt},
      {"sub:", std::nullopt},
      {"sub:+", std::nullopt},
      {"sub:-", std::nullopt},
      {"sub:+-1", std::nullopt},
      {"sub: 1", std::nullopt},
      {"sub:1 ", std::nullopt},
      {"sub:1a", std::nullopt},
      {"sub:0x1f", std::nullopt},
      {"sub:1.0", std::nullopt},
      {"SUB:1", std::nullopt},
      {"tok:4f2a", std::nullopt},
      {"tok:123", std::nullopt},
      {"123", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sub_user_id(c.key), c.id) << c.key;
}

TEST(SignedInUser, ProviderReadsTheAccountKeyEachTime) {
  std::optional<std::string> key;
  // The lambda captures key by reference, so each assignment below must show in the next call; a
  // provider that remembered its first answer would fail.
  auto provider = make_signed_in_user_provider([&] { return key; });
  EXPECT_EQ(provider(), std::nullopt) << "no token in memory";
  key = "sub:1234";
  EXPECT_EQ(provider(), 1234);
  key = "tok:" + std::string(64, 'a');
  EXPECT_EQ(provider(), std::nullopt);
  // A null reader gives a usable provider that answers nullopt, where calling an empty
  // std::function would throw.
  EXPECT_EQ(make_signed_in_user_provider(nullptr)(), std::nullopt);
}
