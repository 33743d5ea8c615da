// The boot resume: a launch SIGKILLed during an upload is finished by
// upload_resume_all in the next one, with one history row; another
// account's rows never move; one resume task at a time, which a second call
// joins; a cancel of the whole resume stops every prefix; an opaque-token
// account uploads and resumes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include "api/client.hpp"
#include "cmd_fixture.hpp"
#include "support/case_name.hpp"
#include "support/manual_clock.hpp"
#include "support/test_child.hpp"
#include "transfer_commands/ledger/commands.hpp"
#include "transfer_commands/ledger/control.hpp"
#include "transport/upload/engine.hpp"
#include "transport/upload/integrity.hpp"

extern char** environ;

using namespace pmf;
using namespace pmf::test;

namespace {

// upload_resume as the page's command runs it.
void upload_resume(const std::shared_ptr<context::AppContext>& ctx, const std::string& id) {
  transfer_commands::upload::upload_resume(
      context::transfer_control(*ctx), *ctx->pause_switches,
      [&ctx] { transfer_commands::upload::boot_resume_uploads(ctx, nullptr); }, id);
}

constexpr const char* kChildEnv = "PMF_UPLOAD_CMD_CHILD";

// Starts the launch the kill tests kill: it uploads `entries` on the test's database.
pid_t spawn_upload_child(const std::string& api_base, const std::string& db, const std::filesystem::path& credentials,
                         const json& entries) {
  const json arg = {{"api_base", api_base}, {"db", db}, {"credentials", credentials.string()}, {"entries", entries}};
  return test::spawn_test_child("UploadCommandsChild.StartsAndWaitsToBeKilled", kChildEnv, arg.dump());
}

// Runs only when re-executed by the restart test below: a launch that
// starts an upload and is killed while it runs.
TEST(UploadCommandsChild, StartsAndWaitsToBeKilled) {
  const char* arg = std::getenv(kChildEnv);
  if (!arg) GTEST_SKIP() << "runs as the restart test's child";
  json a = json::parse(arg);
  auto store = std::make_shared<auth::KeychainStore>(platform::make_file_credential_store(a["credentials"]));
  auto ctx = context::init_app_context(a["api_base"], a["db"], store, pmf::platform::system_clock());
  account::auth_login(*ctx, "demo", "demo-password", false);
  ctx->settings_store.ui_v2_cached().store(state::kUiV2On);
  transfer_commands::upload::start_upload_run(ctx, a["entries"], std::nullopt, std::make_shared<CollectingChannel>(),
                                              nullptr);
  std::this_thread::sleep_for(120s);
  std::_Exit(7);
}

// Runs only when re-executed by the two-launch test below: a launch on the
// shared data folder that takes up the interrupted uploads once told to go,
// writes the answer and ends when what it took up has ended.
TEST(UploadCommandsChild, TakesUpWhenToldTo) {
  const char* arg = std::getenv(kChildEnv);
  if (!arg) GTEST_SKIP() << "runs as the two-launch test's child";
  json a = json::parse(arg);
  auto store = std::make_shared<auth::KeychainStore>(platform::make_file_credential_store(a["credentials"]));
  auto ctx = context::init_app_context(a["api_base"], a["db"], store, pmf::platform::system_clock());
  account::auth_login(*ctx, "demo", "demo-password", false);
  ctx->settings_store.ui_v2_cached().store(state::kUiV2On);
  std::ofstream(a["ready"].get<std::string>()) << "ready";
  if (!eventually([&] { return std::filesystem::exists(a["go"].get<std::string>()); }, 60s)) std::_Exit(3);
  json answer = transfer_commands::upload::boot_resume_uploads(ctx, nullptr);
  if (!eventually([&] { return ctx->running_uploads.lock()->empty(); }, 120s)) std::_Exit(4);
  // The history's writer has the run's end on its way: seen in the file before the launch ends.
  auto open_rows = [&] {
    return ctx->transfers_recorder.store()->pool().with([](state::Connection& c) {
      auto q = c.query("SELECT COUNT(*) FROM transfers WHERE finished_at IS NULL");
      return q.next()->i64_at(0);
    });
  };
  if (!eventually([&] { return open_rows() == 0; }, 30s)) std::_Exit(5);
  std::ofstream(a["out"].get<std::string>()) << answer.dump();
  std::_Exit(0);
}

TEST_F(UploadCommands, ALaunchKilledMidUploadIsFinishedByTheNextOnesResume) {
  const std::size_t size = 40u << 20;  // three 16 MiB parts
  std::string big = write_file("scene/big.bin", size, 5);
  std::string small = write_file("scene/small.bin", 300, 6);
  json entries = json::array({entry(big, "scene/big.bin"), entry(small, "scene/small.bin")});
  int slow = slow_storage(1500);
  ctx.reset();  // the child owns the database now

  const pid_t pid = spawn_upload_child(farm().api_base(), db(), dir_ / "child-cred", entries);
  ASSERT_GT(pid, 0);

  auto ledger = state::ResumeStore::open(db());
  // Begun once the row names the farm's upload (the row comes first, bare).
  bool started = eventually(
      [&] {
        try {
          auto row = ledger.select_upload_job("u1001/scene/big.bin");
          return row && !row->upload_id.empty();
        } catch (const std::exception&) {
          return false;
        }
      },
      30s);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(started) << "the child never began the multipart upload";
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_FALSE(object_exists("u1001/scene/big.bin"));
  farm().control_ok("DELETE", "/faults/" + std::to_string(slow));
  // The killed launch's lease is still held (300 s): the resume rejoins it
  // with the token the ledger kept, without waiting for it to lapse.
  ASSERT_FALSE(farm().control_ok("POST", "/leases", json::object())["leases"].empty());

  ctx = open_context();
  auto progress = std::make_shared<CollectingChannel>();
  json answer = transfer_commands::upload::boot_resume_uploads(ctx, progress);
  std::vector<std::string> resumed = answer["resumed"];
  // The small file may have landed before the kill; the big one cannot have.
  ASSERT_FALSE(resumed.empty());
  EXPECT_EQ(resumed[0], "u1001/scene/big.bin");
  for (const auto& k : resumed) EXPECT_TRUE(k == "u1001/scene/big.bin" || k == "u1001/scene/small.bin") << k;
  // A second call while the task runs drives nothing twice: it joins the
  // running resume (or, once that ended, finds nothing left).
  json again = transfer_commands::upload::boot_resume_uploads(ctx, nullptr);
  EXPECT_TRUE(again["resumed"].empty() || again["resumed"] == answer["resumed"]) << again.dump();
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }, 120s));
  EXPECT_TRUE(object_exists("u1001/scene/big.bin"));
  EXPECT_TRUE(object_exists("u1001/scene/small.bin"));
  auto row = ctx->resume_store.select_upload_job("u1001/scene/big.bin");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, state::UploadJobState::complete);
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_roots"), 0);
  EXPECT_EQ(farm().control_ok("POST", "/leases", json::object())["leases"], json::object()) << "given back";
  ASSERT_TRUE(eventually([&] { return history_count("state = 'complete'") == 1; }));
  EXPECT_EQ(history_count("kind = 'upload'"), 1) << "the interrupted row was reopened, not doubled";
  EXPECT_TRUE(transfer_commands::upload::boot_resume_uploads(ctx, nullptr)["resumed"].empty());
}

