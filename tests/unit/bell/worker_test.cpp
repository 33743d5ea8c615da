// The bell worker: started by the first message only, every failure of one
// message logged and the next one handled, its end logged by the guard; and
// the failure enrichment against the farm emulator, two at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "bell/hook.hpp"
#include "bell_fixture.hpp"
#include "farm_fixture.hpp"

namespace pmf::bell {
namespace {

using namespace test;

// The tests submit messages to a BellHook whose worker runs in the background, and they learn of
// its progress through three shared counters: messages finished, enrichments finished and change
// events raised. The first group covers the worker's life: started once, surviving a failed
// message, ended by a closed queue or a broken loop. The second group lets recorded failures be
// enriched with reason and scene from the farm emulator. Tests wait on a counter or a log line
// before they look at the table, because a submit returns before its message is handled.
struct Probe {
  std::shared_ptr<util::sync::Counter> steps = std::make_shared<util::sync::Counter>();
  std::shared_ptr<util::sync::Counter> enriched = std::make_shared<util::sync::Counter>();
  std::shared_ptr<std::atomic<int>> changes = std::make_shared<std::atomic<int>>(0);
  WorkerContext context(const state::BellStore& b, const state::AppSettingsStore& s,
                        std::shared_ptr<api::ApiClient> api = nullptr) const {
    // The callback holds its own shared pointer to the counter, so the counter stays alive as long
    // as any copy of the context does.
    return WorkerContext{b, s, std::move(api), [c = changes] { c->fetch_add(1); }, {}, steps, enriched, {}, {}};
  }
};

TEST(BellWorker, StartsWithTheFirstMessageOnlyAndRacingFirstSubmitsStartOne) {
  Home home;
  home.flag("1");
  Logs logs;
  Probe p;
  // Kept in an optional so that the test can destroy the hook midway and watch the worker end.
  std::optional<BellHook> hook;
  hook.emplace(p.context(*home.bell, *home.settings), pmf::platform::system_clock());
  EXPECT_EQ(hook->workers_started(), 0u);
  // Three parties, the two threads and the test itself, have to arrive before any goes on, so the
  // two first submits come as close together as possible.
  std::latch go(3);
  std::thread a([&] {
    go.arrive_and_wait();
    hook->submit(Record{1, 42, 10});
  });
  std::thread b([&] {
    go.arrive_and_wait();
    hook->submit(Record{2, 42, 20});
  });
  go.arrive_and_wait();
  a.join();
  b.join();
  wait_count(*p.steps, 2);
  EXPECT_EQ(hook->workers_started(), 1u);
  EXPECT_EQ(home.scalar("SELECT count(*) FROM bell_items"), 2);
  hook->submit(Retire{1});
  wait_count(*p.steps, 3);
  EXPECT_EQ(hook->workers_started(), 1u);
  // The item is still there; only its key has changed, which lets job 1 be recorded again.
  EXPECT_EQ(home.scalar("SELECT count(*) FROM bell_items WHERE dedup_key = 'job_failed:1'"), 0);
  // A retire raises no event; each new item raised one.
  EXPECT_EQ(p.changes->load(), 2);
  // Closing the queue ends the worker the ordinary way.
  hook.reset();
  // The worker logs its end from its own thread, so the line has to be waited for.
  ASSERT_TRUE(logs.wait_for("bell: worker ended — no more bell items this session"));
  EXPECT_EQ(logs.with("bell: worker ended — no more bell items this session")[0].level, log::Level::warn);
}

TEST(BellWorker, AThrowOfAnyValueFailsOneMessageOnly) {
  Home home;
  home.flag("1");
  Logs logs;
  Probe p;
  WorkerContext w = p.context(*home.bell, *home.settings);
  // The callback runs before the message is applied, so a throw here leaves job 5 without an item.
  w.on_message = [](const BellMsg& m) {
    if (job_of(m) == 5) throw 42;  // not a std::exception
  };
  BellHook hook(std::move(w), pmf::platform::system_clock());
  hook.submit(Record{5, 42, 10});
  hook.submit(Record{6, 42, 10});
  // Waits for two steps because the message that threw is counted as well.
  wait_count(*p.steps, 2);
  auto lines = logs.with("bell: job update not recorded");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].field("job_id"), "5");
  EXPECT_EQ(*lines[0].field("error"), "unknown failure");
  // The only row is job 6, which shows that the worker went on after the throw.
  EXPECT_EQ(home.scalar("SELECT job_id FROM bell_items"), 6);
  EXPECT_TRUE(logs.with("bell: worker panicked — no more bell items this session").empty());
}

