// The plug-in state snapshot: the row rules, the body, the daily dedupe on
// an injected clock, the sharing switch cancelling a send the emulator
// holds, the request's time limit ending a held answer, signed-out sends,
// the installation id, a 401, and no token in logs.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "dcc/install/plugin_telemetry.hpp"
#include "farm_fixture.hpp"
#include "log/testing.hpp"
#include "state/app_settings.hpp"

using namespace pmf;
using namespace pmf::dcc;
using namespace pmf::dcc::detect;
using namespace pmf::dcc::install;
using K = SnapshotOutcome::Kind;
using S = PluginState;
using nlohmann::json;

namespace {

// Fills only the fields these tests depend on. Leaving out the last argument means no installed
// version is known.
DccInstallationView view(std::string dcc, std::string version, S state, std::optional<std::string> installed = {}) {
  DccInstallationView v;
  v.row.dcc = std::move(dcc);
  v.row.version = std::move(version);
  v.plugin.state = state;
  v.plugin.installed_version = std::move(installed);
  return v;
}

// Sends through its own PluginTelemetry, with the API and settings store of the fixture's context.
// The last test uses the context's telemetry object instead, which keeps its real clock.
class Snapshot : public pmf::test::FarmInstallTest {
 protected:
  void SetUp() override {
    FarmInstallTest::SetUp();
    // The clock reads the member at each call, so adding to now moves time for the next send
    // without any waiting.
    t.monotonic = [this] { return now; };
  }
  // Takes the switch generation at the moment of the call. A result of cancelled therefore means
  // that sharing is off or was switched while the send ran.
  SnapshotOutcome send(const std::vector<PluginStateRow>& rows = {}) {
    return send_plugin_state_snapshot(rows, *ctx->api, ctx->settings_store, t, t.share_switch().generation);
  }
  // Counts what reached the emulator, which tells a send skipped locally from one that was tried.
  std::size_t posts() const { return requests_to("/desktop/plugin-states", "POST"); }

  PluginTelemetry t{pmf::platform::system_clock()};
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + std::chrono::hours(1000);
};

}  // namespace

TEST(SnapshotRows, Rules) {
  // One character over and exactly at the longest plug-in version that is kept.
  const std::string v33(33, 'v'), v32(32, 'v');
  const auto c = collect_plugin_states({
      view("maya", "2024", S::needs_repair), view("cinema 4d", "2024", S::up_to_date),  // a space in the token
      view("maya", "2024 beta", S::up_to_date), view("cinema4d", "R25", S::up_to_date),
      view("houdini", std::string(17, '1'), S::up_to_date), view("blender", "2024.1_rc-2", S::up_to_date, v33),
      view("maya", "2024", S::update_available),                                         // beats needs_repair
      view("maya", "2025", S::unsupported, "1.0"), view("maya", "2025", S::up_to_date),  // the one with a version wins
      view("3dsmax", "2026", S::not_installed, v32),
      view("3dsmax", "2026", S::not_installed),  // equal: the earlier stays
  });
  // Refused entries keep their input order and their raw text. R25 is refused although
  // 2024.1_rc-2, with letters further on, is accepted.
  EXPECT_EQ(c.refused,
            (std::vector<std::pair<std::string, std::string>>{
                {"cinema 4d", "2024"}, {"maya", "2024 beta"}, {"cinema4d", "R25"}, {"houdini", std::string(17, '1')}}));
  // Eleven views go in: four are refused, and the other seven fold into four rows, one for each
  // program and version, sorted by both.
  ASSERT_EQ(c.rows.size(), 4u);
  EXPECT_EQ(c.rows[0], (PluginStateRow{"3dsmax", "2026", S::not_installed, v32}));
  EXPECT_EQ(c.rows[1], (PluginStateRow{"blender", "2024.1_rc-2", S::up_to_date, std::nullopt}));  // 33 chars: null
  EXPECT_EQ(c.rows[2], (PluginStateRow{"maya", "2024", S::update_available, std::nullopt}));
  EXPECT_EQ(c.rows[3], (PluginStateRow{"maya", "2025", S::unsupported, "1.0"}));

  std::vector<DccInstallationView> many;
  for (int i = 0; i < 40; ++i) many.push_back(view("blender", "4." + std::to_string(i), S::up_to_date));
  const auto capped = collect_plugin_states(many);
  EXPECT_EQ(capped.rows.size(), 32u);
  EXPECT_EQ(capped.dropped, 8u);
  // Versions 4.0 to 4.39 are cut to 4.0 to 4.31. Sorted as text, 4.10 would come before 4.2 and
  // the last row kept would be 4.37.
  EXPECT_EQ(capped.rows.back().dcc_version, "4.31");  // by version, not by text

  // Compared as one string, so key order and the explicit null count. Rows stay in the order
  // given, maya before blender, because sorting belongs to the collecting step.
  EXPECT_EQ(serialize_plugin_snapshot(
                "11111111-2222-4333-8444-555555555555",
                {{"maya", "2024", S::update_available, std::nullopt}, {"blender", "4.2", S::up_to_date, "1.2"}}),
            R"({"install_id":"11111111-2222-4333-8444-555555555555","app_version":"0.1.50","os":"windows","states":[)"
            R"({"dcc":"maya","dcc_version":"2024","plugin_state":"update_available","plugin_version":null},)"
            R"({"dcc":"blender","dcc_version":"4.2","plugin_state":"up_to_date","plugin_version":"1.2"}]})");
  EXPECT_EQ(format_plugin_state_line(view("maya", "2024", S::up_to_date)),
            "plugin-state dcc=maya ver=2024 state=up_to_date plugin=- dir=-");
}