// Two launches on one data folder, started together, each asked to take up
// the interrupted upload at the same moment: one of them takes it, the other
// none, so every file is sent once and the one row ends complete with every
// file counted.
TEST_F(UploadCommands, TwoLaunchesOnOneDataFolderTakeAnUploadUpOnce) {
  constexpr int kFiles = 6;
  json entries = json::array();
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "two/f" + std::to_string(i) + ".bin";
    entries.push_back(entry(write_file(rel, 20'000, 10 + i), rel));
  }
  // The first launch ends with every file on its way: nothing is stored.
  int hold = hold_storage("u1001/two/");
  const std::string job = start(entries);
  ASSERT_TRUE(eventually([&] { return fault_hits(hold) >= 1; }, 30s));
  ctx->tasks.request_stop();
  ctx->tasks.wait();
  ctx.reset();
  farm().control_ok("DELETE", "/faults");
  farm().control_ok("DELETE", "/requests");
  // Each PUT takes a while, so neither launch is done before the other asks.
  slow_storage(200);

  std::vector<pid_t> pids;
  for (int n = 0; n < 2; ++n) {
    const std::string tag = std::to_string(n);
    json arg = {{"api_base", farm().api_base()},
                {"db", db()},
                {"credentials", (dir_ / ("cred-" + tag)).string()},
                {"ready", (dir_ / ("ready-" + tag)).string()},
                {"go", (dir_ / "go").string()},
                {"out", (dir_ / ("out-" + tag)).string()}};
    pids.push_back(test::spawn_test_child("UploadCommandsChild.TakesUpWhenToldTo", kChildEnv, arg.dump()));
    ASSERT_GT(pids.back(), 0);
  }
  ASSERT_TRUE(eventually(
      [&] { return std::filesystem::exists(dir_ / "ready-0") && std::filesystem::exists(dir_ / "ready-1"); }, 60s));
  std::ofstream(dir_ / "go") << "go";
  std::vector<std::size_t> taken;
  for (int n = 0; n < 2; ++n) {
    int status = 0;
    ::waitpid(pids[n], &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "launch " << n << " ended " << status;
    std::ifstream in(dir_ / ("out-" + std::to_string(n)));
    taken.push_back(json::parse(in)["resumed"].size());
  }
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<std::size_t>{0, kFiles})) << "one launch takes every file, the other none";

  std::map<std::string, int> puts;
  const json seen = farm().control_ok("GET", "/requests?server=s3&method=PUT");
  for (const auto& r : seen["requests"]) ++puts[r["path"]];
  EXPECT_EQ(puts.size(), static_cast<std::size_t>(kFiles));
  for (const auto& [path, n] : puts) EXPECT_EQ(n, 1) << path << " was sent " << n << " times";
  ctx = open_context();
  EXPECT_EQ(history_count("kind = 'upload'"), 1);
  EXPECT_EQ(history_count("engine_id = '" + job + "' AND state = 'complete' AND files_done = " +
                          std::to_string(kFiles) + " AND files_total = " + std::to_string(kFiles)),
            1);
}

// Ledger and manifest rows of an interrupted run, written as the engine and
// upload_start leave them.
void seed_interrupted(const state::ResumeStore& s, const std::string& prefix, const std::string& rel,
                      const std::string& path, std::int64_t size, std::int64_t mtime) {
  state::UploadJobRow job;
  job.project_prefix = prefix;
  job.key = prefix + "/" + rel;
  job.upload_id = "gone-upload";
  job.part_size = 16 << 20;
  job.total_size = size;
  job.source_path = path;
  job.source_size = size;
  job.source_mtime = mtime;
  job.state = state::UploadJobState::uploading;
  s.insert_upload_job(job);
  s.upsert_upload_roots({{prefix, path, rel, size}});
}

TEST_F(UploadCommands, AnotherAccountsRowsAreNeverResumedNorDeleted) {
  std::string f = write_file("x.bin", 50);
  // Stale stamps: the rows describe another source, which a resume would
  // delete before driving the file again.
  seed_interrupted(ctx->resume_store, "u2002", "x.bin", f, 49, 1);
  seed_interrupted(ctx->resume_store, "u1001/../u2002", "y.bin", f, 49, 1);
  auto pending = [&] { return count("SELECT COUNT(*) FROM upload_jobs"); };
  ASSERT_EQ(pending(), 2);

  EXPECT_TRUE(transfer_commands::upload::boot_resume_uploads(ctx, nullptr)["resumed"].empty());
  EXPECT_EQ(pending(), 2);
  account::auth_logout(*ctx);
  EXPECT_TRUE(transfer_commands::upload::boot_resume_uploads(ctx, nullptr)["resumed"].empty());
  EXPECT_EQ(pending(), 2) << "nothing is deleted while signed out";
  EXPECT_TRUE(ctx->running_uploads.lock()->empty());

  // The demo account's own row is resumed: the changed source starts fresh.
  account::auth_login(*ctx, "demo", "demo-password", false);
  seed_interrupted(ctx->resume_store, "u1001", "mine.bin", f, 49, 1);
  json answer = transfer_commands::upload::boot_resume_uploads(ctx, nullptr);
  EXPECT_EQ(answer["resumed"], json::array({"u1001/mine.bin"}));
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }, 60s));
  EXPECT_TRUE(object_exists("u1001/mine.bin"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_jobs WHERE project_prefix LIKE '%u2002'"), 2);
}

TEST_F(UploadCommands, FilesOfALiveRunAreLeftToIt) {
  int slow = slow_storage(1500);
  std::string f = write_file("live.bin", 100);
  auto progress = std::make_shared<CollectingChannel>();
  start(json::array({entry(f, "live.bin")}), progress);
  // The manifest row of the live run looks like a never-started file.
  EXPECT_TRUE(transfer_commands::upload::boot_resume_uploads(ctx, nullptr)["resumed"].empty());
  farm().control_ok("DELETE", "/faults/" + std::to_string(slow));
  ASSERT_TRUE(eventually([&] { return progress->finished(); }, 60s));
  EXPECT_EQ(progress->last()["outcome"], "complete");
}

TEST_F(UploadCommands, CancellingTheWholeResumeStopsThePrefixesNotStartedYet) {
  std::string a = write_file("a.bin", 100, 1), b = write_file("b.bin", 100, 2);
  // Two projects of the space, never started.
  ctx->resume_store.upsert_upload_roots({{"u1001/p1", a, "a.bin", 100}, {"u1001/p2", b, "b.bin", 100}});
  int slow = slow_storage(2000);
  auto progress = std::make_shared<CollectingChannel>();
  json answer = transfer_commands::upload::boot_resume_uploads(ctx, progress);
  EXPECT_EQ(answer["resumed"], json::array({"u1001/p1/a.bin", "u1001/p2/b.bin"}));
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->count("resume:u1001/p1") == 1; }));
  transfer_commands::upload::upload_cancel(ctx->engine_owners, ctx->api.get(), ctx->running_uploads, "resume:all");
  farm().control_ok("DELETE", "/faults/" + std::to_string(slow));
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }, 60s));
  EXPECT_FALSE(object_exists("u1001/p2/b.bin"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_roots"), 0) << "the cancel is honoured on the next launch too";
  EXPECT_TRUE(transfer_commands::upload::boot_resume_uploads(ctx, nullptr)["resumed"].empty());
}

// The background tasks stopping (the process shutting down) is no cancel by
// the user: the run's manifest and ledger rows stay and its history row is
// left open, as a crash leaves them, so the next launch resumes it.
TEST_F(UploadCommands, AShutdownLeavesTheUploadForTheNextLaunchToResume) {
  std::string a = write_file("sd/a.bin", 3000, 1), b = write_file("sd/tex/b.bin", 5000, 2);
  json entries = json::array({entry(a, "sd/a.bin"), entry(b, "sd/tex/b.bin")});
  int hold = hold_storage("u1001/sd/");
  auto progress = std::make_shared<CollectingChannel>();
  const std::string job = start(entries, progress);
  ASSERT_TRUE(eventually([&] { return fault_hits(hold) >= 1; }, 30s)) << "a PUT is at the storage";
  ASSERT_TRUE(eventually([&] { return history_count("engine_id = '" + job + "'") == 1; }));
  ctx->tasks.request_stop();
  ctx->tasks.wait();
  farm().control_ok("DELETE", "/faults");
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_roots"), 2) << "the manifest stays";
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_jobs WHERE state = 'skipped'"), 0) << "no row is set aside";
  ctx.reset();

  ctx = open_context();
  EXPECT_EQ(history_count("engine_id = '" + job + "' AND state = 'interrupted' AND reason_code IS NULL"), 1)
      << "the row was left open, not ended as cancelled";
  auto again = std::make_shared<CollectingChannel>();
  json answer = transfer_commands::upload::boot_resume_uploads(ctx, again);
  EXPECT_EQ(answer["resumed"], json::array({"u1001/sd/a.bin", "u1001/sd/tex/b.bin"}));
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }, 60s));
  EXPECT_TRUE(object_exists("u1001/sd/a.bin"));
  EXPECT_TRUE(object_exists("u1001/sd/tex/b.bin"));
  ASSERT_TRUE(eventually([&] { return history_count("state = 'complete'") == 1; }));
  EXPECT_EQ(history_count("1"), 1) << "the interrupted row was reopened, not doubled";
}

