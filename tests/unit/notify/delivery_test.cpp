// The delivery's services against the farm emulator: the scene lookup with
// its limit passed into the request, and the local day.
#include "notify/delivery.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "unit/bell/farm_fixture.hpp"

namespace pmf::notify {
namespace {

using namespace bell::test;

// A name comes back trimmed; an empty, blank, non-string, null or absent one gives nullopt, as
// does a job the farm does not know.
TEST(SceneLookup, ReadsTheSceneNameInEveryShape) {
  FarmHome farm;
  farm.sign_in();
  FarmHome::jobs(json::array({{{"id", 1}, {"scene_name", " courtyard_day.max "}},
                              {{"id", 2}, {"scene_name", ""}},
                              {{"id", 3}, {"scene_name", "   "}},
                              {{"id", 4}, {"scene_name", 42}},
                              {{"id", 5}, {"scene_name", nullptr}},
                              {{"id", 6}},
                              {{"id", 7}, {"scene_name", "x"}},
                              {{"id", 8}, {"scene_name", "x"}}}));
  // Jobs 7 and 8 do have the name "x" in the table, so their nullopt can only come from these
  // malformed answers, which replace the usual ones.
  emu().add_fault({{"path", "/render/7"}, {"status", 200}, {"json", json::object()}});          // no data
  emu().add_fault({{"path", "/render/8"}, {"status", 200}, {"json", {{"data", {"a", "b"}}}}});  // not an object
  auto lookup = farm_scene_name_lookup(farm.ctx->api);
  const std::pair<std::int64_t, std::optional<std::string>> table[] = {
      {1, "courtyard_day.max"}, {2, std::nullopt}, {3, std::nullopt}, {4, std::nullopt}, {5, std::nullopt},
      {6, std::nullopt},        {7, std::nullopt}, {8, std::nullopt}, {9, std::nullopt},  // 9: unknown job
  };
  for (const auto& [id, name] : table) EXPECT_EQ(lookup(id), name) << "job " << id;
  // Ids the client refuses are never sent.
  EXPECT_EQ(lookup(0), std::nullopt);
  EXPECT_EQ(lookup(-5), std::nullopt);
  // A nullopt alone would not show whether the id was refused here or by the farm; the request
  // counts of zero do.
  EXPECT_EQ(FarmHome::requests_to("/render/0"), 0u);
  EXPECT_EQ(FarmHome::requests_to("/render/-5"), 0u);
}

TEST(SceneLookup, AnExpiredTokenIsRefreshedAndTheNameStillArrives) {
  FarmHome farm;
  farm.sign_in();
  FarmHome::jobs(json::array({{{"id", 42}, {"scene_name", "night.max"}}}));
  // With count 1 the fault hits the first request only. The repeat after the refresh gets the
  // name, hence two requests for the job and one refresh.
  emu().add_fault({{"path", "/render/42"}, {"status", 401}, {"json", {{"message", "expired"}}}, {"count", 1}});
  EXPECT_EQ(farm_scene_name_lookup(farm.ctx->api)(42), "night.max");
  EXPECT_EQ(FarmHome::requests_to("/render/42"), 2u);
  EXPECT_EQ(emu().requests("/auth/refresh", "POST").size(), 1u);
}

TEST(SceneLookup, ASlowAnswerEndsTheRequestAtTheLimit) {
  FarmHome farm;
  farm.sign_in();
  FarmHome::jobs(json::array({{{"id", 43}, {"scene_name", "late.max"}}, {{"id", 44}, {"scene_name", "warm"}}}));
  EXPECT_EQ(farm_scene_name_lookup(farm.ctx->api)(44), "warm");  // the connection is up
  emu().add_fault({{"path", "/render/43"}, {"delay_ms", 20000}, {"count", 1}});
  // The limit is 1 s and the answer takes 20 s. The bound of 15 s below lies between the two, so
  // it holds only if the request really ended early, with room for a slow machine.
  auto shortened = farm_scene_name_lookup(farm.ctx->api, std::chrono::milliseconds(1000));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(shortened(43), std::nullopt);
  // The call came back with its request ended, long before the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  // One request means that a lookup which ran out of time is not repeated.
  EXPECT_EQ(FarmHome::requests_to("/render/43"), 1u);
  EXPECT_EQ(farm_scene_name_lookup(farm.ctx->api)(43), "late.max");  // the next one is answered
}

TEST(TodayProvider, GivesTheLocalDayEastOfUtc) {
  // POSIX counts TZ offsets west of UTC as positive, so "JST-9" is nine hours east. The old value
  // is copied because setenv may invalidate the pointer from getenv. The checks are EXPECT, not
  // ASSERT, so a failing one still reaches the restore at the end.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "JST-9", 1);
  ::tzset();
  std::tm utc{};
  utc.tm_year = 2026 - 1900;
  utc.tm_mon = 11;
  utc.tm_mday = 13;
  utc.tm_hour = 15;
  utc.tm_min = 30;  // 00:30 on the 14th in Tokyo
  // timegm reads the fields as UTC whatever TZ says: 15:30 on the 13th plus nine hours is 00:30 on
  // the 14th.
  std::time_t instant = ::timegm(&utc);
  EXPECT_EQ(local_day(instant), "2026-12-14");
  std::tm back{};
  ::gmtime_r(&instant, &back);
  EXPECT_EQ(back.tm_mday, 13);
  EXPECT_EQ(local_day(instant - 3600), "2026-12-13");  // 23:30 on the 13th
  EXPECT_EQ(today_provider().size(), 10u);
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(SceneLine, LabelsTheFirstThreeJobs) {
  // Names pair with ids by position, and a missing one leaves the bare number. The ellipsis comes
  // from a fourth id, not from a missing name.
  EXPECT_EQ(scene_line({1, 2, 3}, {"a", std::nullopt, "c"}), "#1 a · #2 · #3 c");
  EXPECT_EQ(scene_line({1, 2, 3, 4}, {"a", "b", "c"}), "#1 a · #2 b · #3 c …");
  EXPECT_EQ(scene_line({9}, {std::nullopt}), "#9");
}

}  // namespace
}  // namespace pmf::notify