TEST_F(Snapshot, SentOnceADayForTheSameRowsAndAccount) {
  EXPECT_EQ(send().kind, K::signed_out);
  // The sign-in check comes before the id is made, so a signed-out run leaves nothing in the
  // store.
  EXPECT_EQ(ctx->settings_store.get_app_setting("install_id"), std::nullopt);
  sign_in("one");
  const std::vector<PluginStateRow> rows = {{"maya", "2024", S::up_to_date, "1.0"}};
  EXPECT_EQ(send(rows).kind, K::sent);
  const auto body = json::parse(farm().requests("/desktop/plugin-states", "POST").back()["body"].get<std::string>());
  const std::string id = body["install_id"];
  EXPECT_EQ(ctx->settings_store.get_app_setting("install_id"), id);
  EXPECT_EQ(id.size(), 36u);
  // In the 36-character text form of a random UUID, index 14 holds the version digit 4 and index
  // 19 the variant digit, one of 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  // One second short of a day. The send after one more second goes out, which also shows that an
  // unchanged result does not restart the day.
  now += std::chrono::seconds(86'399);
  EXPECT_EQ(send(rows).kind, K::unchanged);
  now += std::chrono::seconds(1);
  EXPECT_EQ(send(rows).kind, K::sent);
  EXPECT_EQ(send({}).kind, K::sent);  // other rows
  sign_in("two");
  EXPECT_EQ(send({}).kind, K::sent);  // another account
  // The first send, the one after a day, the other rows and the other account. The signed-out and
  // unchanged calls made no request.
  EXPECT_EQ(posts(), 4u);
}

TEST_F(Snapshot, SwitchingSharingCancelsASendInFlight) {
  sign_in();
  farm().add_fault({{"path", "/desktop/plugin-states"}, {"hang", true}});
  // The async policy is needed: a deferred task would not start until get(), and the loop below
  // would wait forever for its POST.
  auto task = std::async(std::launch::async, [this] { return send(); });
  while (posts() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  t.switch_sharing(true);  // to the value it has: still a switch
  EXPECT_EQ(task.get().kind, K::cancelled);
  // A cancelled send is not remembered, so the next one is not taken for a repeat.
  EXPECT_FALSE(t.last_sent_copy().sent_at);
  farm().control_ok("DELETE", "/faults");
  EXPECT_EQ(send().kind, K::sent);  // the new generation sends
  // A switch before the task does anything: cancelled before any work.
  const auto generation = t.share_switch().generation;
  // Sharing ends up on again, but the generation taken above is now stale, and that alone cancels
  // the send.
  t.switch_sharing(false);
  t.switch_sharing(true);
  EXPECT_EQ(send_plugin_state_snapshot({}, *ctx->api, ctx->settings_store, t, generation).kind, K::cancelled);
  // The held POST and the one after it; the stale send never reached the emulator.
  EXPECT_EQ(posts(), 2u);
  t.switch_sharing(false);
  EXPECT_EQ(send().kind, K::cancelled);  // off
}

TEST_F(Snapshot, AHeldAnswerEndsTheRequestAtItsLimit) {
  // Checked on a fresh object, because the fixture's own limit is shortened below.
  EXPECT_EQ(PluginTelemetry(pmf::platform::system_clock()).request_timeout, std::chrono::seconds(20));
  sign_in();
  farm().add_fault({{"path", "/desktop/plugin-states"}, {"hang", true}});
  // The emulator holds the answer until released: only the limit ends the POST.
  t.request_timeout = std::chrono::milliseconds(200);
  auto task = std::async(std::launch::async, [this] { return send(); });
  // Well under the default 20 s: a limit left at its default fails too.
  const bool ended = task.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  // Must come before the assertion. The future of std::async waits for its task when destroyed, so
  // leaving the test with the answer still held could block.
  farm().control_ok("DELETE", "/faults");  // releases the hold
  ASSERT_TRUE(ended) << "the held POST outlived its limit";
  const auto o = task.get();
  EXPECT_EQ(o.kind, K::not_sent);
  // Only the start is compared, as the elapsed time that follows varies.
  EXPECT_TRUE(o.reason.starts_with("POST /desktop/plugin-states: Operation timed out after")) << o.reason;
  EXPECT_FALSE(t.last_sent_copy().sent_at);
  // A timeout is not retried within the same send.
  EXPECT_EQ(posts(), 1u);
  EXPECT_EQ(send().kind, K::sent);
}

TEST_F(Snapshot, ARefusalIsNotRetriedAndTheTokenIsNeverLogged) {
  sign_in();
  // Copied before the send, so the search below looks for the token that the request carried.
  const std::string token = *ctx->api->tokens().access_cache;
  std::mutex mu;
  std::vector<std::string> lines;
  log::testing::set_capture([&](const log::testing::CapturedEvent& e) {
    std::lock_guard l(mu);
    std::string line = e.message;
    // Fields are joined to the message, so a token passed as a field value would be found too.
    for (const auto& [k, v] : e.fields) line += " " + k + "=" + v;
    lines.push_back(line);
  });
  farm().add_fault({{"path", "/desktop/plugin-states"}, {"status", 401}, {"json", {{"message", "Unauthenticated."}}}});
  const auto o = send();
  // The callback refers to the local mutex and vector, so it has to be removed before they go out
  // of scope.
  log::testing::set_capture(nullptr);
  EXPECT_EQ(o.kind, K::not_sent);
  EXPECT_EQ(posts(), 1u);
  // A 401 on this request must not start a token refresh.
  EXPECT_EQ(requests_to("/auth/refresh"), 0u);
  // With no captured lines the loop below would pass without checking anything.
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_EQ(l.find(token), std::string::npos) << l;
  farm().control_ok("DELETE", "/faults");
  farm().add_fault({{"path", "/desktop/plugin-states"}, {"status", 500}, {"json", {{"message", "boom"}}}});
  EXPECT_EQ(send().kind, K::not_sent);
  farm().control_ok("DELETE", "/faults");
  EXPECT_EQ(send().kind, K::sent);  // the next run tries again
}

TEST_F(Snapshot, TwoWritersOfTheInstallationIdAgree) {
  // A second store, opened on its own, so the race is between two stores and not only between
  // threads of one.
  const auto other = state::open_settings_store(box.path("resume.sqlite3").string());
  std::vector<std::future<std::string>> ids;
  // Odd tasks use the second store and even ones the first. The index is captured by value because
  // the loop goes on changing it.
  for (int i = 0; i < 8; ++i)
    ids.push_back(std::async(std::launch::async,
                             [&, i] { return get_or_create_install_id(i % 2 ? other : ctx->settings_store); }));
  const std::string first = ids[0].get();
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i].get(), first);
  // Whichever task made the id, the stored value must be the one that all of them returned.
  EXPECT_EQ(ctx->settings_store.get_app_setting("install_id"), first);
}