// The page's messages of a run, each with when it came.
class TimedChannel final : public command::ipc::PageChannel {
 public:
  std::uint64_t id() const override { return 2; }
  bool send_text(std::string message_json) override {
    std::lock_guard l(mu_);
    messages_.push_back({std::chrono::steady_clock::now(), json::parse(message_json)});
    return true;
  }
  std::vector<std::pair<std::chrono::steady_clock::time_point, json>> messages() const {
    std::lock_guard l(mu_);
    return messages_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, json>> messages_;
};

// A resumed upload of large parts on a slow line says its bytes move while
// storage takes them, within a part too: a speed in every message and a
// count that moves, never the no-speed, no-move stretch the page reads as
// waiting for the farm (it waited a whole 16 MiB part before).
TEST_F(UploadCommands, AResumedUploadOnASlowLineToldMovingWithinAPart) {
  constexpr std::size_t kSize = 20u << 20;  // a part of 16 MiB and one of 4
  constexpr double kRate = 2 << 20;         // bytes per second: 10 s of line
  std::string big = write_file("rs/big.bin", kSize, 9);
  int hold = hold_storage("u1001/rs/");
  const std::string job = start(json::array({entry(big, "rs/big.bin")}), std::make_shared<CollectingChannel>());
  ASSERT_TRUE(eventually([&] { return fault_hits(hold) >= 1; }, 30s)) << "a part is at the storage";
  ASSERT_TRUE(eventually([&] { return history_count("engine_id = '" + job + "'") == 1; }));
  ctx->tasks.request_stop();
  ctx->tasks.wait();
  farm().control_ok("DELETE", "/faults");
  ctx.reset();

  // The next launch's connections are opened to the slow line.
  farm().control_ok("POST", "/storage/put-rate", {{"shared_bytes_per_sec", kRate}});
  ctx = open_context();
  auto timed = std::make_shared<TimedChannel>();
  json answer = transfer_commands::upload::boot_resume_uploads(ctx, nullptr);
  EXPECT_EQ(answer["resumed"], json::array({"u1001/rs/big.bin"}));
  ASSERT_EQ(answer["runs"].size(), 1u);
  transfer_commands::upload::upload_attach(*ctx, answer["runs"][0]["jobId"], timed);
  const bool ended = eventually([&] { return ctx->running_uploads.lock()->empty(); }, 120s);
  farm().control_ok("POST", "/storage/put-rate", json::object());
  ASSERT_TRUE(ended);
  EXPECT_TRUE(object_exists("u1001/rs/big.bin"));

  const auto messages = timed->messages();
  ASSERT_FALSE(messages.empty());
  const auto first = messages.front().first;
  auto at = [&](std::chrono::steady_clock::time_point t) { return std::chrono::duration<double>(t - first).count(); };
  double last_move = 0, longest_still = 0;
  std::uint64_t shown = 0;
  int judged = 0;
  for (const auto& [t, m] : messages) {
    if (m.value("finished", false)) break;
    const std::uint64_t bytes = m["bytesCompleted"].get<std::uint64_t>();
    if (bytes > shown) {
      longest_still = std::max(longest_still, at(t) - last_move);
      last_move = at(t);
      shown = bytes;
    }
    // The line's first seconds measure it.
    if (at(t) < 3) continue;
    ++judged;
    EXPECT_GT(m["bytesPerSec"].get<double>(), 0) << "at " << at(t) << " s: " << m.dump();
  }
  EXPECT_GE(judged, 5) << "too few messages while the resume ran";
  // The page reads a run as waiting after 4 s with no count moving and no speed.
  EXPECT_LT(longest_still, 4.0) << "the resumed run's bytes stood still while storage took them";
}

// The same for the boot resume: neither the prefix in flight nor the ones
// not started yet are given up by a shutdown.
TEST_F(UploadCommands, AShutdownDuringTheBootResumeGivesNothingUp) {
  std::string a = write_file("a.bin", 100, 1), b = write_file("b.bin", 100, 2);
  ctx->resume_store.upsert_upload_roots({{"u1001/q1", a, "a.bin", 100}, {"u1001/q2", b, "b.bin", 100}});
  int hold = hold_storage("u1001/q1/");
  json answer = transfer_commands::upload::boot_resume_uploads(ctx, std::make_shared<CollectingChannel>());
  ASSERT_EQ(answer["resumed"], json::array({"u1001/q1/a.bin", "u1001/q2/b.bin"}));
  ASSERT_TRUE(eventually([&] { return fault_hits(hold) >= 1; }, 30s));
  ctx->tasks.request_stop();
  ctx->tasks.wait();
  farm().control_ok("DELETE", "/faults");
  EXPECT_TRUE(ctx->running_uploads.lock()->empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_roots"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_jobs WHERE state = 'skipped'"), 0);
  ctx.reset();
  ctx = open_context();
  EXPECT_EQ(transfer_commands::upload::boot_resume_uploads(ctx, nullptr)["resumed"],
            json::array({"u1001/q1/a.bin", "u1001/q2/b.bin"}));
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }, 60s));
  EXPECT_TRUE(object_exists("u1001/q1/a.bin"));
  EXPECT_TRUE(object_exists("u1001/q2/b.bin"));
}

