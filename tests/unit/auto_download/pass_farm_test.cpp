// Passes against the farm emulator: signed in as the demo account, a real
// database, real folders; downloads go through the real engine.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "auto_download/download_keys.hpp"
#include "auto_download/output_dir.hpp"
#include "auto_download/pass.hpp"
#include "autodl_farm_fixture.hpp"
#include "state/pool.hpp"
#include "state/sqlite.hpp"
#include "transfer_commands/download/download_commands.hpp"
#include "transfer_commands/ledger/commands.hpp"
#include "transport/download/prefix_download.hpp"
#include "transport/pause_switches.hpp"

namespace pmf::auto_download {
namespace {

namespace fs = std::filesystem;
namespace dl = transport::download;

namespace rt = realtime::test;
using test::error_of;
using test::read_file;

class PassFarm : public test::FarmFixture {};

TEST_F(PassFarm, DeclinedPassWritesAndListsNothing) {
  struct Case {
    bool enabled, ticked, root;
  } cases[] = {{false, true, true}, {true, false, true}, {true, true, false}};
  std::int64_t job = 500;
  for (const auto& c : cases) {
    ++job;
    ctx->realtime_store.set_auto_download_config(c.enabled,
                                                 c.root ? std::optional<std::string>(root.string()) : std::nullopt);
    if (c.ticked) ctx->realtime_store.set_autodl_opted_in(job, true);
    auto before = rt::emu().requests().size();
    EXPECT_EQ(pass(job, true), PassOutcome::declined);
    EXPECT_EQ(rt::emu().requests().size(), before);
    EXPECT_EQ(ctx->realtime_store.select_last_listed_at(job).value_or(0), 0);
  }
}

TEST_F(PassFarm, TickedJobDownloadsIntoItsPinnedFolderOnce) {
  rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"name", "shot_A"}});
  const std::string base = "u1001/PloverManticOutput/shot_A/";
  seed(base + "f1.exr", "one");
  seed(base + "f2.exr", "two");
  ctx->realtime_store.set_autodl_opted_in(42, true);
  EXPECT_EQ(pass(42, false), PassOutcome::started);
  fs::path folder = root / "42_shot_A";
  ASSERT_TRUE(rt::wait_for([&] { return fs::exists(folder / "f2.exr") && fs::exists(folder / "f1.exr"); }));
  EXPECT_EQ(ctx->realtime_store.select_autodl_folder_name(42), "42_shot_A");
  // A second non-forced pass within 20 s ends at the claim.
  clock->advance(std::chrono::seconds(19));
  EXPECT_EQ(pass(42, false), PassOutcome::slot_taken);
  rt::wait_for([&] { return ctx->download_cancels.lock()->empty(); });
  // Three more frames: only they are fetched.
  seed(base + "f3.exr", "three");
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(pass(42, false), PassOutcome::started);
  ASSERT_TRUE(rt::wait_for([&] { return fs::exists(folder / "f3.exr"); }));
  rt::wait_for([&] { return ctx->download_cancels.lock()->empty(); });
  EXPECT_EQ(read_file(folder / "f3.exr"), "three");
  EXPECT_EQ(object_gets("f1.exr"), 1u);
  // Everything here: quiet.
  EXPECT_EQ(pass(42, true), PassOutcome::nothing_new);
  // Another root: every object again, into the new folder.
  fs::path root2 = home.dir() / "out2";
  ctx->realtime_store.set_auto_download_config(true, root2.string());
  EXPECT_EQ(pass(42, true), PassOutcome::started);
  ASSERT_TRUE(rt::wait_for(
      [&] { return fs::exists(root2 / "42_shot_A" / "f1.exr") && fs::exists(root2 / "42_shot_A" / "f3.exr"); }));
}

