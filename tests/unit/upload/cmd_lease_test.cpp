// The project lease's upkeep from the command side: beats only while a token
// is known, a refused lease is reported once, the give-back at every end of
// a run by the sole holder of the project, and uploads in a row or side by
// side that never lock each other out.
#include <algorithm>

#include "api/client.hpp"
#include "cmd_fixture.hpp"
#include "log/testing.hpp"
#include "transfer_commands/upload/heartbeat.hpp"
#include "transport/upload/shared_lease.hpp"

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
  auto cell = std::make_shared<transport::upload::LeaseCell>();
  auto stop = transport::upload::spawn_lease_heartbeat(client, "u1001/hb", cell, ctx->clock, 30ms);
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

TEST_F(UploadCommands, GiveBackOnlyForTheSoleHolderWithATokenAtEveryEnd) {
  Warnings w;
  auto account = api::current_account_key(*ctx->api);
  api::ApiClient client = api::pin_client_to_account(*ctx->upload_api, *account);
  auto first = transport::upload::join_shared_lease(ctx->shared_leases, "u1001/gb", "a");
  auto second = transport::upload::join_shared_lease(ctx->shared_leases, "u1001/gb", "b");
  auto releases = [&] { return farm().requests("/uploads/lease/release", "POST").size(); };
  transfer_commands::upload::give_back_lease(client, *first, ctx->resume_store, "u1001/gb", false);
  EXPECT_EQ(releases(), 0u) << "no token known";
  first->cell()->set("tok-1");
  ctx->resume_store.save_lease_token("u1001/gb/", "tok-1");
  transfer_commands::upload::give_back_lease(client, *first, ctx->resume_store, "u1001/gb", true);
  EXPECT_EQ(releases(), 0u) << "another run still holds the lease";
  second.reset();
  transfer_commands::upload::give_back_lease(client, *first, ctx->resume_store, "u1001/gb", true);
  EXPECT_EQ(releases(), 1u) << "a complete run gives its lease back too";
  transfer_commands::upload::give_back_lease(client, *first, ctx->resume_store, "u1001/gb", false);
  EXPECT_EQ(releases(), 2u);
  json body = json::parse(farm().requests("/uploads/lease/release", "POST")[0]["body"].get<std::string>());
  EXPECT_EQ(body, (json{{"projectPrefix", "u1001/gb/"}, {"leaseToken", "tok-1"}}));
  EXPECT_FALSE(ctx->resume_store.select_lease_token("u1001/gb/")) << "a token given back leaves the ledger";
  EXPECT_TRUE(
      eventually([&] { return w.count("terminal without finalize: project lease given back early (B2806)") == 1; }));
  EXPECT_EQ(w.count("project complete: project lease given back"), 1u);
  // A release the farm refuses is told as the end it came from.
  farm().add_fault({{"path", "/uploads/lease/release"}, {"status", 500}, {"json", {{"message", "boom"}}}});
  first->cell()->set("tok-2");
  transfer_commands::upload::give_back_lease(client, *first, ctx->resume_store, "u1001/gb", false);
  EXPECT_TRUE(eventually(
      [&] { return w.count("terminal without finalize: lease release failed — the 300 s TTL still frees it") == 1; }));
}

}  // namespace

// Two large uploads in a row: the first run's lease must not lock the
// second out, nor the small upload after them.
TEST_F(UploadCommands, LargeUploadsInARowEachGetTheLease) {
  const std::size_t big = (16u << 20) + 4096;  // two parts
  struct Pick {
    const char* rel;
    std::size_t size;
  };
  for (Pick p : {Pick{"first/big.bin", big}, Pick{"second/big.bin", big}, Pick{"third/small.txt", 300}}) {
    auto progress = std::make_shared<CollectingChannel>();
    std::string path = write_file(p.rel, p.size, static_cast<unsigned>(p.size));
    start(json::array({entry(path, p.rel)}), progress);
    ASSERT_TRUE(eventually([&] { return progress->finished(); }, 90s)) << p.rel;
    EXPECT_EQ(progress->last()["outcome"], "complete") << p.rel << ": " << progress->last().dump();
    EXPECT_TRUE(object_exists(std::string("u1001/") + p.rel));
    ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }));
    EXPECT_EQ(farm().control_ok("POST", "/leases", json::object())["leases"], json::object())
        << "the lease is given back when " << p.rel << " ends";
  }
  EXPECT_TRUE(farm().requests("/uploads/lease/release", "POST").size() >= 2);
  EXPECT_FALSE(ctx->resume_store.select_lease_token("u1001/"));
}

// Two runs into different folders of one space at once share the space's
// lease (one lease per project prefix); both finish, and the lease goes back
// once, when the last of them ends.
TEST_F(UploadCommands, TwoLargeUploadsIntoDifferentFoldersAtOnceShareTheLease) {
  const std::size_t big = (16u << 20) + 4096;
  int left = hold_storage("u1001/left/"), right = hold_storage("u1001/right/");
  auto p1 = std::make_shared<CollectingChannel>(), p2 = std::make_shared<CollectingChannel>();
  start(json::array({entry(write_file("left/a.bin", big, 1), "left/a.bin")}), p1);
  start(json::array({entry(write_file("right/b.bin", big, 2), "right/b.bin")}), p2);
  // Both runs are sending before either may end.
  ASSERT_TRUE(eventually([&] { return fault_hits(left) >= 1 && fault_hits(right) >= 1; }, 60s));
  farm().control_ok("DELETE", "/faults");
  ASSERT_TRUE(eventually([&] { return p1->finished() && p2->finished(); }, 120s));
  EXPECT_EQ(p1->last()["outcome"], "complete") << p1->last().dump();
  EXPECT_EQ(p2->last()["outcome"], "complete") << p2->last().dump();
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }));
  for (const auto& r : farm().requests("/uploads/mpu/create", "POST")) {
    json b = json::parse(r["body"].get<std::string>());
    if (b.contains("projectPrefix")) {
      EXPECT_EQ(b["projectPrefix"], "u1001/");
    }
  }
  EXPECT_EQ(farm().requests("/uploads/lease/release", "POST").size(), 1u);
  EXPECT_EQ(farm().control_ok("POST", "/leases", json::object())["leases"], json::object());
}