// The user's cancel of the boot resume reads "Cancelled" in the history, as
// a cancel does everywhere else.
TEST_F(UploadCommands, CancellingTheBootResumeReadsCancelledInTheHistory) {
  std::string a = write_file("cx/a.bin", 100, 1);
  ctx->resume_store.upsert_upload_roots({{"u1001", a, "cx/a.bin", 100}});
  history().with([](state::Connection& c) {
    c.execute(
        "INSERT INTO transfers (kind, engine_id, label, prefix, bytes_total, bytes_done, files_total, files_done, "
        "state, started_at, owner_id) VALUES ('upload', 'job-9', 'cx', 'u1001/cx/', 100, 0, 1, 0, 'interrupted', "
        "1, '1001')");
  });
  int hold = hold_storage("u1001/cx/");
  json answer = transfer_commands::upload::boot_resume_uploads(ctx, std::make_shared<CollectingChannel>());
  ASSERT_EQ(answer["resumed"], json::array({"u1001/cx/a.bin"}));
  ASSERT_TRUE(eventually([&] { return fault_hits(hold) >= 1; }, 30s));
  transfer_commands::upload::upload_cancel(ctx->engine_owners, ctx->api.get(), ctx->running_uploads, "resume:all");
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }, 60s));
  ASSERT_TRUE(eventually([&] { return history_count("engine_id = 'job-9' AND finished_at IS NOT NULL") == 1; }));
  EXPECT_EQ(history_count("engine_id = 'job-9' AND reason_code = 'cancelled' AND state != 'complete'"), 1);
}

// A second call while the resume runs joins it: the answer names the files
// and the runs being resumed, nothing starts twice, and a page that reloaded
// attaches to the same run: its channel hears the run from then on, the
// replaced one no more.
TEST_F(UploadCommands, ASecondResumeCallJoinsTheRunningOneWithItsChannel) {
  std::string a = write_file("join/a.bin", 100, 3);
  ctx->resume_store.upsert_upload_roots({{"u1001/join", a, "a.bin", 100}});
  int hold = hold_storage("u1001/join/");
  auto first = std::make_shared<CollectingChannel>();
  json answer = transfer_commands::upload::boot_resume_uploads(ctx, nullptr);
  ASSERT_EQ(answer["resumed"], json::array({"u1001/join/a.bin"}));
  ASSERT_EQ(answer["runs"].size(), 1u);
  const std::string run = answer["runs"][0]["jobId"];
  transfer_commands::upload::upload_attach(*ctx, run, first);
  ASSERT_TRUE(eventually([&] { return fault_hits(hold) >= 1; }, 30s)) << "the resumed file's PUT is held";

  auto reloaded = std::make_shared<CollectingChannel>();
  json again = transfer_commands::upload::boot_resume_uploads(ctx, nullptr);
  EXPECT_EQ(again["resumed"], answer["resumed"]);
  EXPECT_EQ(again["runs"], answer["runs"]);
  EXPECT_EQ(ctx->running_uploads.lock()->size(), 2u) << "resume:all and its one run, nothing started twice";
  transfer_commands::upload::upload_attach(*ctx, run, reloaded);
  const std::size_t first_heard = first->messages().size();
  farm().control_ok("DELETE", "/faults");
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }, 60s));
  ASSERT_TRUE(reloaded->finished());
  EXPECT_EQ(reloaded->last()["outcome"], "complete");
  EXPECT_EQ(first->messages().size(), first_heard);
  EXPECT_TRUE(object_exists("u1001/join/a.bin"));
}

// The page asks while the start-up's own take-up still reads the profile:
// its answer names the runs that take-up then drives, so the page shows
// them (before, it named none and the run was only on the history).
TEST_F(UploadCommands, APageTakeUpDuringTheStartUpsOwnNamesItsRuns) {
  std::string a = write_file("early/a.bin", 100, 4);
  ctx->resume_store.upsert_upload_roots({{"u1001/early", a, "a.bin", 100}});
  const int stored = hold_storage("u1001/early/");
  const int profile = farm().add_fault({{"method", "GET"}, {"path", "/auth/profile"}, {"hold", true}, {"count", 1}});
  auto boot =
      std::async(std::launch::async, [this] { return transfer_commands::upload::boot_resume_uploads(ctx, nullptr); });
  ASSERT_TRUE(eventually([&] { return fault_hits(profile) >= 1; }, 30s)) << "the start-up's profile read is held";
  // The page's call follows the runs on its channel, as the page's does.
  auto page = std::async(std::launch::async, [this] {
    return transfer_commands::upload::boot_resume_uploads(ctx, std::make_shared<CollectingChannel>());
  });
  // Room for a call that does not wait to answer too early; one that waits
  // answers once the profile is read.
  page.wait_for(2s);
  farm().control_ok("POST", "/release-hangs");
  ASSERT_EQ(boot.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(page.wait_for(60s), std::future_status::ready);
  const json booted = boot.get(), asked = page.get();
  ASSERT_EQ(booted["runs"].size(), 1u) << booted.dump();
  EXPECT_EQ(asked["runs"], booted["runs"]);
  EXPECT_EQ(asked["resumed"], json::array({"u1001/early/a.bin"}));
  farm().control_ok("DELETE", "/faults/" + std::to_string(stored));
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }, 60s));
  EXPECT_TRUE(object_exists("u1001/early/a.bin"));
}

