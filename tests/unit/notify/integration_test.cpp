// A failed job from the farm's push stream to the bell and the desktop, in
// one process: the real realtime client and hub, the emulator's stream, the
// headless desktop, both listeners as the setup registers them.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>

#include "bell/hook.hpp"
#include "headless_desktop.hpp"
#include "notify/delivery.hpp"
#include "notify/listener.hpp"
#include "realtime/session.hpp"
#include "unit/bell/bell_fixture.hpp"
#include "unit/bell/farm_fixture.hpp"
#include "util/sync/counter.hpp"

namespace pmf::notify {
namespace {

using namespace bell::test;
using realtime::test::publish;
using realtime::test::wait_for;

TEST(NotifyIntegration, AFailedJobBecomesOneBellItemAndOneNotification) {
  FarmHome farm;
  farm.sign_in();  // the demo account has the version-2 interface: ui_v2_last is "1" now
  ASSERT_EQ(farm.ctx->settings_store.get_app_setting("ui_v2_last"), "1");
  farm.ctx->settings_store.set_app_setting("notify_enabled", "1");
  const std::int64_t job = 900001;
  FarmHome::jobs(json::array({{{"id", job}, {"scene_name", "courtyard_day.max"}}}),
                 {{std::to_string(job), {{"is_failed", true}, {"code", " out_of_memory "}}}});

  shell::HeadlessDesktop desktop;
  auto changes = std::make_shared<std::atomic<int>>(0);
  bell::BellProbes bp{std::make_shared<util::sync::Counter>(), std::make_shared<util::sync::Counter>()};
  NotifyProbes np{std::make_shared<util::sync::Counter>(), std::make_shared<util::sync::Counter>()};
  auto hub = realtime::build_hub(farm.ctx);
  realtime::with_listener(*hub, bell::start_bell(
                                    farm.ctx, [changes] { changes->fetch_add(1); }, bp));
  realtime::with_listener(*hub, start_notifications(farm.ctx, desktop, np));
  auto client = realtime::start_client(
      farm.ctx, hub, realtime::SessionCalls{[c = farm.ctx.get()] { account::clear_session_slot(c->session_user); }});
  ASSERT_TRUE(wait_for([] { return emu().control_ok("GET", "/realtime/streams")["streams"].size() == 1; }));

  auto fail = [&] { publish({{"job_id", job}, {"status", "JobFailed"}, {"ts", std::time(nullptr)}}); };
  auto items = [&] { return farm.ctx->bell_store.select_bell_items(kDemoId, 200); };
  auto failed_count = [&] {
    return farm.ctx->notify_log_store.count_notify_log(today_provider(), "failed:" + std::to_string(kDemoId));
  };

  fail();
  wait_count(*bp.enrichments, 1);
  wait_count(*np.deliveries, 1);
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0].scene, "courtyard_day.max");
  EXPECT_EQ(items()[0].params_json, R"({"job":900001,"reason_code":"out_of_memory","scene":"courtyard_day.max"})");
  EXPECT_EQ(changes->load(), 2);
  ASSERT_EQ(desktop.notifications().size(), 1u);
  // Named as the bell names the job, with the farm's reason as the bell words it.
  EXPECT_EQ(desktop.notifications()[0].title, "courtyard_day.max (job 900001) failed");
  EXPECT_EQ(desktop.notifications()[0].body, "The farm stopped the job.");
  EXPECT_EQ(failed_count(), 1);

  // The same failure again (a newer seq): both listeners hear it, nothing is added.
  fail();
  wait_count(*bp.steps, 2);
  wait_count(*np.steps, 2);
  EXPECT_EQ(items().size(), 1u);
  EXPECT_EQ(changes->load(), 2);
  EXPECT_EQ(np.deliveries->value(), 1u);

  // Alive again, then failed again: a second item and a second notification.
  publish({{"job_id", job}, {"status", "InRendering"}, {"ts", std::time(nullptr)}});
  fail();
  wait_count(*bp.enrichments, 2);
  wait_count(*np.deliveries, 2);
  wait_count(*bp.steps, 4);  // Record, Record, Retire, Record
  EXPECT_EQ(items().size(), 2u);
  EXPECT_EQ(changes->load(), 4);
  EXPECT_EQ(desktop.notifications().size(), 2u);
  EXPECT_EQ(failed_count(), 2);
  client->stop_and_wait();
}

}  // namespace
}  // namespace pmf::notify
