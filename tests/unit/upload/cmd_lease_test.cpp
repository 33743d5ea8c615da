// The project lease's upkeep from the command side: beats only while a token
// is known, a refused lease is reported once, and the early give-back only
// for the sole holder of the project.
#include <algorithm>

#include "api/client.hpp"
#include "cmd_fixture.hpp"
#include "log/testing.hpp"
#include "transport/upload/shared_lease.hpp"
#include "transport/upload_cmd/heartbeat.hpp"

using namespace pmf;
using namespace pmf::test;

namespace {

struct Warnings {
  std::mutex mu;
  std::vector<std::string> lines;
  Warnings() {
    log::testing::set_capture([this](const log::testing::CapturedEvent& e) {
      if (e.level != log::Level::warn && e.level != log::Level::info) return;
      std::lock_guard l(mu);
      lines.push_back(e.message);
    });
  }
  ~Warnings() { log::testing::set_capture({}); }
  std::size_t count(const std::string& text) {
    std::lock_guard l(mu);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
  }
};

TEST_F(UploadCommands, HeartbeatBeatsWhileATokenIsKnownAndReportsARefusedLeaseOnce) {
  Warnings w;
  auto account = api::current_account_key(*ctx->api);
  ASSERT_TRUE(account);
  api::ApiClient client = api::pin_client_to_account(*ctx->upload_api, *account);
  auto cell = std::make_shared<transport::LeaseCell>();
  auto stop = transport::spawn_lease_heartbeat(client, "u1001/hb", cell, 30ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(farm().requests("/uploads/lease/heartbeat", "POST").empty()) << "no token, no beat";

  cell->set("lease-nobody-holds");  // the farm knows no such lease: refused
  ASSERT_TRUE(eventually([&] { return farm().requests("/uploads/lease/heartbeat", "POST").size() >= 3; }));
  json body = json::parse(farm().requests("/uploads/lease/heartbeat", "POST")[0]["body"].get<std::string>());
  EXPECT_EQ(body, (json{{"projectPrefix", "u1001/hb/"}, {"leaseToken", "lease-nobody-holds"}}));
  std::string refused = "lease heartbeat refused by the farm — the run's completion may be rejected";
  ASSERT_TRUE(eventually([&] { return w.count(refused) == 1; }));
  stop.request_stop();
  std::this_thread::sleep_for(100ms);
  auto beats = farm().requests("/uploads/lease/heartbeat", "POST").size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(farm().requests("/uploads/lease/heartbeat", "POST").size(), beats) << "stopped";
  EXPECT_EQ(w.count(refused), 1u);
}

TEST_F(UploadCommands, EarlyGiveBackOnlyForTheSoleHolderWithAToken) {
  Warnings w;
  auto account = api::current_account_key(*ctx->api);
  api::ApiClient client = api::pin_client_to_account(*ctx->upload_api, *account);
  auto first = transport::join_shared_lease(ctx->shared_leases, "u1001/gb", "a");
  auto second = transport::join_shared_lease(ctx->shared_leases, "u1001/gb", "b");
  first->cell()->set("tok-1");
  auto releases = [&] { return farm().requests("/uploads/lease/release", "POST").size(); };
  transport::upload_cmd::give_back_lease_early(client, *first, "u1001/gb", false);
  EXPECT_EQ(releases(), 0u) << "another run still holds the lease";
  second.reset();
  transport::upload_cmd::give_back_lease_early(client, *first, "u1001/gb", true);
  EXPECT_EQ(releases(), 0u) << "a finalised run gives nothing back";
  transport::upload_cmd::give_back_lease_early(client, *first, "u1001/gb", false);
  EXPECT_EQ(releases(), 1u);
  json body = json::parse(farm().requests("/uploads/lease/release", "POST")[0]["body"].get<std::string>());
  EXPECT_EQ(body["projectPrefix"], "u1001/gb/");
  EXPECT_TRUE(eventually([&] { return w.count("terminal without finalize: project lease given back early (B2806)") == 1; }));
}

}  // namespace
