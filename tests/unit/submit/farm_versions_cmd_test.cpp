// dcc_farm_versions with a stand-in catalogue and a hand-moved clock: the
// hour and the minute of the cache, one request failing, the deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dcc/submit/farm_versions_cmd.hpp"

using namespace pmf::dcc;
using pmf::Json;
using namespace std::chrono_literals;

namespace {

Json catalogue(const std::string& year) {
  return {{"data",
           {{{"software_version_value", "maya_" + year},
             {"farm_renderers", {{{"renderer_key", "arnold"}, {"addon_name", "mtoa"}, {"status", "ok"}}}}}}}};
}

// The command's callbacks capture this rig and read its fields at each call, so a test can move
// the clock or swap the answer after construction. The rig must stay in place while the command
// lives.
struct Rig {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::atomic<int> calls{0};
  std::function<Json(const std::string&, std::stop_token)> answer = [](const std::string&, std::stop_token) {
    return catalogue("2024");
  };
  FarmVersionsCommand cmd{[this](const std::string& dcc, std::chrono::steady_clock::time_point, std::stop_token stop) {
                            ++calls;
                            return answer(dcc, stop);
                          },
                          FarmVersionsCommand::Options{[this] { return now; }, 300ms}};
};

}  // namespace

TEST(DccFarmVersions, CachesAnAnswerForAnHourAndAFailureForAMinute) {
  Rig r;
  Json first = dcc_farm_versions(r.cmd);
  ASSERT_TRUE(first.is_object());
  EXPECT_TRUE(first.contains("maya"));
  EXPECT_TRUE(first.contains("3dsmax"));
  // One request for each of the two programs asked about.
  EXPECT_EQ(r.calls.load(), 2);
  // 3599 s is one second short of the hour, so the stored answer is still used; the 2 s added
  // below make 3601 s and force new requests.
  r.now += 3599s;
  EXPECT_EQ(dcc_farm_versions(r.cmd), first);
  EXPECT_EQ(r.calls.load(), 2);
  r.now += 2s;
  r.answer = [](const std::string& dcc, std::stop_token) -> Json {
    if (dcc == "max") throw std::runtime_error("503");
    return catalogue("2025");
  };
  // One failed request makes the whole result null, even though the other program's answer
  // arrived.
  EXPECT_TRUE(dcc_farm_versions(r.cmd).is_null());
  const int after_failure = r.calls.load();
  // 59 s after the failure the null still comes from the cache without a new request; 2 s more
  // make 61 s, and the next call asks again.
  r.now += 59s;
  EXPECT_TRUE(dcc_farm_versions(r.cmd).is_null());
  EXPECT_EQ(r.calls.load(), after_failure);
  r.now += 2s;
  r.answer = [](const std::string&, std::stop_token) { return catalogue("2025"); };
  EXPECT_TRUE(dcc_farm_versions(r.cmd)["maya"].contains("2025"));
}

TEST(DccFarmVersions, ADeadlinePassingGivesNullAndStopsTheRequests) {
  Rig r;
  std::atomic<int> stopped{0};
  // This answer ends only once its stop token is set, so a request that is never told to stop
  // would not be counted.
  r.answer = [&](const std::string&, std::stop_token stop) -> Json {
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
    ++stopped;
    throw std::runtime_error("abandoned");
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(dcc_farm_versions(r.cmd).is_null());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The call may return before its requests have noticed the stop, so allow them up to 400 waits
  // of 5 ms, about 2 s.
  for (int i = 0; i < 400 && stopped.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(stopped.load(), 2);
}