// An access token that is no JWT names no user on its own: the account key
// is the token's, and a start and the boot resume both go ahead under it.
TEST_F(UploadCommands, AnOpaqueTokenAccountUploadsAndResumes) {
  json acc = farm().add_account({{"username", "opq"}, {"password", "pw"}, {"opaque_tokens", true}});
  const std::string space = "u" + acc["id"].dump();
  account::auth_login(*ctx, "opq", "pw", false);
  ASSERT_EQ(ctx->api->cached_account_key()->rfind("tok:", 0), 0u);

  auto started = std::make_shared<CollectingChannel>();
  start(json::array({entry(write_file("o/a.txt", 300, 1), "o/a.txt")}), started);
  ASSERT_TRUE(eventually([&] { return started->finished(); }, 60s));
  EXPECT_EQ(started->last()["outcome"], "complete") << started->last().dump();
  EXPECT_TRUE(object_exists(space + "/o/a.txt"));

  std::string b = write_file("o/b.txt", 200, 2);
  ctx->resume_store.upsert_upload_roots({{space + "/o", b, "b.txt", 200}});
  auto resumed = std::make_shared<CollectingChannel>();
  // Slowed, so that the run has not ended before the page attaches.
  int slow = farm().add_fault(
      {{"server", "s3"}, {"method", "PUT"}, {"path_prefix", "/pmf-emu-bucket/" + space + "/"}, {"delay_ms", 1500}});
  json answer = transfer_commands::upload::boot_resume_uploads(ctx, nullptr);
  EXPECT_EQ(answer["resumed"], json::array({space + "/o/b.txt"}));
  ASSERT_EQ(answer["runs"].size(), 1u);
  transfer_commands::upload::upload_attach(*ctx, answer["runs"][0]["jobId"], resumed);
  farm().control_ok("DELETE", "/faults/" + std::to_string(slow));
  ASSERT_TRUE(eventually([&] { return resumed->finished(); }, 60s));
  EXPECT_EQ(resumed->last()["outcome"], "complete") << resumed->last().dump();
  EXPECT_TRUE(object_exists(space + "/o/b.txt"));
}

// Storage busy for good under an upload: its row says at once that it waits
// for the farm; once the wait outlasts the patience the run stops, its row
// telling why, and after a restart the files go from where they stopped, on
// the same row, once the farm answers.
TEST_F(UploadCommands, AnUploadTheFarmLeftWaitingStopsAsSuchAndGoesAgainAfterARestart) {
  auto clock = std::make_shared<ManualClock>(std::time(nullptr));
  ctx.reset();
  {
    auto store =
        std::make_shared<auth::KeychainStore>(platform::make_file_credential_store((dir_ / "credentials").string()));
    ctx = context::init_app_context(farm().api_base(), db(), store, clock);
    account::auth_login(*ctx, "demo", "demo-password", false);
    ctx->settings_store.ui_v2_cached().store(state::kUiV2On);
  }
  json entries = json::array();
  for (int i = 0; i < 3; ++i) {
    const std::string rel = "away/f" + std::to_string(i) + ".bin";
    entries.push_back(entry(write_file(rel, 3000, 20 + i), rel));
  }
  const int busy = farm().add_fault(
      {{"server", "s3"}, {"method", "PUT"}, {"path_prefix", "/pmf-emu-bucket/u1001/away/"}, {"status", 503}});
  auto progress = std::make_shared<CollectingChannel>();
  const std::string job = start(entries, progress);
  auto waiting_told = [&] {
    for (const auto& m : progress->messages())
      if (m.value("waiting", false)) return true;
    return false;
  };
  ASSERT_TRUE(eventually(waiting_told, 30s)) << "the run never said that it waits for the farm";
  auto live_row = [&] {
    for (const auto& v : transfer_commands::ledger::transfers_list(*ctx, json::object()))
      if (v["engineId"] == job) return json(v);
    return json();
  };
  ASSERT_TRUE(eventually([&] {
    const json live = live_row()["live"];
    return live.is_object() && live.value("waiting", false);
  })) << live_row().dump();
  EXPECT_FALSE(progress->finished()) << "the run waits, it has not given up";

  clock->advance(transport::kAwayPatience + std::chrono::minutes(1));
  ASSERT_TRUE(eventually([&] { return progress->finished(); }, 60s));
  EXPECT_EQ(progress->last()["failedReason"], "transfers.storage-busy");
  ASSERT_TRUE(eventually([&] { return !live_row()["finishedAt"].is_null(); }));
  EXPECT_NE(live_row()["state"], "complete");
  EXPECT_EQ(live_row()["reasonCode"], "transfers.storage-busy");

  farm().control_ok("DELETE", "/faults/" + std::to_string(busy));
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }));
  ctx.reset();
  ctx = open_context();
  json answer = transfer_commands::upload::boot_resume_uploads(ctx, nullptr);
  ASSERT_EQ(answer["runs"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["runs"][0]["jobId"], job) << "the same row goes on";
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }, 60s));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(object_exists("u1001/away/f" + std::to_string(i) + ".bin")) << i;
  ASSERT_TRUE(eventually([&] { return history_count("engine_id = '" + job + "' AND state = 'complete'") == 1; }));
  EXPECT_EQ(history_count("engine_id = '" + job + "' AND files_done = 3 AND files_total = 3"), 1);
  EXPECT_EQ(history_count("kind = 'upload'"), 1);
}

// An upload row of the history as a launch that ended left it.
std::int64_t seed_row(state::Pool& history, const std::string& engine, const std::string& prefix,
                      std::int64_t bytes_total, std::int64_t bytes_done, int files_total, int files_done,
                      bool paused = false) {
  return history.with([&](state::Connection& c) {
    c.execute(
        "INSERT INTO transfers (kind, engine_id, label, prefix, bytes_total, bytes_done, files_total, files_done, "
        "state, paused, started_at, finished_at, owner_id) VALUES ('upload', ?, 'tk', ?, ?, ?, ?, ?, 'interrupted', ?, "
        "1, 2, '1001')",
        engine, prefix, bytes_total, bytes_done, files_total, files_done, paused ? 1 : 0);
    return c.last_insert_rowid();
  });
}

// A script that waits on the resume command's own channel hears every run it
// took up there, to each run's end, each message naming its run.
TEST_F(UploadCommands, TheResumeCommandsChannelHearsEveryRunItTookUp) {
  std::string a = write_file("ra/a.bin", 100, 1), b = write_file("rb/b.bin", 200, 2);
  ctx->resume_store.upsert_upload_roots({{"u1001", a, "ra/a.bin", 100}, {"u1001", b, "rb/b.bin", 200}});
  seed_row(history(), "job-7", "u1001/ra/", 100, 0, 1, 0);
  auto heard = std::make_shared<CollectingChannel>();
  json answer = transfer_commands::upload::boot_resume_uploads(ctx, heard);
  ASSERT_EQ(answer["runs"].size(), 2u) << answer.dump();
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }, 60s));
  std::map<std::string, json> ends;
  for (const auto& m : heard->messages()) {
    ASSERT_TRUE(m.contains("jobId")) << m.dump();
    if (m["finished"] == true) ends[m["jobId"]] = m;
  }
  ASSERT_EQ(ends.size(), 2u) << "each run's end on the command's channel";
  for (const auto& r : answer["runs"]) {
    ASSERT_TRUE(ends.count(r["jobId"])) << r.dump();
    EXPECT_EQ(ends[r["jobId"]]["outcome"], "complete");
  }
}