TEST(BellWorker, ALoopThatFailsIsLoggedOnceAndLaterMessagesAreDropped) {
  Home home;
  home.flag("1");
  Logs logs;
  Probe p;
  WorkerContext w = p.context(*home.bell, *home.settings);
  auto turns = std::make_shared<std::atomic<int>>(0);
  // Runs at each turn of the loop, outside the handling of a single message. fetch_add returns the
  // old value, so the first turn handles job 1 and the second one throws.
  w.on_receive = [turns] {
    if (turns->fetch_add(1) == 1) throw util::Error("receive broke");
  };
  BellHook hook(std::move(w), pmf::platform::system_clock());
  hook.submit(Record{1, 42, 10});
  // The loop must be known to have ended before the next submits, as they are meant to find no
  // worker.
  ASSERT_TRUE(logs.wait_for("bell: worker panicked — no more bell items this session"));
  hook.submit(Record{2, 42, 10});
  hook.submit(Record{3, 42, 10});
  auto lines = logs.with("bell: worker panicked — no more bell items this session");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::error);
  EXPECT_EQ(lines[0].target, "pmf_desktop_lib::bell::hook");
  EXPECT_EQ(*lines[0].field("error"), "receive broke");
  // Later submits do not start a second worker, so their messages are dropped and job 1 stays the
  // only item.
  EXPECT_EQ(hook.workers_started(), 1u);
  EXPECT_EQ(turns->load(), 2);  // nothing restarted the loop
  EXPECT_EQ(home.scalar("SELECT count(*) FROM bell_items"), 1);
  EXPECT_TRUE(logs.with("bell: worker ended — no more bell items this session").empty());
}

