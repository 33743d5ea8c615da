/*
 * Gives a test a signed-in context and a trigger bound to it, so that it can seed objects, run a
 * relist pass and count the object reads that followed. SetUp resets the emulator before the
 * context opens, then signs in and stores the download settings before the trigger is made. The
 * test and the trigger share one clock object, so now() is the time the trigger sees.
 */
#pragma once
// Signed in as the demo account against the farm emulator, a real database
// and real folders, automatic downloads on with a root under the test's
// home; the trigger's clock is the fixture's manual `clock`.
#include <gtest/gtest.h>

#include <fstream>

#include "auto_download/pass.hpp"
#include "autodl_fixture.hpp"
#include "support/manual_clock.hpp"
#include "unit/realtime/realtime_fixture.hpp"

namespace pmf::auto_download::test {

namespace rt = realtime::test;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FarmFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    rt::emu().reset();
    ctx = home.open(rt::emu().api_base());
    ::setenv("PMF_S3_ENDPOINT", rt::emu().s3_endpoint().c_str(), 1);
    account::auth_login(*ctx, "demo", "demo-password", false);
    root = home.dir() / "out";
    ctx->realtime_store.set_auto_download_config(true, root.string());
    trigger = new_auto_download_trigger(ctx);
    // A copy of the production values, so only the clock differs from a real run.
    auto tuning = std::make_shared<Tuning>(Tuning::production());
    tuning->clock = clock;
    trigger->tuning = tuning;
    rt::emu().control_ok("PUT", "/fixtures/render_jobs", rt::json::array({{{"id", 42}, {"scene_name", "shot_A.ma"}}}));
  }
  void TearDown() override {
    // Waits for running downloads to leave the map while the context and folders still exist.
    rt::wait_for([&] { return ctx->download_cancels.lock()->empty(); });
  }
  void seed(const std::string& key, const std::string& body) {
    rt::emu().control_ok("POST", "/objects", {{"key", key}, {"body", body}});
  }
  // Matches by substring: a key that is part of a longer one counts the longer one's reads too.
  std::size_t object_gets(const std::string& key) {
    std::size_t n = 0;
    for (const auto& r : rt::emu().requests())
      if (r.value("server", "") == "s3" && r.value("method", "") == "GET" &&
          r.value("path", "").find(key) != std::string::npos)
        ++n;
    return n;
  }
  PassOutcome pass(std::int64_t job, bool force) {
    return autodl_relist(*trigger, job, force, std::nullopt, std::nullopt);
  }
  std::int64_t now() const { return clock->unix_now(); }

  // Declared first, so destroyed last, after the context and trigger that use its files.
  rt::TempHome home;
  std::shared_ptr<context::AppContext> ctx;
  std::shared_ptr<AutoDownloadTrigger> trigger;
  fs::path root;
  std::shared_ptr<pmf::test::ManualClock> clock = std::make_shared<pmf::test::ManualClock>(1'000'000);
};

}  // namespace pmf::auto_download::test
