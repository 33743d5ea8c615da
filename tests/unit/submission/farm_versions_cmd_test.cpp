// dcc_farm_versions with a stand-in catalogue and a hand-moved clock: the
// hour and the minute of the cache, one request failing, the deadline.
#include "submission/farm_versions_cmd.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/manual_clock.hpp"

using namespace pmf::submission;
using pmf::util::Json;
using namespace std::chrono_literals;

namespace {

Json catalogue(const std::string& year) {
  return {{"data",
           {{{"software_version_value", "maya_" + year},
             {"farm_renderers", {{{"renderer_key", "arnold"}, {"addon_name", "mtoa"}, {"status", "ok"}}}}}}}};
}

// The fetches run on the runtime's threads and may outlive the call that
// started them (a failure or the deadline ends the call first): the answer
// is swapped under a lock, and the test waits for the fetches it started to
// end before it counts them or goes away.
struct Rig {
  using Answer = std::function<Json(const std::string&, std::stop_token)>;
  explicit Rig(std::chrono::milliseconds deadline = std::chrono::hours(1)) : deadline(deadline) {}

  void set_answer(Answer a) {
    std::lock_guard l(mu);
    answer = std::move(a);
  }
  // Waits until `n` fetches in all have ended; answers how many began.
  int calls_once_ended(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return ended >= n; });
    return calls;
  }

  std::shared_ptr<pmf::test::ManualClock> clock = std::make_shared<pmf::test::ManualClock>();
  std::chrono::milliseconds deadline;
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0, ended = 0;
  Answer answer = [](const std::string&, std::stop_token) { return catalogue("2024"); };
  FarmVersionsCommand cmd{[this](const std::string& dcc, std::chrono::steady_clock::time_point, std::stop_token stop) {
                            Answer a;
                            {
                              std::lock_guard l(mu);
                              ++calls;
                              a = answer;
                            }
                            struct End {
                              Rig& r;
                              ~End() {
                                std::lock_guard l(r.mu);
                                ++r.ended;
                                r.cv.notify_all();  // under the lock: the waiter may free the rig next
                              }
                            } end{*this};
                            return a(dcc, stop);
                          },
                          FarmVersionsCommand::Options{clock, deadline}};
};

}  // namespace

TEST(DccFarmVersions, CachesAnAnswerForAnHourAndAFailureForAMinute) {
  Rig r;
  Json first = dcc_farm_versions(r.cmd);
  ASSERT_TRUE(first.is_object());
  EXPECT_TRUE(first.contains("maya"));
  EXPECT_TRUE(first.contains("3dsmax"));
  EXPECT_EQ(r.calls_once_ended(2), 2);
  r.clock->advance(3599s);
  EXPECT_EQ(dcc_farm_versions(r.cmd), first);
  r.clock->advance(2s);
  r.set_answer([](const std::string& dcc, std::stop_token) -> Json {
    if (dcc == "max") throw std::runtime_error("503");
    return catalogue("2025");
  });
  EXPECT_TRUE(dcc_farm_versions(r.cmd).is_null());
  EXPECT_EQ(r.calls_once_ended(4), 4) << "the cached answer asked nothing";
  r.clock->advance(59s);
  EXPECT_TRUE(dcc_farm_versions(r.cmd).is_null());
  r.clock->advance(2s);
  r.set_answer([](const std::string&, std::stop_token) { return catalogue("2025"); });
  EXPECT_TRUE(dcc_farm_versions(r.cmd)["maya"].contains("2025"));
  EXPECT_EQ(r.calls_once_ended(6), 6) << "the cached failure asked nothing";
}

TEST(DccFarmVersions, ADeadlinePassingGivesNullAndStopsTheRequests) {
  Rig r(300ms);
  std::atomic<int> stopped{0};
  r.set_answer([&](const std::string&, std::stop_token stop) -> Json {
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
    ++stopped;
    throw std::runtime_error("abandoned");
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(dcc_farm_versions(r.cmd).is_null());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.calls_once_ended(2), 2);
  EXPECT_EQ(stopped.load(), 2);
}