// The row a resume takes up is the user's run again: named by the row's own
// engine id in the answer and in the running uploads, counted with the row's
// totals on both screens, and paused, resumed and cancelled from either, by
// engine id or by the row's id.
TEST_F(UploadCommands, ATakenUpRowIsItsOwnRunWithItsIdFiguresAndControls) {
  std::string a = write_file("tk/a.bin", 2000, 1), b = write_file("tk/b.bin", 3000, 2);
  ctx->resume_store.upsert_upload_roots({{"u1001", a, "tk/a.bin", 2000}, {"u1001", b, "tk/b.bin", 3000}});
  // One file of three was up before the launch ended.
  const std::int64_t row = seed_row(history(), "job-9", "u1001/tk/", 5100, 100, 3, 1);
  int hold = hold_storage("u1001/tk/");
  json answer = transfer_commands::upload::boot_resume_uploads(ctx, nullptr);
  EXPECT_EQ(answer["runs"], json::parse(R"([{"jobId":"job-9","label":"tk","files":2,"paused":false}])"));
  ASSERT_TRUE(eventually([&] { return fault_hits(hold) >= 1; }, 30s));

  json active = transfer_commands::upload::upload_active(*ctx);
  ASSERT_EQ(active.size(), 1u) << active.dump();
  EXPECT_EQ(active[0]["jobId"], "job-9");
  EXPECT_EQ(active[0]["progress"]["totalBytes"], 5100);
  EXPECT_EQ(active[0]["progress"]["totalFiles"], 3);
  EXPECT_EQ(active[0]["progress"]["filesCompleted"], 1);
  auto listed = [&] {
    for (const auto& v : transfer_commands::ledger::transfers_list(*ctx, json::object()))
      if (v["id"] == row) return json(v);
    return json();
  };
  ASSERT_TRUE(eventually([&] { return !listed()["live"].is_null(); }));
  EXPECT_EQ(listed()["engineId"], "job-9");
  EXPECT_EQ(listed()["bytesTotal"], 5100);
  EXPECT_EQ(listed()["filesTotal"], 3);

  transfer_commands::upload::upload_pause(context::transfer_control(*ctx), std::to_string(row));
  EXPECT_TRUE(transfer_commands::upload::upload_active(*ctx)[0]["paused"].get<bool>());
  ASSERT_TRUE(eventually([&] { return history_count("id = " + std::to_string(row) + " AND paused = 1") == 1; }));
  upload_resume(ctx, "job-9");
  EXPECT_FALSE(transfer_commands::upload::upload_active(*ctx)[0]["paused"].get<bool>());
  transfer_commands::upload::upload_cancel(ctx->engine_owners, ctx->api.get(), ctx->running_uploads, "job-9");
  farm().control_ok("DELETE", "/faults");
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }, 60s));
  ASSERT_TRUE(eventually([&] { return history_count("finished_at IS NOT NULL AND reason_code = 'cancelled'") == 1; }));
  EXPECT_EQ(history_count("1"), 1) << "the same row, not a second one";
}

// A pause outlives the launch: the row keeps it, the next launch's resume
// takes the run up held, its bar at what storage holds of the file, and
// nothing reaches storage until Resume.
TEST_F(UploadCommands, APausedUploadStaysPausedAcrossALaunchUntilResumed) {
  // Parts of 16, 16 and 8 MiB sharing one line: the small one lands first.
  const std::size_t size = 40u << 20;
  const auto [job, stored] = paused_over_a_launch("ps/one.bin", size, 16 << 20);
  ASSERT_LT(stored, static_cast<std::int64_t>(size));
  EXPECT_EQ(history_count("engine_id = '" + job + "' AND state = 'interrupted' AND paused = 1"), 1);
  int seen = farm().add_fault(
      {{"server", "s3"}, {"method", "PUT"}, {"path_prefix", "/pmf-emu-bucket/u1001/ps/"}, {"delay_ms", 1}});
  json answer = transfer_commands::upload::boot_resume_uploads(ctx, nullptr);
  ASSERT_EQ(answer["runs"].size(), 1u);
  EXPECT_EQ(answer["runs"][0]["jobId"], job);
  EXPECT_TRUE(answer["runs"][0]["paused"].get<bool>());
  ASSERT_TRUE(eventually(
      [&] { return history_count("engine_id = '" + job + "' AND paused = 1 AND finished_at IS NULL") == 1; }));
  auto shown = [&] {
    json active = transfer_commands::upload::upload_active(*ctx);
    return active.empty() ? -1 : active[0]["progress"]["bytesCompleted"].get<std::int64_t>();
  };
  EXPECT_TRUE(eventually([&] { return shown() == stored; })) << shown() << " shown of " << stored << " stored";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(fault_hits(seen), 0) << "a held run sent its file";
  upload_resume(ctx, job);
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }, 60s));
  EXPECT_TRUE(object_exists("u1001/ps/one.bin"));
  ASSERT_TRUE(eventually([&] { return history_count("engine_id = '" + job + "' AND state = 'complete'") == 1; }));
}

// The Resume of a row the page lists, by the row's own id, takes a paused
// upload that the last launch left up and sends it at once: one Resume,
// with no take-up of the page's before it.
TEST_F(UploadCommands, ARowsOwnResumeTakesItsPausedUploadUpAndSendsIt) {
  const std::string job = paused_over_a_launch("pr/one.bin", 24u << 20, 8 << 20).first;
  const std::string row = std::to_string(history().with([&](state::Connection& c) {
    auto q = c.query("SELECT id FROM transfers WHERE engine_id = ? AND state = 'interrupted' AND paused = 1", job);
    auto r = q.next();
    return r ? r->i64_at(0) : -1;
  }));
  ASSERT_NE(row, "-1");
  upload_resume(ctx, row);
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }, 60s));
  EXPECT_TRUE(object_exists("u1001/pr/one.bin"));
  ASSERT_TRUE(eventually([&] { return history_count("engine_id = '" + job + "' AND state = 'complete'") == 1; }));
  EXPECT_EQ(history_count("1"), 1) << "the same row, not a second one";
}