TEST(BellEnrichment, ReadsReasonAndSceneAsTheFarmSendsThem) {
  FarmHome farm;
  farm.sign_in();
  farm.flag("1");
  // What the farm holds for one job and what the item must contain afterwards: the scene column
  // and the exact params text.
  struct Row {
    std::int64_t job;
    json job_row;  // null: the farm does not know the job
    json reason;   // null: no failure reason stored
    const char* scene;
    const char* params;
  };
  // With is_failed and code, a reason counts only if is_failed is the boolean true and the code is
  // not "not_failed", so the string "true" in row 4 gives none. With the other shape the reason
  // text is taken as it is. Both are trimmed, and a scene that is blank or not a string is left
  // out.
  const Row rows[] = {
      {1,
       {{"id", 1}, {"scene_name", " x "}},
       {{"is_failed", true}, {"code", " out_of_memory "}},
       "x",
       R"({"job":1,"reason_code":"out_of_memory","scene":"x"})"},
      {2, {{"id", 2}, {"scene_name", ""}}, {{"is_failed", true}, {"code", "not_failed"}}, nullptr, R"({"job":2})"},
      {3, {{"id", 3}, {"scene_name", "   "}}, {{"is_failed", false}, {"code", "oom"}}, nullptr, R"({"job":3})"},
      {4, {{"id", 4}, {"scene_name", 42}}, {{"is_failed", "true"}, {"code", "oom"}}, nullptr, R"({"job":4})"},
      {5, {{"id", 5}, {"scene_name", "a.max"}}, {{"is_failed", false}}, "a.max", R"({"job":5,"scene":"a.max"})"},
      {6,
       {{"id", 6}, {"scene_name", nullptr}},
       {{"is_failed", true}, {"code", "gpu_lost"}},
       nullptr,
       R"({"job":6,"reason_code":"gpu_lost"})"},
      {7, {{"id", 7}}, nullptr, nullptr, R"({"job":7})"},
      {8, nullptr, nullptr, nullptr, R"({"job":8})"},
      // The shape the job's own page reads: the farm's reason, a code or its sentence.
      {9,
       {{"id", 9}, {"scene_name", "b.blend"}},
       {{"reason", "render.scene-crashed"}, {"detail", "Blender exited with code 11"}},
       "b.blend",
       R"({"job":9,"reason_code":"render.scene-crashed","scene":"b.blend"})"},
      {10,
       {{"id", 10}},
       {{"reason", " The GPU ran out of memory "}},
       nullptr,
       R"({"job":10,"reason_code":"The GPU ran out of memory"})"},
      {11, {{"id", 11}}, {{"reason", nullptr}}, nullptr, R"({"job":11})"},
  };
  // Job 8 is put into neither fixture, so the farm answers for a job it does not know.
  json fixture = json::array(), reasons = json::object();
  for (const auto& r : rows) {
    if (!r.job_row.is_null()) fixture.push_back(r.job_row);
    if (!r.reason.is_null()) reasons[std::to_string(r.job)] = r.reason;
  }
  FarmHome::jobs(fixture, reasons);
  Probe p;
  BellHook hook(p.context(farm.ctx->bell_store, farm.ctx->settings_store, farm.ctx->api), farm.ctx->clock);
  for (const auto& r : rows) hook.submit(Record{r.job, kDemoId, 100 + r.job});
  // The counter rises for each finished enrichment, including those that found nothing, so it
  // reaches the number of rows.
  wait_count(*p.enriched, std::size(rows));
  int found = 0;
  for (const auto& r : rows) {
    auto items = farm.ctx->bell_store.select_bell_items(kDemoId, 200);
    auto it = std::find_if(items.begin(), items.end(), [&](const state::BellRow& b) { return b.job_id == r.job; });
    // Must stop the test if the item is missing, because the iterator is dereferenced below.
    ASSERT_NE(it, items.end()) << r.job;
    EXPECT_EQ(it->scene, r.scene ? std::optional<std::string>(r.scene) : std::nullopt) << "job " << r.job;
    EXPECT_EQ(it->params_json, r.params) << "job " << r.job;
    // Params that hold more than the job mean that something was stored. This is so for jobs 1, 5,
    // 6, 9 and 10.
    if (std::string(r.params) != "{\"job\":" + std::to_string(r.job) + "}") ++found;
    EXPECT_EQ(FarmHome::requests_to("/render/" + std::to_string(r.job)), 1u);
    // The reason is asked for even when the job itself is unknown, as for job 8.
    EXPECT_EQ(FarmHome::requests_to("/render/" + std::to_string(r.job) + "/failure-reason"), 1u);
  }
  // One event per new item, a second one only where something was stored.
  EXPECT_EQ(found, 5);
  // 11 new items and 5 stored enrichments make 16 events.
  EXPECT_EQ(p.changes->load(), static_cast<int>(std::size(rows)) + found);
}

