// The apply step on a real database file, with recording listeners and
// auto-download hook, and a page receiver on the real broadcast.
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "auth/token_store.hpp"
#include "realtime_fixture.hpp"
#include "state/pool.hpp"
#include "state/sqlite.hpp"
#include "support/case_name.hpp"
#include "util/error.hpp"

namespace pmf::realtime {
namespace {

using namespace test;

// A JWT-shaped token whose subject is 9, and an opaque one.
const std::string kSub9Token = "e30.eyJzdWIiOiI5IiwiZXhwIjo5OTk5OTk5OTk5fQ.sig";
// There are no dot-separated parts here to read a subject from, so a session started on this token
// counts as signed in with no known id (Kind::no_id in the table of hearers).
const std::string kOpaqueToken = "opq_0123456789";

class ApplyStep : public ::testing::Test {
 public:  // the case tables' setups reach the fixture
  void SetUp() override {
    ctx = home.open("https://127.0.0.1:9/api/v2");
    hub = build_hub(ctx);
    hook = std::make_shared<RecordingHook>();
    hub->autodl = hook;
    bell = std::make_shared<RecordingListener>("bell", &logout_log, &logout_mu, &running);
    notify = std::make_shared<RecordingListener>("notify", &logout_log, &logout_mu, &running);
    with_listener(*hub, bell);
    with_listener(*hub, notify);
    // The lambda borrows the context by raw pointer, so it must not run once the context is gone.
    // ctx is declared before hub, which makes the fixture let go of the hub first.
    hub->calls.clear_session_slot = [c = ctx.get()] { account::clear_session_slot(c->session_user); };
    // A receiver gets what is sent after it subscribes, so the page has to be listening before a
    // test applies its first event.
    page.emplace(realtime_broadcast(ctx->realtime_tx).subscribe());
  }
  // Passing nullopt still fills the slot, with a user that has no id. That differs from the empty
  // slot a test starts with: the filled one falls back to the token's subject, the empty one
  // without a session means signed out.
  void slot(std::optional<std::int64_t> id) { *ctx->session_user.lock() = context::SessionUser{id, "u/"}; }
  // Draining empties the receiver, so a second call in the same test counts just the events sent
  // since the first.
  std::vector<RealtimeEvent> page_events() { return drain(*page); }
  std::size_t heard() const { return bell->heard().size(); }