// An interrupted row with nothing left to send settles when a resume (the
// start's, or its Resume) finds it so: complete when every file of it is
// stored, by its manifest or by the stored files under its folder; ended by
// its counts with the reason when a file of it can go on no more. A row whose
// file the resume sends, though not as the row's own run, is left open.
TEST_F(UploadCommands, AnInterruptedRowWithNothingLeftToSendSettles) {
  const auto& ledger = ctx->resume_store;
  auto stored = [&](const std::string& rel, state::UploadJobState st) {
    state::UploadJobRow job;
    job.project_prefix = "u1001";
    job.key = "u1001/" + rel;
    job.upload_id = "";
    job.part_size = 16 << 20;
    job.total_size = 10;
    job.source_path = (dir_ / "gone" / rel).string();  // the sources are gone: nothing re-drives them
    job.source_size = 10;
    job.source_mtime = 1;
    job.state = st;
    ledger.insert_upload_job(job);
  };
  auto picked = [&](const std::string& rel) {
    ledger.upsert_upload_roots({{"u1001", (dir_ / "gone" / rel).string(), rel, 10}});
  };
  using S = state::UploadJobState;
  stored("s1/a", S::complete), stored("s1/b", S::complete), picked("s1/a"), picked("s1/b");
  stored("s2/a", S::complete), stored("s2/b", S::failed), picked("s2/a"), picked("s2/b");
  stored("s3/a", S::complete), stored("s3/b", S::complete);  // its manifest went already
  struct Case {
    const char* prefix;
    int files_done;
    const char* state;
    const char* reason;
    int files_done_after;
  } cases[] = {
      {"u1001/s1/", 1, "complete", nullptr, 2},
      {"u1001/s2/", 1, "partial", "transfers.not-resumable", 1},
      {"u1001/s3/", 0, "complete", nullptr, 2},
  };
  for (const auto& c : cases) seed_row(history(), "", c.prefix, 20, c.files_done * 10, 2, c.files_done);
  // A file on its way (its ledger row only), in a folder below the row's own:
  // the resume drives it, yet not as the row's run.
  stored("s4/deep/new.bin", S::uploading);
  seed_row(history(), "", "u1001/s4/", 50, 0, 5, 0);

  EXPECT_EQ(transfer_commands::upload::boot_resume_uploads(ctx, nullptr)["resumed"],
            json::array({"u1001/s4/deep/new.bin"}));
  for (const auto& c : cases) {
    const std::string where = std::string("prefix = '") + c.prefix + "' AND finished_at IS NOT NULL AND state = '" +
                              c.state + "' AND files_done = " + std::to_string(c.files_done_after) + " AND " +
                              (c.reason ? std::string("reason_code = '") + c.reason + "'" : "reason_code IS NULL");
    EXPECT_TRUE(eventually([&] { return history_count(where) == 1; })) << c.prefix;
  }
  // Its row came first to the recorder: had it been settled, it would show.
  EXPECT_EQ(history_count("prefix = 'u1001/s4/' AND state = 'interrupted'"), 1);
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }, 60s));
}

TEST(BootResumeRules, PinnedKeysRowsAndFolders) {
  struct Pinned {
    const char* key;
    bool pinned;
  } keys[] = {
      {"u/autopackage/scene/_cas/0123456789abcdef0123456789abcdef", true},
      {"u/autopackage/scene/_sub/0123abcd", true},
      {"u/autopackage/scene/_sub/0123ABCD", false},
      {"u/autopackage//_sub/0123abcd", false},
      {"u/autopackage/scene/_cas/0123", false},
  };
  for (const auto& k : keys) EXPECT_EQ(transfer_commands::upload::is_plugin_pinned_key(k.key), k.pinned) << k.key;

  std::vector<transfers::TransferRow> rows(3);
  rows[0].prefix = "u/1/";
  rows[1].prefix = "u/1/scene/";
  rows[2].prefix = "u/1/";
  EXPECT_EQ(transfer_commands::upload::longest_prefix_row(rows, "u/1/scene/a.ma"), 1u);
  EXPECT_EQ(transfer_commands::upload::longest_prefix_row(rows, "u/1/b.ma"), 0u);
  EXPECT_FALSE(transfer_commands::upload::longest_prefix_row(rows, "u/2/b.ma"));

  EXPECT_EQ(transfer_commands::upload::common_key_folder({"u/1/scene/a", "u/1/scene/b"}), "u/1/scene/");
  EXPECT_EQ(transfer_commands::upload::common_key_folder({"u/1/scene/a", "u/1/b"}), "u/1/");
  EXPECT_EQ(transfer_commands::upload::common_key_folder({"a", "u/1/b"}), "");
  EXPECT_EQ(transfer_commands::upload::common_key_folder({}), "");
}

}  // namespace

namespace {
// The one object under `key` holds the bytes the file at `path` holds now.
void expect_cloud_holds_the_file(FarmEmulatorProcess& farm, const std::string& key, const std::string& path) {
  const json listed = farm.control_ok("GET", "/objects?prefix=" + key);
  ASSERT_EQ(listed["objects"].size(), 1u);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(listed["objects"][0]["crc32"],
            transport::upload::checksum_text(transport::upload::crc32_update(0, bytes.data(), bytes.size())))
      << "the cloud keeps a version the file no longer holds";
}

struct FolderKillCase {
  const char* name;
  std::size_t files;
  std::size_t size;
  int bytes_per_sec;
};
}  // namespace

class AFolderTakenUpAfterAKillCountsAndSendsFromWhatIsStored : public UploadCommands,
                                                               public ::testing::WithParamInterface<FolderKillCase> {};

// A folder upload killed a third of the way is taken up from what storage
// holds: the taken-up run counts every stored file from its start, sends
// none of them again, and its Cancel leaves a row that says as many sent as
// storage holds, after the next launch too. Small files are killed in the
// middle of their sign batches, whose bytes were read ahead.
TEST_P(AFolderTakenUpAfterAKillCountsAndSendsFromWhatIsStored, Each) {
  const std::size_t kFiles = GetParam().files;
  const std::size_t kSize = GetParam().size;
  json entries = json::array();
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string rel = "fold/f" + std::to_string(1000 + i) + ".bin";
    entries.push_back(entry(write_file(rel, kSize, 100 + i), rel));
  }
  farm().control_ok("POST", "/storage/put-rate", {{"shared_bytes_per_sec", GetParam().bytes_per_sec}});
  ctx.reset();  // the child owns the database now
  const pid_t pid = spawn_upload_child(farm().api_base(), db(), dir_ / "child-cred", entries);
  ASSERT_GT(pid, 0);
  auto stored = [&] {
    std::set<std::string> keys;
    const json listed = farm().control_ok("GET", "/objects?prefix=u1001/fold/");
    for (const auto& o : listed["objects"])
      if (o["size"] == kSize) keys.insert(o["key"]);
    return keys;
  };
  const bool reached = eventually([&] { return stored().size() >= kFiles * 3 / 10; }, 60s);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(reached) << "the child stored too little";
  ASSERT_TRUE(WIFSIGNALED(status));
  // Storage has read and stored every body the child got across before the figures are taken.
  ASSERT_TRUE(eventually([&] { return farm().control_ok("GET", "/storage/put-rate")["storing"] == 0; }));
  farm().control_ok("POST", "/storage/put-rate", json::object());
  const std::set<std::string> up = stored();
  ASSERT_LT(up.size(), static_cast<std::size_t>(kFiles));
  // Nothing more lands: what the take-up counts is what was stored before it.
  int hold = hold_storage("u1001/fold/");
  std::uint64_t since = 0;
  for (const auto& r : farm().requests()) since = std::max<std::uint64_t>(since, r["seq"].get<std::uint64_t>());

  ctx = open_context();
  json answer = transfer_commands::upload::boot_resume_uploads(ctx, nullptr);
  ASSERT_EQ(answer["runs"].size(), 1u) << answer.dump();
  const std::string run = answer["runs"][0]["jobId"];
  auto shown = [&] {
    json active = transfer_commands::upload::upload_active(*ctx);
    return active.empty() ? json() : active[0]["progress"];
  };
  EXPECT_TRUE(eventually([&] { return shown()["filesCompleted"] == up.size(); }, 30s))
      << shown().dump() << " while storage holds " << up.size();
  EXPECT_EQ(shown()["totalFiles"], kFiles);
  // (Bytes of the held PUTs count as the line carries them.)
  EXPECT_GE(shown()["bytesCompleted"], up.size() * kSize);
  ASSERT_TRUE(eventually([&] { return fault_hits(hold) >= 1; }, 30s)) << "the take-up sends the rest";
  transfer_commands::upload::upload_cancel(ctx->engine_owners, ctx->api.get(), ctx->running_uploads, run);
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }, 60s));
  farm().control_ok("DELETE", "/faults");

  std::size_t again = 0;
  const json puts = farm().control_ok("GET", "/requests?server=s3&method=PUT&since=" + std::to_string(since));
  for (const auto& r : puts["requests"])
    if (up.count(r["path"].get<std::string>().substr(std::string("/pmf-emu-bucket/").size()))) ++again;
  EXPECT_EQ(again, 0u) << "stored files were sent again";
  EXPECT_EQ(stored(), up) << "the cancel left storage as it was";
  const std::string row =
      "kind = 'upload' AND finished_at IS NOT NULL AND reason_code = 'cancelled' AND files_total = " +
      std::to_string(kFiles) + " AND files_done = " + std::to_string(up.size()) +
      " AND files_failed = " + std::to_string(kFiles - up.size()) +
      " AND bytes_done = " + std::to_string(up.size() * kSize);
  EXPECT_TRUE(eventually([&] { return history_count(row) == 1; })) << "the row counts what storage holds";
  EXPECT_EQ(history_count("kind = 'upload'"), 1);
  ctx.reset();
  ctx = open_context();
  EXPECT_EQ(history_count(row), 1) << "after the next launch too";
}

