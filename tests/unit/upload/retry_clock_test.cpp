// A part's back-off is slept on the tuning's clock: the retry waits until the
// clock is moved, then goes.
#include <future>
#include <map>

#include "support/manual_clock.hpp"
#include "upload_test_util.hpp"

using namespace pmf::test;
using namespace std::chrono_literals;

namespace {

// PUTs of the file per part number (the query's "partNumber=N").
std::map<std::string, std::size_t> puts_per_part(FarmEmulatorProcess& farm) {
  // Keys are the query text itself, such as "partNumber=2". A PUT without a part number is left
  // out, and a part not yet sent has no entry, so a loop over the map checks only parts the farm
  // has seen.
  std::map<std::string, std::size_t> per_part;
  const json seen = farm.control_ok("GET", "/requests");
  for (const auto& r : seen["requests"]) {
    if (r["method"] != "PUT" || r["path"].get<std::string>().find("/f.bin") == std::string::npos) continue;
    const std::string query = r["query"].get<std::string>();
    const auto at = query.find("partNumber=");
    // With no '&' after the number, find gives npos and substr stops at the end of the query, so
    // the last parameter is cut out correctly too.
    if (at != std::string::npos) ++per_part[query.substr(at, query.find('&', at) - at)];
  }
  return per_part;
}

}  // namespace

// The file is 128 KiB and spec cuts 64 KiB parts by default, so there are two; the single 503 hits
// whichever PUT arrives first.
TEST_F(UploadTest, ARetriedPartWaitsForTheClockToPassItsBackOff) {
  std::string path = dir_.write("f.bin", 128 * 1024, 3);
  auto files = std::vector{spec("f.bin", path)};
  farm().add_fault({{"server", "s3"},
                    {"method", "PUT"},
                    {"path_prefix", "/pmf-emu-bucket/" + prefix_ + "/"},
                    {"status", 503},
                    {"count", 1}});
  auto clock = std::make_shared<ManualClock>();
  up::UploadTuning tuning = fast_tuning();
  tuning.retry.base_ms = 1000;
  tuning.retry.max_ms = 1000;
  tuning.retry.clock = clock;
  tuning.retry.jitter = [] { return std::uint64_t{1000}; };  // the whole ceiling
  auto run = engine(files, tuning);
  // The run blocks until the clock moves, so it needs a thread of its own; a deferred launch would
  // never report the timeout expected below.
  auto result = std::async(std::launch::async, [&] { return up::run_project_upload(*run->orch, files); });

  ASSERT_TRUE(clock->wait_for_sleepers(1)) << "the refused part waits on the clock";
  EXPECT_EQ(clock->slept(), (std::vector<ManualClock::duration>{1000ms}));
  for (const auto& [part, n] : puts_per_part(farm())) EXPECT_EQ(n, 1u) << part << " sent again before its back-off";
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);

  clock->advance(1000ms);
  auto done = result.get();
  ASSERT_EQ(done.outcomes.size(), 1u);
  EXPECT_EQ(done.outcomes[0].second.kind, up::FileOutcome::Kind::complete) << up::debug_text(done.outcomes[0].second);
  std::size_t again = 0;
  // One part ends with two PUTs and the other with one, so the sum is 1.
  for (const auto& [part, n] : puts_per_part(farm())) again += n == 2 ? 1 : 0;
  EXPECT_EQ(again, 1u) << "the refused part went once more";
}