TEST_F(Snapshot, TheRunsStepHonoursTheStoredSetting) {
  sign_in();
  // The setting is read from the store when the step starts, so no switch call on the telemetry
  // object is needed.
  ctx->settings_store.set_app_setting("share_plugin_status", "0");
  start_plugin_state_snapshot(ctx->plugin_telemetry, ctx->api, ctx->settings_store,
                              {view("maya", "2024", S::up_to_date)});
  ctx->settings_store.set_app_setting("share_plugin_status", "1");
  // The send ends on its own time, so the outcome comes back through a promise. It can be set once
  // only, which fits the single send expected here.
  std::promise<SnapshotOutcome> p;
  ctx->plugin_telemetry->on_outcome = [&p](const SnapshotOutcome& o) { p.set_value(o); };
  start_plugin_state_snapshot(ctx->plugin_telemetry, ctx->api, ctx->settings_store,
                              {view("maya", "2024", S::up_to_date), view("Maya", "2024", S::up_to_date)});
  EXPECT_EQ(p.get_future().get().kind, K::sent);
  // The callback refers to the local promise and must not outlive it.
  ctx->plugin_telemetry->on_outcome = nullptr;
  EXPECT_EQ(posts(), 1u);  // the first step sent nothing
  const auto body = json::parse(farm().requests("/desktop/plugin-states", "POST").back()["body"].get<std::string>());
  EXPECT_EQ(body["states"].size(), 1u);  // the refused row left out
}