INSTANTIATE_TEST_SUITE_P(Cases, AFolderTakenUpAfterAKillCountsAndSendsFromWhatIsStored,
                         ::testing::Values(FolderKillCase{"files of 256 KiB", 100, 256 << 10, 4 << 20},
                                           FolderKillCase{"files of 4 KiB in sign batches", 300, 4 << 10, 96 << 10}),
                         pmf::test::ByCaseName());

// A file killed at its second send (the cloud holds its first) and written
// again before its turn in the take-up is sent with what it holds then, not
// counted as skipped while the cloud keeps the in-between copy.
TEST_F(UploadCommands, AFileKilledAtItsSecondSendAndWrittenSinceIsSentByTheTakeUp) {
  constexpr int kOthers = 32;  // as many as the take-up sends at once: the file waits behind them
  json entries = json::array();
  for (int i = 0; i < kOthers; ++i) {
    const std::string rel = "kc/a" + std::to_string(10 + i) + ".bin";
    entries.push_back(entry(write_file(rel, 1000, 200 + i), rel));
  }
  const std::string busy = write_file("kc/busy.bin", 8000, 1);  // the largest: sent first
  entries.push_back(entry(busy, "kc/busy.bin"));
  const int others_held = hold_storage("u1001/kc/a");
  const int busy_held = hold_storage_answers("u1001/kc/busy.bin");
  ctx.reset();  // the child owns the database now
  const pid_t pid = spawn_upload_child(farm().api_base(), db(), dir_ / "child-cred", entries);
  ASSERT_GT(pid, 0);
  const bool first = eventually([&] { return fault_hits(busy_held) >= 1; }, 60s);
  if (first) {
    write_file("kc/busy.bin", 8001, 2);  // written while its first send is on its way
    farm().control_ok("POST", "/release-hangs");
  }
  const bool second = first && eventually([&] { return fault_hits(busy_held) >= 2; }, 60s);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(second) << "the second send never came";
  farm().control_ok("DELETE", "/faults/" + std::to_string(busy_held));
  ASSERT_TRUE(object_exists("u1001/kc/busy.bin")) << "the first send is up";
  write_file("kc/busy.bin", 500, 3);  // and again while the application is away

  const int hits = fault_hits(others_held);
  ctx = open_context();
  json answer = transfer_commands::upload::boot_resume_uploads(ctx, nullptr);
  ASSERT_EQ(answer["runs"].size(), 1u) << answer.dump();
  ASSERT_TRUE(eventually([&] { return fault_hits(others_held) >= hits + kOthers; }, 30s));
  write_file("kc/busy.bin", 600, 4);  // and once more before its turn
  release_storage(others_held);
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }, 60s));
  expect_cloud_holds_the_file(farm(), "u1001/kc/busy.bin", busy);
  const std::string row =
      "kind = 'upload' AND finished_at IS NOT NULL AND files_total = " + std::to_string(kOthers + 1) + " AND ";
  EXPECT_TRUE(eventually([&] {
    return history_count(row + "state = 'complete' AND files_done = " + std::to_string(kOthers + 1)) == 1;
  })) << "the row reads the file as sent";
  EXPECT_EQ(history_count("kind = 'upload'"), 1);
}

// A file written to at every send is left unsent by its run, and the next
// launch's resume sends it again from what it holds then: the row that read
// one of two ends complete with both, the cloud with the file's own bytes.
TEST_F(UploadCommands, AFileThatKeptChangingIsSentAgainByTheNextStart) {
  const std::string calm = write_file("chg/calm.bin", 3000, 1), busy = write_file("chg/busy.bin", 4000, 2);
  const int hold = hold_storage_answers("u1001/chg/busy.bin");
  auto progress = std::make_shared<CollectingChannel>();
  const std::string job = start(json::array({entry(calm, "chg/calm.bin"), entry(busy, "chg/busy.bin")}), progress);
  for (int send = 1; send <= 3; ++send) {
    ASSERT_TRUE(eventually([&] { return fault_hits(hold) >= send; }, 30s)) << "send " << send << " never came";
    write_file("chg/busy.bin", 4000 + send, 10 + send);  // written to while the send is on its way
    farm().control_ok("POST", "/release-hangs");
  }
  ASSERT_TRUE(eventually([&] { return progress->finished(); }, 60s));
  release_storage(hold);
  const json last = progress->last();
  EXPECT_EQ(last["outcome"], "partial") << last.dump();
  EXPECT_EQ(last["failed"], 1);
  EXPECT_EQ(last["omittedKeys"], json::parse(R"([{"key":"u1001/chg/busy.bin","reason":"older-version-stored"}])"));
  const std::string row = "engine_id = '" + job + "' AND files_total = 2 AND finished_at IS NOT NULL AND ";
  ASSERT_TRUE(eventually([&] { return history_count(row + "state = 'partial' AND files_done = 1") == 1; }));
  ctx.reset();

  ctx = open_context();
  json answer = transfer_commands::upload::boot_resume_uploads(ctx, nullptr);
  EXPECT_EQ(answer["resumed"], json::array({"u1001/chg/busy.bin"}));
  ASSERT_TRUE(eventually([&] { return ctx->running_uploads.lock()->empty(); }, 60s));
  expect_cloud_holds_the_file(farm(), "u1001/chg/busy.bin", busy);
  EXPECT_TRUE(eventually([&] { return history_count(row + "state = 'complete' AND files_done = 2") == 1; }));
  EXPECT_EQ(history_count("kind = 'upload'"), 1);
}