  // Declared first and so destroyed last: the folder is removed after the fixture has released the
  // context that keeps its database there.
  TempHome home;
  std::shared_ptr<context::AppContext> ctx;
  std::shared_ptr<RealtimeHub> hub;
  std::shared_ptr<RecordingHook> hook;
  std::vector<std::string> logout_log;
  std::mutex logout_mu;
  std::atomic<int> running{0};
  std::shared_ptr<RecordingListener> bell, notify;
  std::optional<util::sync::Broadcast<RealtimeEvent>::Receiver> page;
};

TEST_F(ApplyStep, SequenceGuardPerJob) {
  slot(7);
  EXPECT_TRUE(apply_live_job_event(*hub, job(1, 50), false));                   // first event of a job: any seq
  EXPECT_FALSE(apply_live_job_event(*hub, job(1, 50, 7, "Completed"), false));  // equal
  EXPECT_FALSE(apply_live_job_event(*hub, job(1, 49, 7, "Completed"), false));  // older
  EXPECT_TRUE(apply_live_job_event(*hub, job(2, 3), false));                    // another job, lower seq
  // Both refused events say Completed, so a status still at InRendering shows that neither reached
  // the row. Two of the four calls applied, which gives the counts of 2 for the page, the bell and
  // the hook.
  auto row = ctx->realtime_store.select_live_job(1);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "InRendering");
  EXPECT_EQ(row->seq, 50);
  EXPECT_EQ(page_events().size(), 2u);
  EXPECT_EQ(heard(), 2u);
  EXPECT_EQ(hook->calls().size(), 2u);
}

// The push stream delivers it first, the reconcile replays it: once only.
TEST_F(ApplyStep, SameEventTwiceReachesEveryoneOnce) {
  slot(7);
  LiveJobEvent e = job(5, 10, 7, "Completed");
  EXPECT_TRUE(apply_live_job_event(*hub, e, false));
  EXPECT_FALSE(apply_live_job_event(*hub, e, true));
  auto events = page_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(std::get<RealtimeEvent::Job>(events[0].value).replayed);
  EXPECT_EQ(hook->calls(), (std::vector<HookCall>{{"status", 7, 5, true}}));
  ASSERT_EQ(bell->heard().size(), 1u);
  ASSERT_EQ(notify->heard().size(), 1u);
  EXPECT_EQ(bell->heard()[0].event, e);
}

// Who hears an applied event: the picture and the page always, the hook and
// the listeners only for the signed-in user's events.
struct WhoHears {
  const char* name;
  std::function<void(ApplyStep&)> setup;
  std::int64_t event_user;
  SignedInUser expected;
  bool hears;
};
// An id in the slot decides first, and the event's user must equal it: with 7 known, events of 9
// and of 0 (no user) go unheard. When the slot has no id the token's subject counts, here 9.
// Signed in without a known id leaves nothing to compare with, so an event of 12 goes through,
// while signed out lets none through.
const WhoHears kWhoHears[] = {
    {"ProfileSlot7EventOf7", [](ApplyStep& t) { t.slot(7); }, 7, {SignedInUser::Kind::known, 7}, true},
    {"ProfileSlot7EventOf9", [](ApplyStep& t) { t.slot(7); }, 9, {SignedInUser::Kind::known, 7}, false},
    {"ProfileSlot7EventWithoutUser", [](ApplyStep& t) { t.slot(7); }, 0, {SignedInUser::Kind::known, 7}, false},
    {"SlotWithoutIdSub9TokenEventOf9",
     [](ApplyStep& t) {
       t.slot(std::nullopt);
       t.ctx->api->start_session(kSub9Token, std::nullopt);
     },
     9,
     {SignedInUser::Kind::known, 9},
     true},
    {"EmptySlotOpaqueTokenEveryEvent",
     [](ApplyStep& t) { t.ctx->api->start_session(kOpaqueToken, std::nullopt); },
     12,
     {SignedInUser::Kind::no_id, 0},
     true},
    {"SignedOut", [](ApplyStep&) {}, 7, {SignedInUser::Kind::signed_out, 0}, false},
    {"NoProfileSlot", [](ApplyStep& t) { t.hub->profile_slot.reset(); }, 3, {SignedInUser::Kind::no_id, 0}, true},
};

class ApplyStepHears : public ApplyStep, public ::testing::WithParamInterface<WhoHears> {};

TEST_P(ApplyStepHears, HookAndListenersOnlyForTheSignedInUser) {
  const WhoHears& r = GetParam();
  r.setup(*this);
  EXPECT_EQ(signed_in_user_id(*hub), r.expected);
  LiveJobEvent e = job(101, 1, r.event_user);
  EXPECT_TRUE(apply_live_job_event(*hub, e, true));
  EXPECT_TRUE(ctx->realtime_store.select_live_job(e.job_id));
  EXPECT_EQ(page_events().size(), 1u);
  EXPECT_EQ(heard(), r.hears ? 1u : 0u);
  EXPECT_EQ(notify->heard().size(), r.hears ? 1u : 0u);
  if (r.hears) {
    // The flag is false because job() makes an InRendering event, which is not terminal. The user
    // id in the call is the event's own, which matters in the rows where the signed-in id is not
    // known.
    EXPECT_EQ(hook->calls(), (std::vector<HookCall>{{"status", r.event_user, e.job_id, false}}));
    EXPECT_TRUE(bell->heard()[0].replayed);
  } else {
    EXPECT_TRUE(hook->calls().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ApplyStepHears, ::testing::ValuesIn(kWhoHears), pmf::test::ByCaseName());

TEST_F(ApplyStep, TerminalFlagReachesTheHook) {
  slot(7);
  struct {
    const char* status;
    bool terminal;
  } rows[] = {{"Completed", true},   {"Incomplete", true}, {"done", true},
              {"UserDeleted", true}, {"Cancelled", true},  {"InRendering", false},
              {"JobStarted", false}, {"Failed", true},     {"JobPaused", false},
              {"Mystery", false},    {"", false}};
  std::int64_t id = 0;
  std::vector<HookCall> expected;
  for (const auto& r : rows) {
    // A fresh job id per row keeps the sequence guard out of the way: seq 1 is the first event of
    // each job, so each status reaches the hook, in table order.
    ASSERT_TRUE(apply_live_job_event(*hub, job(++id, 1, 7, r.status), false));
    expected.push_back({"status", 7, id, r.terminal});
  }
  EXPECT_EQ(hook->calls(), expected);
}

TEST_F(ApplyStep, FailedStoreWriteGoesNowhere) {
  slot(7);
  ctx->realtime_store.pool().with([](state::Connection& c) {
    // The trigger makes SQLite abort each insert into live_jobs, so the failure comes from the
    // database itself, in the middle of the apply step.
    c.execute("CREATE TRIGGER refuse BEFORE INSERT ON live_jobs BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  try {
    apply_live_job_event(*hub, job(1, 1), false);
    ADD_FAILURE() << "applied";
  } catch (const std::exception& e) {
    EXPECT_NE(util::error_chain_text(e).find("apply live_job update"), std::string::npos);
  }
  // The store write has to come before the broadcast, the hook and the listeners; in another order
  // one of them would have heard of an event that no row records.
  EXPECT_TRUE(page_events().empty());
  EXPECT_TRUE(hook->calls().empty());
  EXPECT_EQ(heard(), 0u);
}

// Nobody listens on the page: the forced sign-out still wipes the tokens,
// runs both sign-out tasks (each on a task of its own, one after the other),
// clears the owner and the slot; its page event is lost.
TEST_F(ApplyStep, ForcedSignOutWithoutAPage) {
  page.reset();
  slot(kDemoId);
  ctx->api->start_session(kSub9Token, std::string("rt_refresh"));
  ctx->token_store->write_access_token(kSub9Token);
  ctx->token_store->write_refresh_token("rt_refresh");
  transfers::set_session_owner(ctx->transfers_recorder, std::string("1001"), false);
  const auto epoch = ctx->api->tokens().session_epoch.load();

  // The second round starts from an already signed-out state and must still run the tasks again:
  // the log grows from 2 to 4 entries, though no tokens, owner or slot are left to clear.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_FALSE(apply_live_job_event(*hub, farm::ForceLogout{}, false));
    EXPECT_FALSE(ctx->api->has_cached_access_token());
    EXPECT_EQ(ctx->token_store->read_access_token(), std::nullopt);
    EXPECT_EQ(ctx->token_store->read_refresh_token(), std::nullopt);
    EXPECT_NE(ctx->api->tokens().session_epoch.load(), epoch);
    EXPECT_FALSE(ctx->session_user.lock()->has_value());
    EXPECT_EQ(ctx->transfers_recorder.session_owner(), std::nullopt);
    // The lock is released at the end of the round. Held any longer, it would block the next
    // round's listener tasks, which take it to write to the log.
    std::lock_guard lk(logout_mu);
    ASSERT_EQ(logout_log.size(), 2u * round);
    // Round 1 reads entries 0 and 1, round 2 entries 2 and 3. An exact name also proves that the
    // task ran alone and on another thread, because RecordingListener adds a suffix otherwise.
    EXPECT_EQ(logout_log[2 * round - 2], "bell");
    EXPECT_EQ(logout_log[2 * round - 1], "notify");
  }
  auto later = realtime_broadcast(ctx->realtime_tx).subscribe();
  EXPECT_TRUE(drain(later).empty());
}

TEST_F(ApplyStep, ForcedSignOutsReachThePageEachTime) {
  slot(7);
  EXPECT_FALSE(apply_live_job_event(*hub, farm::ForceLogout{}, false));
  EXPECT_FALSE(apply_live_job_event(*hub, farm::ForceLogout{}, false));
  auto events = page_events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(serialize_realtime_event(e), R"({"kind":"forceLogout","reason":"server"})");
  EXPECT_TRUE(hook->calls().empty());
  EXPECT_EQ(heard(), 0u);
}

// Without an API client only the stored entries go.
TEST_F(ApplyStep, ForcedSignOutWithoutClientDeletesTheStoredEntries) {
  hub->api.reset();
  ctx->token_store->write_access_token("a");
  ctx->token_store->write_refresh_token("r");
  apply_live_job_event(*hub, farm::ForceLogout{}, false);
  EXPECT_EQ(ctx->token_store->read_access_token(), std::nullopt);
  EXPECT_EQ(ctx->token_store->read_refresh_token(), std::nullopt);
}

TEST_F(ApplyStep, SyncRequests) {
  slot(7);
  EXPECT_FALSE(apply_live_job_event(*hub, farm::SyncSpace{}, false));
  auto events = page_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind(), "syncSpace");
  EXPECT_TRUE(hook->calls().empty());
  EXPECT_EQ(heard(), 0u);

  // No hook: a job's output sync reaches the page only.
  hub->autodl.reset();
  EXPECT_FALSE(apply_live_job_event(*hub, farm::SyncJobOutput{5}, false));
  EXPECT_EQ(page_events().size(), 1u);
}

// A job's output sync: to the page always, to the hook for the signed-in
// user's job (or any job while the key names no user).
struct OutputSync {
  const char* name;
  std::int64_t job;
  std::optional<std::int64_t> row_user;  // a stored row of the job, by user
  std::function<void(ApplyStep&)> who;
  std::vector<HookCall> calls;
};
// The row's user comes first, and the signed-in id fills in when no row is stored: job 72 gives
// status with 7, job 75 gives status with the row's 9. With neither, job 71 gets a forced pass,
// recorded under user 0 because that hook call carries no user. Job 74 belongs to 9 while 7 is
// signed in, so the hook stays quiet.
const OutputSync kOutputSyncs[] = {
    {"NoRowKeyWithoutId",
     71,
     std::nullopt,
     [](ApplyStep& t) { t.ctx->api->start_session(kOpaqueToken, std::nullopt); },
     {{"pass", 0, 71, true}}},
    {"NoRowKnownUser", 72, std::nullopt, [](ApplyStep& t) { t.slot(7); }, {{"status", 7, 72, true}}},
    {"OwnRowKnownUser", 73, 7, [](ApplyStep& t) { t.slot(7); }, {{"status", 7, 73, true}}},
    {"AnotherUsersRow", 74, 9, [](ApplyStep& t) { t.slot(7); }, {}},
    {"RowKeyWithoutId",
     75,
     9,
     [](ApplyStep& t) { t.ctx->api->start_session(kOpaqueToken, std::nullopt); },
     {{"status", 9, 75, true}}},
    {"SignedOut", 76, std::nullopt, [](ApplyStep&) {}, {}},
};

class ApplyStepOutputSync : public ApplyStep, public ::testing::WithParamInterface<OutputSync> {};

TEST_P(ApplyStepOutputSync, ReachesThePageAndTheSignedInUsersHook) {
  const OutputSync& r = GetParam();
  r.who(*this);
  if (r.row_user) ctx->realtime_store.upsert_live_job({r.job, *r.row_user, "Completed", 100, 1, 1, std::nullopt, 3, 3});
  EXPECT_FALSE(apply_live_job_event(*hub, farm::SyncJobOutput{r.job}, false));
  auto out = page_events();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(serialize_realtime_event(out[0]),
            R"({"kind":"syncJobOutput","backendJobId":)" + std::to_string(r.job) + "}");
  EXPECT_EQ(hook->calls(), r.calls);
  EXPECT_EQ(heard(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, ApplyStepOutputSync, ::testing::ValuesIn(kOutputSyncs), pmf::test::ByCaseName());

// A non-finite percent is stored as 0 (the column needs a number) and
// reaches the page as null.
TEST_F(ApplyStep, NanPercentIsStoredAsZero) {
  slot(7);
  LiveJobEvent e = job(3, 1);
  e.percent = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(apply_live_job_event(*hub, e, false));
  // NaN equals nothing, itself included, so this comparison also fails if the value came back as
  // NaN.
  EXPECT_EQ(ctx->realtime_store.select_live_job(3)->percent, 0.0);
  auto out = page_events();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(json::parse(serialize_realtime_event(out[0]))["percent"], nullptr);
}

}  // namespace
}  // namespace pmf::realtime