// The writer follows the listing's rule: no link below the root is followed.
// A job folder, a folder in it or a file's own place that is a link to
// somewhere outside is refused, naming it, and nothing lands outside.
TEST_F(PassFarm, NothingIsWrittenThroughALinkBelowTheRoot) {
  rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"name", "shot_A"}});
  const std::string base = "u1001/PloverManticOutput/shot_A/";
  seed(base + "f1.exr", "one");
  seed(base + "f2.exr", "two");
  seed(base + "frames/a.exr", "aaa");
  ctx->realtime_store.set_autodl_opted_in(42, true);
  const fs::path outside = home.dir() / "outside";
  const fs::path folder = root / "42_shot_A";
  fs::create_directories(outside);
  fs::create_directories(root);
  fs::create_directory_symlink(outside, folder);

  auto refused = error_of([&] { pass(42, true); });
  EXPECT_EQ(refused.code, pmf::command::Code::downloads_dest_link);
  ASSERT_TRUE(refused.params);
  EXPECT_EQ((*refused.params)["folder"], folder.string());
  EXPECT_TRUE(fs::is_empty(outside));

  // A real job folder, with a folder in it and one file's place linked out.
  fs::remove(folder);
  fs::create_directories(folder);
  fs::create_directory_symlink(outside, folder / "frames");
  fs::create_symlink(outside / "f2.exr", folder / "f2.exr.part");
  EXPECT_EQ(pass(42, true), PassOutcome::started);
  ASSERT_TRUE(rt::wait_for([&] { return ctx->download_cancels.lock()->empty(); }));
  EXPECT_EQ(read_file(folder / "f1.exr"), "one");
  EXPECT_TRUE(fs::is_empty(outside));
  for (const auto& row : ctx->download_store.select_download_files("autodl-42")) {
    EXPECT_EQ(row.is(state::DownloadFileState::done), row.key == base + "f1.exr") << row.key;
    if (row.key == base + "frames/a.exr") {
      EXPECT_NE(row.last_error.value_or("").find("is a link"), std::string::npos);
    }
  }
}

// A row a launch left interrupted is the one the job's next pass goes on
// in: with nothing left to fetch, that pass settles it as the ledger stands.
TEST_F(PassFarm, AnInterruptedRowOfTheJobSettlesWhenNothingIsLeftToFetch) {
  rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"name", "shot_A"}});
  const std::string base = "u1001/PloverManticOutput/shot_A/";
  seed(base + "f1.exr", "one");
  seed(base + "f2.exr", "two");
  ctx->realtime_store.set_autodl_opted_in(42, true);
  ASSERT_TRUE(ctx->transfers_recorder.store());
  auto& history = ctx->transfers_recorder.store()->pool();
  auto rows = [&] {
    std::vector<std::string> out;
    history.with([&](state::Connection& c) {
      auto q = c.query("SELECT state || ' ' || files_done || '/' || files_total FROM transfers WHERE engine_id = ?",
                       "autodl-42");
      while (auto r = q.next()) out.push_back(r->text_at(0));
    });
    return out;
  };
  const std::vector<std::string> settled = {"complete 2/2"};
  EXPECT_EQ(pass(42, true), PassOutcome::started);
  ASSERT_TRUE(rt::wait_for([&] { return rows() == settled; }));
  // As a launch killed after the last file, before the row heard the end, leaves it.
  history.with([](state::Connection& c) {
    c.execute("UPDATE transfers SET state = 'interrupted', files_done = 1 WHERE engine_id = 'autodl-42'");
  });
  EXPECT_EQ(pass(42, true), PassOutcome::nothing_new);
  EXPECT_TRUE(rt::wait_for([&] { return rows() == settled; })) << testing::PrintToString(rows());
}

// A row a launch killed while the job's download was paused is taken up
// held by the job's next pass: the row says paused and nothing lands until
// Resume.
TEST_F(PassFarm, APausedInterruptedRowHoldsTheJobsNextPass) {
  rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"name", "shot_A"}});
  const std::string base = "u1001/PloverManticOutput/shot_A/";
  seed(base + "f1.exr", "one");
  seed(base + "f2.exr", "two");
  ctx->realtime_store.set_autodl_opted_in(42, true);
  auto owner = transfer_commands::ledger::transfers_owner_id(ctx->transfers_recorder, ctx->api.get());
  ASSERT_TRUE(owner && ctx->transfers_recorder.store());
  auto& history = ctx->transfers_recorder.store()->pool();
  const fs::path folder = root / "42_shot_A";
  history.with([&](state::Connection& c) {
    c.execute(
        "INSERT INTO transfers (kind, engine_id, label, prefix, dest, files_total, state, paused, started_at, "
        "finished_at, owner_id) VALUES ('autodl', 'autodl-42', 'shot_A', ?, ?, 2, 'interrupted', 1, 1, 2, ?)",
        base, folder.string(), *owner);
  });
  auto row = [&] {
    return history.with([&](state::Connection& c) {
      auto q =
          c.query("SELECT state || ' ' || paused || ' ' || COUNT(*) FROM transfers WHERE engine_id = ?", "autodl-42");
      auto r = q.next();
      return r ? r->text_at(0) : std::string();
    });
  };
  EXPECT_EQ(pass(42, true), PassOutcome::started);
  ASSERT_TRUE(rt::wait_for([&] { return row() == "running 1 1"; })) << row();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(folder / "f1.exr"));
  EXPECT_FALSE(fs::exists(folder / "f2.exr"));
  transfer_commands::download::download_resume(ctx, "autodl-42");
  ASSERT_TRUE(rt::wait_for([&] { return row() == "complete 0 1"; })) << row();
  EXPECT_EQ(read_file(folder / "f1.exr"), "one");
  EXPECT_EQ(read_file(folder / "f2.exr"), "two");
}