TEST(BellEnrichment, AGoneRowStillRaisesTheEventAFailedUpdateDoesNotAndAnIdOutOfRangeAsksNothing) {
  FarmHome farm;
  farm.sign_in();
  // Job 11 has a scene, so the enrichment has something to write in each of the calls for it
  // below.
  FarmHome::jobs(json::array({{{"id", 11}, {"scene_name", "s"}}}));
  Logs logs;
  Probe p;
  WorkerContext w = p.context(farm.ctx->bell_store, farm.ctx->settings_store, farm.ctx->api);
  // The row was pruned (or forgotten) before the enrichment wrote.
  bell_enrich_failure(w, {11, 9999, {{"job", 11}}});
  // No row has id 9999, so the update changes nothing, yet the event is raised.
  EXPECT_EQ(p.changes->load(), 1);
  // The enrichment only updates; it does not bring a missing item back.
  EXPECT_EQ(farm.ctx->bell_store.select_bell_items(kDemoId, 200).size(), 0u);

  // This has 19 digits and still fits a signed 64-bit integer, so it is turned down by the range
  // rule for job ids and not by an overflow. Neither request is sent, and the event count stays at
  // 1.
  const std::int64_t too_big = 1'000'000'000'000'000'000;
  bell_enrich_failure(w, {too_big, 1, {{"job", too_big}}});
  EXPECT_EQ(p.changes->load(), 1);
  EXPECT_EQ(FarmHome::requests_to("/render/1000000000000000000"), 0u);
  EXPECT_EQ(FarmHome::requests_to("/render/1000000000000000000/failure-reason"), 0u);

  // The first row of an empty table gets id 1, which is the item id the last enrichment call aims
  // at.
  farm.ctx->bell_store.insert_bell_item(
      {11, "job_failed", "k", std::nullopt, json{{"job", 11}}, 1, "job_failed:11", 1});
  auto raw = [&] {
    state::ConnectOptions o;
    o.path = farm.ctx->bell_store.pool().options().connect.path;
    return state::Connection::open(o);
  }();
  // Makes each update fail inside SQLite, whereas the earlier call merely matched no row.
  raw->exec_batch("CREATE TRIGGER refuse BEFORE UPDATE ON bell_items BEGIN SELECT RAISE(ABORT, 'refused'); END");
  bell_enrich_failure(w, {11, 1, {{"job", 11}}});
  // Still 1, because a failed update raises no event and is only logged.
  EXPECT_EQ(p.changes->load(), 1);
  auto lines = logs.with("bell: reason/scene not stored");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::warn);
  EXPECT_EQ(*lines[0].field("error"), "enrich bell_items: refused");
}

TEST(BellEnrichment, AtMostTwoEnrichmentsAskTheFarmAtOnceInTheirOrder) {
  FarmHome farm;
  farm.sign_in();
  farm.flag("1");
  FarmHome::jobs(json::array(
      {{{"id", 1}, {"scene_name", "a"}}, {{"id", 2}, {"scene_name", "b"}}, {{"id", 3}, {"scene_name", "c"}}}));
  // Both requests of jobs 1 and 2 are left hanging, which keeps the two enrichment places
  // occupied. Job 3 has no fault, so only the limit can hold it back.
  for (const char* path : {"/render/1", "/render/1/failure-reason", "/render/2", "/render/2/failure-reason"})
    emu().add_fault({{"path", path}, {"hang", true}});
  Probe p;
  BellHook hook(p.context(farm.ctx->bell_store, farm.ctx->settings_store, farm.ctx->api), farm.ctx->clock);
  for (std::int64_t job : {1, 2, 3}) hook.submit(Record{job, kDemoId, 100});
  // All three messages finish while the farm is still silent, so recording does not wait for the
  // enrichment.
  wait_count(*p.steps, 3);
  // The first two hold both their requests open.
  ASSERT_TRUE(pmf::realtime::test::wait_for([] {
    return FarmHome::requests_to("/render/1") + FarmHome::requests_to("/render/1/failure-reason") +
               FarmHome::requests_to("/render/2") + FarmHome::requests_to("/render/2/failure-reason") ==
           4;
  }));
  // Job 3 is already recorded at this point but has sent nothing, which shows that it is waiting
  // for a place.
  EXPECT_EQ(FarmHome::requests_to("/render/3"), 0u);
  EXPECT_EQ(FarmHome::requests_to("/render/3/failure-reason"), 0u);
  EXPECT_EQ(p.enriched->value(), 0u);
  emu().control_ok("DELETE", "/faults");  // also releases the hung requests
  // Once the first two are released, the third gets its turn and all of them finish.
  wait_count(*p.enriched, 3);
  EXPECT_EQ(FarmHome::requests_to("/render/3"), 1u);
  // The three items share the time 100, so the highest id comes first, and that is job 3, recorded
  // last.
  EXPECT_EQ(farm.ctx->bell_store.select_bell_items(kDemoId, 200).front().scene, "c");
}

}  // namespace
}  // namespace pmf::bell
