// The setup's live-event wiring seen from the page: a subscription reaches
// the page load that made it and no other, and the rows of the job, bell and
// notification commands decode the page's values as their bodies expect.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "context/app_context.hpp"
#include "realtime/hub.hpp"
#include "realtime/realtime_event.hpp"
#include "shell_app.hpp"

namespace pmf::test {
namespace {

using namespace std::chrono_literals;

std::size_t channel_messages(const ShellApp& a, int channel) {
  std::size_t n = 0;
  for (const auto& d : a.desktop.page_messages()) {
    auto j = util::Json::parse(d.text);
    if (j["kind"] == "channel" && j["channel"] == channel) ++n;
  }
  return n;
}

TEST(LiveEvents, ASubscriptionEndsWithThePageLoadThatMadeIt) {
  DataHome home;
  ShellApp a;
  a.start();
  auto ctx = a.ctx();
  ASSERT_TRUE(ctx);
  auto& bus = realtime::realtime_broadcast(ctx->realtime_tx);
  const realtime::RealtimeEvent sync{realtime::RealtimeEvent::SyncSpace{}};
  const long base = ctx.use_count();

  auto sub = a.call("realtime_subscribe", {{"onEvent", "__pmf_channel__:7"}});
  ASSERT_TRUE(sub && sub->ok) << (sub ? sub->value.dump() : "no answer");
  bus.send(sync);
  ASSERT_TRUE(a.desktop.wait_until([&] { return channel_messages(a, 7) == 1; }, 5s));

  // The page reloads: the next event finds the old channel gone, and its
  // forwarder ends (letting go of the context it held).
  a.desktop.reload_page("main");
  bus.send(sync);
  EXPECT_TRUE(a.desktop.wait_until([&] { return ctx.use_count() <= base; }, 5s)) << ctx.use_count();
  EXPECT_EQ(channel_messages(a, 7), 1u);

  // The new page's own subscription gets what follows.
  sub = a.call("realtime_subscribe", {{"onEvent", "__pmf_channel__:8"}});
  ASSERT_TRUE(sub && sub->ok);
  bus.send(sync);
  EXPECT_TRUE(a.desktop.wait_until([&] { return channel_messages(a, 8) == 1; }, 5s));
  EXPECT_EQ(channel_messages(a, 7), 1u);
}

// The rows' own readers refuse through the dispatcher's argument error (a
// text), before any body runs; accepted values reach the bodies.
TEST(LiveEvents, RowsDecodeThePagesValuesForTheirBodies) {
  DataHome home;
  ShellApp a;
  a.start();
  struct Case {
    const char* cmd;
    const char* args;
    bool ok;
    const char* answer;  // part of the answer value's JSON
  };
  const Case cases[] = {
      {"bell_list", R"({"limit":-1})", false,
       R"("invalid args `limit` for command `bell_list`: invalid value: integer `-1`, expected u32")"},
      {"bell_list", R"({"limit":1.5})", false,
       R"("invalid args `limit` for command `bell_list`: type must be integer, but is number")"},
      {"bell_list", R"({"limit":"5"})", false,
       R"("invalid args `limit` for command `bell_list`: type must be integer, but is string")"},
      {"bell_list", R"({"limit":200})", true, "[]"},  // no owner: nothing is read
      {"bell_mark_read", R"({"ids":[7,7]})", true, "0"},
      {"chat_dialogues", R"({"page":4294967296})", false,
       R"("invalid args `page` for command `chat_dialogues`: invalid value: integer `4294967296`, expected u32")"},
      {"job_board_say", R"({"id":0,"body":{"text":"a","chip_value":"c"}})", false,
       R"("invalid args `body` for command `job_board_say`: data did not match any variant of untagged enum )"
       R"(BoardSayReq")"},
      {"job_board_flag", R"({"id":0,"body":{"ref":"r1"}})", false,
       R"("invalid args `body` for command `job_board_flag`: )"},
      // A body that fits reaches the id check of the body.
      {"job_board_flag", R"({"id":0,"body":["r1","spam"]})", false, R"({"code":"job.not-found","message":"job id 0"})"},
      {"notify_prefs_set", R"({"kinds":["Failed"]})", false, R"("code":"settings.invalid-notify-kind")"},
      {"notify_permission_request", "{}", true, R"("granted")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
    auto r = a.call(c.cmd, util::Json::parse(c.args));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ok, c.ok) << r->value.dump();
    if (c.answer) {
      EXPECT_NE(r->value.dump().find(c.answer), std::string::npos) << r->value.dump();
    }
  }
}

}  // namespace
}  // namespace pmf::test