// The paused row a killed launch left does not hold a run of the job that
// goes on here: the page took it up and the user resumed it, and the job's
// next pass (the start-up's) leaves that run as the user set it.
TEST_F(PassFarm, APausedInterruptedRowDoesNotHoldARunOfTheJobThatGoesOn) {
  rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"name", "shot_A"}});
  const std::string base = "u1001/PloverManticOutput/shot_A/";
  seed(base + "f1.exr", "one");
  ctx->realtime_store.set_autodl_opted_in(42, true);
  ctx->realtime_store.pin_autodl_folder_name(42, "42_shot_A");
  const fs::path folder = root / "42_shot_A";
  rt::emu().control_ok("POST", "/faults",
                       {{"server", "s3"},
                        {"method", "GET"},
                        {"path_prefix", "/pmf-emu-bucket/" + base + "f1.exr"},
                        {"hang", true},
                        {"count", 1}});
  {
    auto key = api::current_account_key(*ctx->api);
    api::ApiClient pinned = api::pin_client_to_account(*ctx->api, *key);
    dl::download_prefix("autodl-42", base, folder, dl::DownloadTuning{}, pinned, api::fetch_sts_session(pinned),
                        transfer_commands::download::download_services(ctx, pinned), {});
  }
  ASSERT_TRUE(rt::wait_for([&] { return object_gets(base + "f1.exr") == 1; }));
  auto owner = transfer_commands::ledger::transfers_owner_id(ctx->transfers_recorder, ctx->api.get());
  ASSERT_TRUE(owner && ctx->transfers_recorder.store());
  ctx->transfers_recorder.store()->pool().with([&](state::Connection& c) {
    c.execute(
        "INSERT INTO transfers (kind, engine_id, label, prefix, dest, files_total, state, paused, started_at, "
        "finished_at, owner_id) VALUES ('autodl', 'autodl-42', 'shot_A', ?, ?, 1, 'interrupted', 1, 1, 2, ?)",
        base, folder.string(), *owner);
  });
  EXPECT_EQ(pass(42, true), PassOutcome::folder_busy);
  auto running = ctx->pause_switches->find("autodl-42");
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->sw->get()) << "the pass held a run it does not drive";
  rt::emu().control_ok("POST", "/release-hangs");
  ASSERT_TRUE(rt::wait_for([&] { return fs::exists(folder / "f1.exr") && ctx->download_cancels.lock()->empty(); }));
}

TEST_F(PassFarm, FailedLookupWithNothingUnderTheIdIsReported) {
  rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"not_found", true}});
  ctx->realtime_store.set_autodl_opted_in(42, true);
  auto e = error_of([&] { pass(42, true); });
  EXPECT_EQ(e.code, pmf::command::Code::downloads_output_unresolved);
  // The farm answered and named nothing: nothing new, quietly.
  rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"status", 200}, {"body", {{"data", nullptr}}}});
  EXPECT_EQ(pass(42, true), PassOutcome::nothing_new);
}

TEST_F(PassFarm, AnotherAccountEndsThePassQuietly) {
  ctx->realtime_store.set_autodl_opted_in(42, true);
  EXPECT_EQ(autodl_relist(*trigger, 42, true, std::int64_t{999}, std::nullopt), PassOutcome::signed_out);
  EXPECT_EQ(autodl_relist(*trigger, 42, true, std::nullopt, std::string("sub:999")), PassOutcome::signed_out);
  EXPECT_EQ(ctx->realtime_store.select_last_listed_at(42).value_or(0), 0);
}

TEST_F(PassFarm, AccountChangedDuringTheLookupStopsBeforeAnythingIsFetched) {
  // Output under the job id too: the fall-back prefix the failed lookup
  // leads to would hold something to fetch with the old credentials.
  seed("u1001/PloverManticOutput/42/f1.exr", "one");
  ctx->realtime_store.set_autodl_opted_in(42, true);
  rt::emu().add_account({{"id", 2002}, {"username", "other"}, {"password", "other-password"}});
  rt::emu().control_ok("POST", "/faults", {{"path", "/jobs/42/outputs"}, {"hang", true}, {"count", 1}});
  auto ended = std::async(std::launch::async, [&] { return pass(42, true); });
  ASSERT_TRUE(rt::wait_for([&] {
    for (const auto& r : rt::emu().requests())
      if (r.value("path", "").find("/jobs/42/outputs") != std::string::npos) return true;
    return false;
  }));
  account::auth_login(*ctx, "other", "other-password", false);
  rt::emu().control_ok("POST", "/release-hangs");
  EXPECT_EQ(ended.get(), PassOutcome::signed_out);
  EXPECT_EQ(object_gets("/42/f1.exr"), 0u);
  EXPECT_EQ(ctx->realtime_store.select_autodl_folder_name(42), std::nullopt);
  EXPECT_TRUE(ctx->download_store.select_download_files("autodl-42").empty());
  EXPECT_FALSE(fs::exists(root / "42"));
}

TEST_F(PassFarm, ChosenKeysCountAndMatch) {
  rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"name", "shot_A"}});
  const std::string base = "u1001/PloverManticOutput/shot_A/";
  seed(base + "frames/a.exr", "aaa");
  seed(base + "frames/a.exr.bak", "bak");
  seed(base + "b.exr", "bb");
  auto run = [&](std::vector<std::string> keys) {
    return download_keys(ctx, 42, std::string("shot_A.ma"), keys, {}, *trigger->tuning);
  };
  EXPECT_EQ(error_of([&] { run({}); }).message, "no key to download");
  EXPECT_EQ(error_of([&] { run(std::vector<std::string>(201, base + "b.exr")); }).code,
            pmf::command::Code::downloads_too_many_keys);
  std::vector<std::string> twice;
  for (int i = 0; i < 150; ++i) twice.push_back(base + std::to_string(i));
  twice.insert(twice.end(), twice.begin(), twice.end());
  EXPECT_EQ(error_of([&] { run(twice); }).message, "300 keys asked, at most 200 per request");
  EXPECT_EQ(error_of([&] { run({base}); }).code, pmf::command::Code::downloads_key_outside_output);
  EXPECT_EQ(error_of([&] { run({"u1001/elsewhere/x"}); }).code, pmf::command::Code::downloads_key_outside_output);
  EXPECT_EQ(error_of([&] { run({base + "none.exr"}); }).code, pmf::command::Code::downloads_empty_selection);

  auto s = run({base + "frames/a.exr", base + "frames/a.exr", base + "gone.exr"});
  ASSERT_TRUE(s.job_id);
  EXPECT_EQ(s.total_files, 1u);
  EXPECT_EQ(s.missing, std::vector<std::string>{base + "gone.exr"});
  ASSERT_TRUE(rt::wait_for([&] { return fs::exists(root / "42_shot_A" / "frames" / "a.exr"); }));
  rt::wait_for([&] { return ctx->download_cancels.lock()->empty(); });
  EXPECT_FALSE(fs::exists(root / "42_shot_A" / "frames" / "a.exr.bak"));
  // Already here: nothing started.
  auto again = run({base + "frames/a.exr", base + "frames/a.exr"});
  EXPECT_EQ(again.job_id, std::nullopt);
  EXPECT_EQ(again.total_files, 0u);
  EXPECT_EQ(again.already_here, 1u);
  EXPECT_EQ(again.paths, std::vector<std::string>{(root / "42_shot_A" / "frames" / "a.exr").string()});
  // A folder key: the present file is left out, the other one fetched.
  auto folder = run({base + "frames/"});
  ASSERT_TRUE(folder.job_id);
  EXPECT_EQ(folder.total_files, 1u);
  EXPECT_EQ(folder.already_here, 1u);
  EXPECT_EQ(folder.paths, std::vector<std::string>{(root / "42_shot_A" / "frames").string()});
}

}  // namespace
}  // namespace pmf::auto_download
