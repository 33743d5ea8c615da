// The download commands over a real application context: prefix downloads
// into folders, stable transfer ids, the resume of jobs a killed process
// left, re-verify of done files, and the history rows they leave.
#include "transfer_commands/ledger/commands.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "account/account_commands.hpp"
#include "api/endpoints.hpp"
#include "auth/keychain.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "download_fixture.hpp"
#include "platform/credential_store.hpp"
#include "state/pool.hpp"
#include "state/sqlite.hpp"
#include "support/manual_clock.hpp"
#include "support/test_child.hpp"
#include "transfer_commands/download/download_commands.hpp"
#include "transfer_commands/download/resume.hpp"
#include "transfers/recorder.hpp"
#include "transport/download/checksums.hpp"
#include "transport/download/file_io.hpp"
#include "transport/download/orchestrator.hpp"
#include "transport/download/prefix_download.hpp"
#include "transport/download/run_context.hpp"
#include "transport/download/safe_path.hpp"
#include "transport/download/transfer_ids.hpp"
#include "transport/rate_eta.hpp"

namespace pmf::transport::download::test {
namespace {

using namespace pmf::transfer_commands::download;

namespace fs = std::filesystem;

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Progress as the page's channel would see it, kept alive by the run.
struct Events {
  std::mutex mu;
  std::vector<ProgressEvent> list;
  std::map<std::string, std::vector<ProgressEvent>> by_job;
  ProgressSink sink() {
    return [this](const ProgressEvent& e) {
      std::lock_guard lk(mu);
      list.push_back(e);
    };
  }
  // A resume's sink: each job's messages apart.
  transfer_commands::download::JobProgressSink job_sink() {
    return [this](const std::string& job, const ProgressEvent& e) {
      std::lock_guard lk(mu);
      by_job[job].push_back(e);
    };
  }
  std::vector<ProgressEvent> snapshot() {
    std::lock_guard lk(mu);
    return list;
  }
  std::vector<ProgressEvent> of(const std::string& job) {
    std::lock_guard lk(mu);
    return by_job[job];
  }
};

// Fulfilled when a job's task has released everything.
struct Ended {
  std::shared_ptr<std::promise<RunSummary>> p = std::make_shared<std::promise<RunSummary>>();
  std::shared_future<RunSummary> f = p->get_future().share();
  std::function<void(const RunSummary&)> hook() const {
    return [p = p](const RunSummary& s) { p->set_value(s); };
  }
  RunSummary wait() const {
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) throw std::runtime_error("run never ended");
    return f.get();
  }
};

std::shared_ptr<context::AppContext> open_context(const std::string& api_base, const fs::path& home) {
  fs::create_directories(home);
  auto keys = std::make_shared<auth::KeychainStore>(platform::make_memory_credential_store());
  auto ctx =
      context::init_app_context(api_base, (home / "resume.sqlite3").string(), keys, pmf::platform::system_clock());
  account::auth_login(*ctx, "demo", "demo-password", false);
  ctx->settings_store.ui_v2_cached().store(state::kUiV2On);
  return ctx;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class Cmd : public DownloadFixture {
 protected:
  void SetUp() override {
    DownloadFixture::SetUp();
    ::setenv("PMF_S3_ENDPOINT", farm_->s3_endpoint().c_str(), 1);
    ctx_ = open_context(farm_->api_base(), dir_ / "home");
    prefix_ = "u1001/t" + std::to_string(::getpid()) + "-" + std::to_string(counter_) + "/";
  }
  void TearDown() override {
    // No task of this test may outlive its folders.
    EXPECT_TRUE(
        wait_for([&] { return ctx_->download_cancels.lock()->empty() && ctx_->dest_locks->lease_count() == 0; }));
    ctx_.reset();
    DownloadFixture::TearDown();
  }
  state::Pool& history() { return ctx_->transfers_recorder.store()->pool(); }
  std::string history_text(const std::string& sql) {
    return history().with([&](state::Connection& c) {
      auto q = c.query(sql);
      auto r = q.next();
      return r && !r->null_at(0) ? r->text_at(0) : std::string("<null>");
    });
  }
  std::int64_t history_num(const std::string& sql) {
    return history().with([&](state::Connection& c) {
      auto q = c.query(sql);
      auto r = q.next();
      return r && !r->null_at(0) ? r->i64_at(0) : -1;
    });
  }
  command::CmdError start_error(const std::optional<std::string>& prefix, const std::string& dest,
                                const std::optional<std::string>& id) {
    try {
      download_start(ctx_, prefix, dest, {}, id);
    } catch (...) {
      return command::into_command_error(std::current_exception());  // as the page sees it
    }
    ADD_FAILURE() << "the start was not refused";
    return command::CmdError(pmf::command::Code::internal, "");
  }
  std::size_t gets_under(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& r : farm_->requests("", "GET"))
      if (r["server"] == "s3" && r["path"].get<std::string>().find(prefix) != std::string::npos &&
          r["query"].dump().find("list-type") == std::string::npos)
        ++n;
    return n;
  }

  fs::path home() const { return dir_ / "home"; }
  std::size_t done_in(const state::DownloadStore& ledger, const std::string& job) const {
    std::size_t done = 0;
    for (const auto& f : ledger.select_download_files(job)) done += f.state == state::DownloadFileState::done;
    return done;
  }
  // The history row of the job, read anew.
  transfers::TransferRow row_of(const std::string& job) {
    auto id = history_num("SELECT id FROM transfers WHERE engine_id = '" + job + "'");
    auto row = ctx_->transfers_recorder.store()->get_transfer(id);
    if (!row) throw std::runtime_error("no history row of " + job);
    return *row;
  }
  // Takes up what the ledger holds, to the end of every job taken up.
  ResumedDownloads take_up(const std::shared_ptr<Events>& events = std::make_shared<Events>()) {
    auto ended = std::make_shared<std::atomic<std::size_t>>(0);
    auto r = download_resume_all(ctx_, events->job_sink(), [ended] { ++*ended; });
    if (!wait_for([&] { return *ended == r.job_ids.size(); }, std::chrono::seconds(60)))
      throw std::runtime_error("a job taken up never ended");
    return r;
  }
  void restart() {
    ASSERT_TRUE(wait_for([&] { return ctx_->download_cancels.lock()->empty(); }));
    ctx_.reset();
    ctx_ = open_context(farm_->api_base(), home());
  }

  std::shared_ptr<context::AppContext> ctx_;
  std::string prefix_;
};

TEST_F(Cmd, PrefixDownloadFillsTheFolderAndFinishesItsHistoryRow) {
  std::map<std::string, std::string> bodies = {{"a.txt", random_bytes(1000, 1)},
                                               {"sub/b.bin", random_bytes(300'000, 2)},
                                               {"sub/deeper/c.bin", random_bytes(70'000, 3)},
                                               {"one byte", "x"}};
  std::uint64_t total = 0;
  for (const auto& [rel, body] : bodies) {
    seed(prefix_ + rel, body);
    total += body.size();
  }
  auto events = std::make_shared<Events>();
  Ended ended;
  fs::path out = dest() / "out";
  auto r = download_start(ctx_, prefix_, out.string(), events->sink(), std::nullopt, ended.hook());
  EXPECT_TRUE(r.job_id.starts_with("job-"));
  ASSERT_TRUE(ended.wait().complete);
  for (const auto& [rel, body] : bodies) EXPECT_EQ(read_all(out / rel), body) << rel;
  EXPECT_FALSE(fs::exists(out / "sub/b.bin.part"));

  auto last = to_json(events->snapshot().back());
  EXPECT_EQ(last["finished"], true);
  EXPECT_EQ(last["outcome"], "complete");
  EXPECT_EQ(last["filesCompleted"], 4);
  EXPECT_EQ(last["bytesCompleted"], total);
  EXPECT_EQ(last["totalFiles"], 4);
  EXPECT_EQ(last["totalBytes"], total);

  std::string where = " FROM transfers WHERE engine_id = '" + r.job_id + "'";
  ASSERT_TRUE(wait_for([&] { return history_text("SELECT state" + where) == "complete"; }))
      << history_text("SELECT state" + where);
  EXPECT_EQ(history_text("SELECT kind" + where), "folder");
  EXPECT_EQ(history_text("SELECT label" + where), prefix_.substr(6, prefix_.size() - 7));
  EXPECT_EQ(history_text("SELECT dest" + where), out.string());
  EXPECT_EQ(history_num("SELECT files_total" + where), 4);
  EXPECT_EQ(history_num("SELECT bytes_total" + where), static_cast<std::int64_t>(total));
}

// A folder of small files: its messages come at the throttle's pace (ten a
// second, the last one besides), not once a file, and the last counts all.
TEST_F(Cmd, ManySmallFilesAreToldAtTheThrottlesPaceNotOnceAFile) {
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) seed(prefix_ + "f" + std::to_string(i), random_bytes(1024, i));
  auto events = std::make_shared<Events>();
  Ended ended;
  const auto began = std::chrono::steady_clock::now();
  download_start(ctx_, prefix_, (dest() / "many").string(), events->sink(), std::nullopt, ended.hook());
  ASSERT_TRUE(ended.wait().complete);
  const auto took = std::chrono::steady_clock::now() - began;
  const auto told = events->snapshot();
  EXPECT_EQ(told.back().files_completed, static_cast<std::uint64_t>(kFiles));
  const auto paced = static_cast<std::size_t>(took / transport::RateEta::kMinInterval) + 2;
  EXPECT_LE(told.size(), paced + told.back().stalls)
      << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// Storage busy for the listing of the folder (503, then 500): asked again,
// as a file's fetch is, and the download goes ahead with every file.
TEST_F(Cmd, AListingStorageCannotServeYetIsAskedAgain) {
  seed(prefix_ + "a.txt", random_bytes(500, 4));
  seed(prefix_ + "b.txt", random_bytes(700, 5));
  const int busy = farm_->add_fault(
      {{"server", "s3"}, {"method", "GET"}, {"path", "/pmf-emu-bucket/"}, {"status", 503}, {"count", 2}});
  const int broken = farm_->add_fault(
      {{"server", "s3"}, {"method", "GET"}, {"path", "/pmf-emu-bucket/"}, {"status", 500}, {"count", 1}});
  Ended ended;
  fs::path out = dest() / "busy";
  download_start(ctx_, prefix_, out.string(), {}, std::nullopt, ended.hook());
  ASSERT_TRUE(ended.wait().complete);
  EXPECT_EQ(read_all(out / "a.txt").size(), 500u);
  EXPECT_EQ(read_all(out / "b.txt").size(), 700u);
  const nlohmann::json faults = farm_->control_ok("GET", "/faults");
  for (const auto& f : faults["faults"]) {
    if (f["id"] == busy || f["id"] == broken) {
      EXPECT_EQ(f["remaining"], 0) << f.dump();
    }
  }
}

TEST_F(Cmd, StartRefusalsInTheirOrderAndWhatTheyLeave) {
  seed(prefix_ + "f.bin", "data");
  std::string folder = (dest() / "x").string();
  std::mutex ev_mu;
  std::vector<transfers::DestUnavailable> dest_events;
  ctx_->transfers_recorder.set_event_sink([&](const transfers::RecorderEvent& e) {
    if (auto* d = std::get_if<transfers::DestUnavailable>(&e)) {
      std::lock_guard lk(ev_mu);
      dest_events.push_back(*d);
    }
  });
  std::ofstream(dest() / "a-file") << "not a folder";
  std::string other_id = transfer_id_hash(prefix_, folder + "/");
  struct Row {
    std::optional<std::string> prefix;
    std::string dest;
    std::optional<std::string> id;
    std::string code, message;
  } rows[] = {
      {prefix_, folder, "out-0", "downloads.invalid-transfer-id", "not a download transfer id: \"out-0\""},
      {prefix_, folder, "", "downloads.invalid-transfer-id", "not a download transfer id: \"\""},
      {prefix_, folder, "fold-ABCDEF0123456789", "downloads.invalid-transfer-id",
       "not a download transfer id: \"fold-ABCDEF0123456789\""},
      {prefix_, " \t\u00a0 ", std::nullopt, "downloads.dest-invalid", "no destination folder chosen"},
      {prefix_, folder, other_id, "downloads.invalid-transfer-id", "the transfer id does not name this download"},
      {"u10010/", folder, std::nullopt, "aws.forbidden-prefix", "download prefix escapes the workspace"},
      {"u1001", folder, transfer_id_hash("u1001", folder), "aws.forbidden-prefix",
       "download prefix escapes the workspace"},
  };
  for (const auto& row : rows) {
    auto e = start_error(row.prefix, row.dest, row.id);
    EXPECT_EQ(pmf::command::code_text(e.code), row.code) << row.dest << " " << row.id.value_or("-");
    EXPECT_EQ(e.message, row.message);
  }
  // A stable id refused after its reservation gives the reservation back.
  EXPECT_TRUE(ctx_->download_cancels.lock()->empty());

  auto bad = start_error(prefix_, (dest() / "a-file" / "under").string(), std::nullopt);
  EXPECT_EQ(bad.code, pmf::command::Code::downloads_dest_invalid);
  EXPECT_TRUE(bad.message.starts_with((dest() / "a-file" / "under").string() + ": ")) << bad.message;
  // Only the destination failure leaves a (failed) history row.
  // The row is written when the start is recorded, its end in a later batch of the writer.
  ASSERT_TRUE(wait_for([&] { return history_text("SELECT state FROM transfers") == "failed"; }))
      << history_text("SELECT state FROM transfers");
  EXPECT_EQ(history_num("SELECT COUNT(*) FROM transfers"), 1);
  EXPECT_EQ(history_text("SELECT reason_code FROM transfers"), "downloads.dest-invalid");
  EXPECT_EQ(history_num("SELECT bytes_total FROM transfers"), 0);
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lk(ev_mu);
    return dest_events.size() == 2;
  }));
  std::lock_guard lk(ev_mu);
  EXPECT_EQ(dest_events[0].dest, " \t\u00a0 ");  // the blank folder, as given
  EXPECT_EQ(dest_events[0].kind, "folder");
  EXPECT_EQ(dest_events[1].code, pmf::command::Code::downloads_dest_invalid);
}

// Refusals the listing finds after the answer end the run with their
// reason, on the page and on its row; storage that refuses the listing
// itself (403) is not waited for.
TEST_F(Cmd, RefusalsFoundByTheListingEndTheRunWithTheirReason) {
  struct Row {
    const char* name;
    nlohmann::json fault;
    const char* reason;
  } rows[] = {
      {"nothing-here", nullptr, "downloads.empty-selection"},
      {"refused",
       {{"server", "s3"}, {"method", "GET"}, {"path", "/pmf-emu-bucket/"}, {"status", 403}},
       "downloads.manifest-failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string p = prefix_ + row.name + "/";
    if (!row.fault.is_null()) {
      seed(p + "f.bin", "data");
      farm_->add_fault(row.fault);
    }
    auto events = std::make_shared<Events>();
    Ended ended;
    auto r = download_start(ctx_, p, (dest() / row.name).string(), events->sink(), std::nullopt, ended.hook());
    EXPECT_FALSE(ended.wait().complete);
    farm_->control_ok("DELETE", "/faults");
    const auto last = events->snapshot().back();
    EXPECT_TRUE(last.finished);
    EXPECT_EQ(last.failed_reason.value_or(""), row.reason);
    ASSERT_TRUE(wait_for([&] { return row_of(r.job_id).finished_at.has_value(); }));
    EXPECT_EQ(row_of(r.job_id).state, transfers::TransferState::failed);
    EXPECT_EQ(row_of(r.job_id).reason_code.value_or(""), row.reason);
  }
  EXPECT_TRUE(download_resume_all(ctx_, {}).job_ids.empty()) << "a refused run was taken up";
}

// The listing of the folder hangs: the start answers at once with its run,
// whose row stands with no file yet; a Cancel ends it there, and a run left
// alone fetches every file once storage answers again.
TEST_F(Cmd, AStartAnswersAtOnceWhileItsListingHangs) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "answered");
    const std::string p = prefix_ + (cancel ? "c/" : "a/");
    const std::map<std::string, std::string> bodies = {{"a.txt", random_bytes(800, 60)},
                                                       {"b.txt", random_bytes(900, 61)}};
    for (const auto& [rel, body] : bodies) seed(p + rel, body);
    farm_->add_fault({{"server", "s3"}, {"method", "GET"}, {"path", "/pmf-emu-bucket/"}, {"hang", true}});
    auto events = std::make_shared<Events>();
    Ended ended;
    const fs::path out = dest() / (cancel ? "c" : "a");
    auto answer = std::async(std::launch::async, [&] {
      return download_start(ctx_, p, out.string(), events->sink(), std::nullopt, ended.hook());
    });
    const bool in_time = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!in_time) farm_->control_ok("DELETE", "/faults");  // lets the start that waits go
    ASSERT_TRUE(in_time) << "the start waited for its listing";
    const std::string job = answer.get().job_id;
    ASSERT_TRUE(
        wait_for([&] { return history_num("SELECT COUNT(*) FROM transfers WHERE engine_id = '" + job + "'") == 1; }));
    EXPECT_EQ(row_of(job).state, transfers::TransferState::running);
    EXPECT_EQ(row_of(job).files_total, 0u);
    EXPECT_FALSE(row_of(job).finished_at);
    if (cancel)
      download_cancel(*ctx_, job);
    else
      farm_->control_ok("DELETE", "/faults");
    const RunSummary summary = ended.wait();
    farm_->control_ok("DELETE", "/faults");
    ASSERT_TRUE(wait_for([&] { return row_of(job).finished_at.has_value(); }));
    if (cancel) {
      EXPECT_FALSE(summary.complete);
      EXPECT_EQ(events->snapshot().back().failed_reason.value_or(""), "cancelled");
      EXPECT_EQ(row_of(job).reason_code.value_or(""), "cancelled");
      EXPECT_FALSE(fs::exists(out / "a.txt"));
      EXPECT_TRUE(download_resume_all(ctx_, {}).job_ids.empty()) << "a cancelled run was taken up";
      continue;
    }
    EXPECT_TRUE(summary.complete);
    for (const auto& [rel, body] : bodies) EXPECT_EQ(read_all(out / rel), body) << rel;
    EXPECT_EQ(row_of(job).state, transfers::TransferState::complete);
    EXPECT_EQ(row_of(job).files_total, 2u);
  }
}

// Storage answers the listing 503 with Retry-After: 1, several times: the
// run says it waits for the cloud space, asks no sooner than it was asked
// to, and fetches the folder once storage answers.
TEST_F(Cmd, AListingStormIsAskedAgainAtThePaceStorageAsks) {
  seed(prefix_ + "a.txt", random_bytes(600, 62));
  constexpr int kBusy = 4;
  farm_->add_fault({{"server", "s3"},
                    {"method", "GET"},
                    {"path", "/pmf-emu-bucket/"},
                    {"status", 503},
                    {"retry_after", 1},
                    {"count", kBusy}});
  auto events = std::make_shared<Events>();
  Ended ended;
  download_start(ctx_, prefix_, (dest() / "storm").string(), events->sink(), std::nullopt, ended.hook());
  ASSERT_TRUE(ended.wait().complete);
  std::vector<std::int64_t> asked;
  for (const auto& r : farm_->requests("/pmf-emu-bucket/", "GET"))
    if (r["server"] == "s3" && r["query"].dump().find("list-type") != std::string::npos)
      asked.push_back(r["time_ms"].get<std::int64_t>());
  ASSERT_EQ(asked.size(), static_cast<std::size_t>(kBusy + 1));
  for (std::size_t i = 1; i < asked.size(); ++i)
    EXPECT_GE(asked[i] - asked[i - 1], 950) << "listing " << i << " went before its Retry-After";
  const auto told = events->snapshot();
  EXPECT_TRUE(std::ranges::any_of(told, [](const ProgressEvent& e) { return e.waiting && e.waiting_storage; }))
      << "the run never said it waits for the cloud space";
  EXPECT_EQ(told.back().total_files, 1u);
}

// Storage busy for longer than half a minute (Retry-After: 20, four times):
// the listing waits each time as long as it was asked and is answered.
TEST_F(Cmd, AListingOutlastsABusySpellOfMinutes) {
  seed(prefix_ + "a.txt", "x");
  farm_->add_fault({{"server", "s3"},
                    {"method", "GET"},
                    {"path", "/pmf-emu-bucket/"},
                    {"status", 503},
                    {"retry_after", 20},
                    {"count", 4}});
  auto clock = std::make_shared<pmf::test::ManualClock>();
  clock->advance_on_sleep();
  auto api = api::pin_client_to_account(*ctx_->api, *api::current_account_key(*ctx_->api));
  RetryPolicy policy = DownloadTuning{}.retry;  // a start's
  policy.clock = clock;
  const auto manifest = fetch_download_manifest(api, api::fetch_sts_session(api), prefix_, policy);
  EXPECT_EQ(manifest.size(), 1u);
  const auto slept = clock->slept();
  ASSERT_EQ(slept.size(), 4u);
  for (const auto& s : slept) EXPECT_GE(s, std::chrono::seconds(20));
}

TEST_F(Cmd, WorkspaceGuardAndTransferIds) {
  struct Row {
    std::string space, prefix;
    bool ok;
  } rows[] = {
      {"users/7/", "users/7/", true},   {"users/7/", "users/7/frames/", true}, {"users/7/", "users/7", false},
      {"users/7/", "users/70/", false}, {"users/7/", "other/", false},         {"/users/7", "users/7/a/", true},
      {"/users/7", "/users/7/", true},  {"users/7/", "users/7//x", true},      {"", "/", true},
  };
  for (const auto& r : rows) EXPECT_EQ(prefix_in_workspace(r.space, r.prefix), r.ok) << r.space << " " << r.prefix;
  EXPECT_EQ(download_transfer_id(*ctx_, "abc", ""), "fold-fc17bb83ee075471");
  EXPECT_EQ(download_transfer_id(*ctx_, "a", "bc"), "fold-ab40f6820d40b523");
  // No prefix: the whole space, with its slash, as download_start resolves it.
  EXPECT_EQ(download_transfer_id(*ctx_, std::nullopt, "D:\\r"), transfer_id_hash("u1001/", "D:\\r"));
}

TEST_F(Cmd, StableTransferIdIsReservedWhileRunningAndKeepsItsLedger) {
  seed(prefix_ + "slow.bin", random_bytes(5000, 4));
  seed(prefix_ + "quick.bin", random_bytes(7000, 5));
  std::string folder = (dest() / "stable").string();
  std::string id = download_transfer_id(*ctx_, prefix_, folder);
  EXPECT_EQ(id, transfer_id_hash(prefix_, folder));
  farm_->add_fault({{"server", "s3"},
                    {"method", "GET"},
                    {"path_prefix", "/pmf-emu-bucket/" + prefix_ + "slow.bin"},
                    {"delay_ms", 1500},
                    {"count", 1}});
  Ended first;
  auto r = download_start(ctx_, prefix_, folder, {}, id, first.hook());
  EXPECT_EQ(r.job_id, id);
  auto again = start_error(prefix_, folder, id);
  EXPECT_EQ(again.code, pmf::command::Code::downloads_already_running);
  EXPECT_EQ(again.message, "download " + id + " is already running");
  ASSERT_TRUE(first.wait().complete);
  EXPECT_EQ(read_all(fs::path(folder) / "slow.bin"), random_bytes(5000, 4));

  farm_->control_ok("DELETE", "/requests");
  Ended second;
  download_start(ctx_, prefix_, folder, {}, id, second.hook());
  ASSERT_TRUE(second.wait().complete);
  EXPECT_EQ(gets_under(prefix_), 0u) << "done files of the stable job were fetched again";
  EXPECT_EQ(ctx_->download_store.select_download_files(id).size(), 2u);
  std::string where = " FROM transfers WHERE engine_id = '" + id + "'";
  ASSERT_TRUE(wait_for([&] { return history_text("SELECT state" + where) == "complete"; }));
  EXPECT_EQ(history_num("SELECT COUNT(*)" + where), 1);  // the second run reopened the same row
}

// A new version of an object is fetched again, in both planning modes,
// and the load of the ledger drops only the unchanged done files.
TEST_F(Cmd, ChangedObjectsAreFetchedAgain) {
  for (bool stable : {true, false}) {
    std::string p = prefix_ + (stable ? "s/" : "n/");
    seed(p + "same.bin", random_bytes(4000, 6));
    seed(p + "changed.bin", random_bytes(4000, 7));
    std::string folder = (dest() / (stable ? "s" : "n")).string();
    std::optional<std::string> id;
    if (stable) id = download_transfer_id(*ctx_, p, folder);
    Ended first;
    auto r = download_start(ctx_, p, folder, {}, id, first.hook());
    ASSERT_TRUE(first.wait().complete);
    seed(p + "changed.bin", random_bytes(4100, 8));  // re-rendered: new bytes, new ETag, new size

    auto api = api::pin_client_to_account(*ctx_->api, *api::current_account_key(*ctx_->api));
    auto manifest = fetch_download_manifest(api, api::fetch_sts_session(api), p, fast_tuning().retry);
    auto load = load_download_ledger(ctx_->download_store, r.job_id, manifest);
    EXPECT_EQ(load.done_in_ledger, std::set<std::string>{p + "same.bin"});

    if (stable) {
      Ended second;
      download_start(ctx_, p, folder, {}, id, second.hook());
      ASSERT_TRUE(second.wait().complete);
    } else {
      // A reused non-stable job id (as the key downloads and resumes reuse
      // their rows) meets the listing's new version in the planning.
      auto run_ctx = make_run(r.job_id, fast_tuning(), p);
      run_ctx->store = &ctx_->download_store;
      run_ctx->dest_root = folder;
      ASSERT_TRUE(run_download(manifest, *run_ctx).complete);
    }
    EXPECT_EQ(read_all(fs::path(folder) / "changed.bin"), random_bytes(4100, 8)) << "stable=" << stable;
    EXPECT_EQ(read_all(fs::path(folder) / "same.bin"), random_bytes(4000, 6));
  }
}

// The last files of an earlier process are read again before they are
// trusted: a damaged one is fetched, a deleted one stays deleted, and the
// job start waits for the re-verify to release the folder.
TEST_F(Cmd, ReverifyChecksTheTailOfAnEarlierRun) {
  const std::string job = "job-rv";
  std::map<std::string, std::string> bodies = {{"intact.bin", random_bytes(3000, 9)},
                                               {"damaged.bin", random_bytes(3000, 10)},
                                               {"deleted.bin", random_bytes(3000, 11)}};
  std::vector<DownloadEntry> manifest;
  for (const auto& [rel, body] : bodies) manifest.push_back(entry_of(prefix_ + rel, seed(prefix_ + rel, body)));
  // The earlier run, with checksums recorded.
  {
    auto first = make_run(job, fast_tuning(), prefix_);
    ASSERT_TRUE(run_download(manifest, *first).complete);
  }
  auto when = fs::last_write_time(dest() / "damaged.bin");
  {
    std::fstream f(dest() / "damaged.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.write("XXXX", 4);
  }
  fs::last_write_time(dest() / "damaged.bin", when);  // lost bytes, not a newer edit
  fs::remove(dest() / "deleted.bin");
  auto changed = seed(prefix_ + "new.bin", "a file the earlier run never saw");
  manifest.push_back(entry_of(prefix_ + "new.bin", changed));

  // A new process: its own set of files finished here is empty.
  store_.emplace(state::DownloadStore::open((dir_ / "ledger.db").string()));
  services_.store = &*store_;
  auto load = load_download_ledger(*store_, job, manifest);
  EXPECT_EQ(load.done_in_ledger.size(), 3u);
  std::set<std::string> reverify;
  for (const auto& e : load.to_reverify) reverify.insert(e.key);
  EXPECT_EQ(reverify, (std::set<std::string>{prefix_ + "damaged.bin", prefix_ + "intact.bin"}));

  farm_->control_ok("DELETE", "/requests");
  // The damaged file's fetch is held, so the first re-verify still holds the
  // folder when the second comes, however fast the machine is.
  const int hold = farm_->add_fault({{"server", "s3"}, {"method", "GET"}, {"path_prefix", "/"}, {"hold", true}});
  Ended rv;
  ASSERT_TRUE(reverify_done_downloads(load.to_reverify, services_, job, prefix_, dest(), true, rv.hook()));
  // The folder is leased: a second re-verify and a job start wait.
  EXPECT_FALSE(reverify_done_downloads(load.to_reverify, services_, job, prefix_, dest(), true));
  farm_->control_ok("DELETE", "/faults/" + std::to_string(hold));
  farm_->control_ok("POST", "/release-hangs");
  ASSERT_TRUE(rv.wait().complete);
  EXPECT_EQ(read_all(dest() / "damaged.bin"), bodies["damaged.bin"]);
  EXPECT_EQ(s3_gets("intact.bin"), 0u);
  EXPECT_EQ(s3_gets("damaged.bin"), 1u);
  EXPECT_FALSE(fs::exists(dest() / "deleted.bin"));
  EXPECT_TRUE(wait_for([&] { return cancels_.lock()->empty(); }));
}

// Keys whose local paths collide, that no name can hold, or that lie
// outside the asked prefix, beside names the local disk holds as they are.
// The listing is canned so that it can name a key outside the asked prefix;
// every key it names is stored, so each GET is a real one.
TEST_F(Cmd, HostileKeysAreHeldOrRefusedOneByOne) {
  struct Row {
    std::string rel;          // below the prefix, or a whole key outside it
    std::string want;         // "done", "refused" or "skipped"
    std::string error;        // last_error of a refused key
    std::string local;        // where a done key lands, below the destination
    std::size_t size = 4000;  // larger files are taken first
  };
  const std::string outside = "u1001/elsewhere-" + std::to_string(::getpid()) + "/x.bin";
  const std::vector<Row> rows = {
      {"a", "done", "", "a"},
      {"a/b", "refused", "path: a folder of the local path is a file of another key of this download", ""},
      {"c/d", "done", "", "c/d", 4001},
      {"c", "refused", "path: local path is a folder of another key of this download", ""},
      {"dot/./x", "done", "", "dot/x"},
      {std::string("nul/bad\0key", 11), "refused", "path: " + std::string(unsafe_path_text(UnsafePath::nul_byte)), ""},
      {"ok.bin", "done", "", "ok.bin"},
      {"lf/line\nfeed", "done", "", "lf/line\nfeed"},  // a name this folder takes as it is
      {outside, "skipped", "", ""},
  };
  auto xml_text = [](const std::string& t) {
    std::string out;
    for (char ch : t) {
      if (ch == '&')
        out += "&amp;";
      else if (ch == '<')
        out += "&lt;";
      else if (ch == '"')
        out += "&quot;";
      else
        out.push_back(ch);  // a NUL goes raw, as the storage writes it
    }
    return out;
  };
  std::string listing =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>pmf-emu-bucket</Name>"
      "<Prefix>" +
      prefix_ + "</Prefix><IsTruncated>false</IsTruncated>";
  std::map<std::string, std::string> bodies;
  unsigned n = 0;
  for (const auto& r : rows) {
    std::string key = r.want == "skipped" ? r.rel : prefix_ + r.rel;
    // Files of one size are taken in key order: "a" before "a/b".
    std::string body = random_bytes(r.size, 50 + n++);
    std::string etag = "\"none\"";
    if (key.find('\0') == std::string::npos) etag = seed(key, body)["etag"].get<std::string>();
    bodies[key] = body;
    listing += "<Contents><Key>" + xml_text(key) + "</Key><LastModified>2026-01-02T03:04:05.000Z</LastModified><ETag>" +
               xml_text(etag) + "</ETag><Size>" + std::to_string(body.size()) +
               "</Size><StorageClass>STANDARD</StorageClass></Contents>";
  }
  listing += "</ListBucketResult>";
  farm_->add_fault({{"server", "s3"},
                    {"method", "GET"},
                    {"path", "/pmf-emu-bucket/"},
                    {"count", 1},
                    {"status", 200},
                    {"body", listing},
                    {"content_type", "application/xml"}});

  Ended ended;
  auto events = std::make_shared<Events>();
  auto r = download_start(ctx_, prefix_, dest().string(), events->sink(), std::nullopt, ended.hook());
  EXPECT_FALSE(ended.wait().complete);
  EXPECT_EQ(events->snapshot().back().total_files, rows.size() - 1) << "the key outside the prefix is not listed";
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.rel));
    std::string key = row.want == "skipped" ? row.rel : prefix_ + row.rel;
    auto file = ctx_->download_store.select_download_file(r.job_id, key);
    if (row.want == "skipped") {
      EXPECT_FALSE(file);
      EXPECT_FALSE(fs::exists(dest() / "u1001"));
      continue;
    }
    ASSERT_TRUE(file);
    if (row.want == "refused") {
      EXPECT_EQ(state::download_file_state_text(file->state), "failed_permanent");
      EXPECT_EQ(file->last_error.value_or(""), row.error);
      continue;
    }
    EXPECT_EQ(state::download_file_state_text(file->state), "done") << file->last_error.value_or("");
    EXPECT_TRUE(read_all(dest() / row.local) == bodies[key]) << row.local;
  }
  std::size_t parts = 0;
  for (const auto& e : fs::recursive_directory_iterator(dest())) parts += e.path().extension() == ".part";
  EXPECT_EQ(parts, 0u);
}

// A download that ran to its end leaves nothing to resume, in this process
// or after a restart; one cut off after marking its last file done has its
// tail checked once by the next process.
TEST_F(Cmd, ResumeAllLeavesAFinishedDownloadAlone) {
  seed(prefix_ + "a.bin", random_bytes(5000, 40));
  seed(prefix_ + "b.bin", random_bytes(6000, 41));
  Ended ended;
  auto r = download_start(ctx_, prefix_, dest().string(), {}, std::nullopt, ended.hook());
  ASSERT_TRUE(ended.wait().complete);
  EXPECT_TRUE(download_resume_all(ctx_, {}).job_ids.empty());
  auto restart = [&] {
    ASSERT_TRUE(wait_for([&] { return ctx_->download_cancels.lock()->empty(); }));
    ctx_.reset();
    ctx_ = open_context(farm_->api_base(), dir_ / "home");
  };
  restart();
  EXPECT_TRUE(download_resume_all(ctx_, {}).job_ids.empty()) << "a finished download was taken up again";

  ctx_->download_store.set_job_run_ended(r.job_id, false);  // as a run killed after its last file
  restart();
  farm_->control_ok("DELETE", "/requests");
  auto done = std::make_shared<std::promise<void>>();
  EXPECT_EQ(download_resume_all(ctx_, {}, [done] { done->set_value(); }).job_ids, std::vector<std::string>{r.job_id});
  ASSERT_EQ(done->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(s3_gets("a.bin") + s3_gets("b.bin"), 0u) << "the done files are re-read, not fetched";
  restart();
  EXPECT_TRUE(download_resume_all(ctx_, {}).job_ids.empty());
}

// Two resumed jobs, each its own run: each ends with its own outcome and
// counts its own files.
TEST_F(Cmd, ResumeAllRunsEachJobToItsOwnOutcome) {
  const auto& st = ctx_->download_store;
  auto add_job = [&](const std::string& job, const std::string& prefix, const fs::path& d,
                     std::vector<std::pair<std::string, nlohmann::json>> files,
                     state::DownloadFileState state = state::DownloadFileState::pending) {
    st.upsert_download_job(job, prefix, d.string());
    for (const auto& [key, seeded] : files) {
      state::DownloadFileRow row;
      row.job_id = job;
      row.prefix = prefix;
      row.key = key;
      row.local_path = (d / relative_key(key, prefix)).string();
      row.expected_size = seeded["size"].get<std::int64_t>();
      row.expected_etag = seeded["etag"].get<std::string>();
      auto id = st.insert_download_file(row);
      if (state != state::DownloadFileState::pending) st.update_download_file_state(id, state);
    }
  };
  auto one = seed(prefix_ + "a/one.bin", random_bytes(200'000, 12));
  auto two = seed(prefix_ + "b/two.bin", random_bytes(300'000, 13));
  nlohmann::json gone = {{"size", 10}, {"etag", "\"0000\""}};
  add_job("job-r10", prefix_ + "a/", dest() / "a", {{prefix_ + "a/one.bin", one}});
  add_job("job-r9", prefix_ + "b/", dest() / "b", {{prefix_ + "b/two.bin", two}, {prefix_ + "b/gone.bin", gone}});
  add_job("job-r8", "u10010/x/", dest() / "c", {{"u10010/x/f.bin", gone}});  // another account's space
  add_job("job-r7", prefix_ + "d/", dest() / "d", {{prefix_ + "d/f.bin", gone}},
          state::DownloadFileState::failed_permanent);

  account::auth_logout(*ctx_);
  EXPECT_TRUE(download_resume_all(ctx_, {}).job_ids.empty());
  account::auth_login(*ctx_, "demo", "demo-password", false);

  auto events = std::make_shared<Events>();
  auto done = std::make_shared<std::promise<void>>();
  auto left = std::make_shared<std::atomic<int>>(2);
  farm_->add_fault(
      {{"server", "s3"}, {"method", "GET"}, {"path_prefix", "/pmf-emu-bucket/" + prefix_}, {"hang", true}});
  auto ids = download_resume_all(ctx_, events->job_sink(), [done, left] {
               if (--*left == 0) done->set_value();
             }).job_ids;
  EXPECT_EQ(ids, (std::vector<std::string>{"job-r10", "job-r9"}));  // text order
  // Each job is steerable from the answer on, not only once another one ended.
  for (const auto& id : ids) {
    download_pause(*ctx_, id);
    download_resume(ctx_, id);
  }
  farm_->control_ok("DELETE", "/faults");
  ASSERT_EQ(done->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(read_all(dest() / "a/one.bin"), random_bytes(200'000, 12));
  EXPECT_EQ(read_all(dest() / "b/two.bin"), random_bytes(300'000, 13));

  // Each job tells its own run under its id, to its own end.
  struct Expect {
    const char* job;
    const char* outcome;
    std::uint32_t failed, files;
  } expect[] = {{"job-r10", "complete", 0, 1}, {"job-r9", "partial", 1, 2}};
  for (const auto& x : expect) {
    auto list = events->of(x.job);
    ASSERT_FALSE(list.empty()) << x.job;
    for (std::size_t i = 0; i + 1 < list.size(); ++i) EXPECT_FALSE(list[i].finished) << x.job << " ended twice";
    EXPECT_TRUE(list.back().finished) << x.job;
    EXPECT_EQ(outcome_text(list.back().outcome), x.outcome) << x.job;
    EXPECT_EQ(list.back().failed, x.failed) << x.job;
    EXPECT_EQ(list.back().total_files, x.files) << x.job;
  }
  // The failed key's job is still unfinished in the ledger.
  EXPECT_EQ(state::download_file_state_text(st.select_download_file("job-r9", prefix_ + "b/gone.bin")->state),
            "failed_permanent");
}

// Pause and cancel reach a started download of this account by job id and
// by history row id; the user's cancel is final, a new start brings it back.
TEST_F(Cmd, RunningStartIsPausedAndCancelledForGood) {
  seed(prefix_ + "big.bin", random_bytes(900'000, 14));
  farm_->add_fault(
      {{"server", "s3"}, {"method", "GET"}, {"path_prefix", "/pmf-emu-bucket/" + prefix_}, {"hang", true}});
  Ended ended;
  auto r = download_start(ctx_, prefix_, dest().string(), {}, std::nullopt, ended.hook());
  std::string where = " FROM transfers WHERE engine_id = '" + r.job_id + "'";
  ASSERT_TRUE(wait_for([&] { return history_num("SELECT id" + where) > 0; }));
  std::string row_id = std::to_string(history_num("SELECT id" + where));
  download_pause(*ctx_, row_id);
  ASSERT_TRUE(wait_for([&] { return history_num("SELECT paused" + where) == 1; }));
  download_resume(ctx_, r.job_id);
  for (const std::string& bad : {std::string("upload-1"), std::string("999999"), std::string("")}) {
    try {
      download_pause(*ctx_, bad);
      ADD_FAILURE() << bad;
    } catch (const command::CmdError& e) {
      EXPECT_EQ(e.code, pmf::command::Code::transfers_unknown_id);
      EXPECT_EQ(e.message, "no running Download transfer with id " + bad);
    }
  }
  // Only the account that started it may cancel it.
  account::auth_logout(*ctx_);
  try {
    download_cancel(*ctx_, r.job_id);
    ADD_FAILURE() << "cancelled while signed out";
  } catch (const command::CmdError& e) {
    EXPECT_EQ(e.code, pmf::command::Code::transfers_unknown_id);
    EXPECT_EQ(e.message, "no running transfer with id " + r.job_id);
  }
  account::auth_login(*ctx_, "demo", "demo-password", false);
  auto t0 = std::chrono::steady_clock::now();
  download_cancel(*ctx_, r.job_id);
  auto summary = ended.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_FALSE(summary.complete);
  // The history row says it was cancelled, so the page does not show a failure.
  EXPECT_TRUE(wait_for([&] { return history_num("SELECT COUNT(*)" + where + " AND reason_code = 'cancelled'") == 1; }));
  farm_->control_ok("DELETE", "/faults");
  // The user's cancel is final: the unfinished file's row and its ".part"
  // go, so no resume takes it up by itself.
  EXPECT_FALSE(ctx_->download_store.select_download_file(r.job_id, prefix_ + "big.bin"));
  EXPECT_FALSE(fs::exists(dest() / "big.bin.part"));
  EXPECT_FALSE(fs::exists(dest() / "big.bin"));
  download_cancel(*ctx_, r.job_id);  // ended: still answers
  EXPECT_TRUE(download_resume_all(ctx_, {}, {}).job_ids.empty()) << "nothing to resume";
  // A new start of the same download is the way back.
  Ended again;
  download_start(ctx_, prefix_, dest().string(), {}, std::nullopt, again.hook());
  EXPECT_TRUE(again.wait().complete);
  EXPECT_EQ(read_all(dest() / "big.bin"), random_bytes(900'000, 14));
}

// The entry a start reserved is removed by identity: a successor that
// replaced it under the same id keeps its own.
TEST_F(Cmd, ReplacedCancelEntryIsNotRemovedByTheOldRun) {
  seed(prefix_ + "f.bin", random_bytes(50'000, 15));
  farm_->add_fault({{"server", "s3"},
                    {"method", "GET"},
                    {"path_prefix", "/pmf-emu-bucket/" + prefix_},
                    {"delay_ms", 800},
                    {"count", 1}});
  Ended ended;
  auto r = download_start(ctx_, prefix_, dest().string(), {}, std::nullopt, ended.hook());
  CancelFlag successor;
  CancelFlag old;
  {
    auto map = ctx_->download_cancels.lock();
    old = map->at(r.job_id);
    (*map)[r.job_id] = successor;
  }
  ASSERT_TRUE(ended.wait().complete);
  {
    auto map = ctx_->download_cancels.lock();
    ASSERT_TRUE(map->count(r.job_id));
    EXPECT_TRUE(map->at(r.job_id) == successor);
  }
  transport::remove_cancel_entry(ctx_->download_cancels, r.job_id, old);
  EXPECT_TRUE(ctx_->download_cancels.lock()->count(r.job_id));
  transport::remove_cancel_entry(ctx_->download_cancels, r.job_id, successor);
  EXPECT_FALSE(ctx_->download_cancels.lock()->count(r.job_id));
}

// The child side of the resume tests: a whole application that starts a
// folder download (and pauses it, when asked) and waits to be killed.
TEST(DownloadResumeChild, StartsAndWaitsToBeKilled) {
  if (env("PMF_DL_RESUME_HOME").empty()) GTEST_SKIP() << "started by the resume tests only";
  const fs::path home = env("PMF_DL_RESUME_HOME");
  auto ctx = open_context(env("PMF_DL_RESUME_API"), home);
  // Asked to stall once a file stands under its final name: every folder
  // sync from then on waits, and the kill comes right after the rename.
  if (const std::string placed = env("PMF_DL_RESUME_STALL_PLACED"); !placed.empty()) {
    const fs::path final_path = fs::path(env("PMF_DL_RESUME_DEST")) / placed;
    transport::download::watch_syncs_for_tests([final_path](const transport::download::SyncStep& s) {
      if (s.folder && !s.returned && fs::exists(final_path))
        for (;;) ::pause();
    });
  }
  auto r = download_start(ctx, env("PMF_DL_RESUME_PREFIX"), env("PMF_DL_RESUME_DEST"), {}, std::nullopt);
  if (env("PMF_DL_RESUME_PAUSE") == "1") download_pause(*ctx, r.job_id);
  std::ofstream(home / "job-id.tmp") << r.job_id;
  fs::rename(home / "job-id.tmp", home / "job-id");
  for (;;) ::pause();
}

class Killed : public Cmd {
 protected:
  // A whole application in a child starts the download of the test's prefix
  // into dest() (and pauses it), and is killed with SIGKILL once `ready`
  // holds for its job, read from the ledger and the history as it writes
  // them; then this test's context opens the same data home again, as the
  // next launch would. Answers the job id.
  // `after_kill` runs once the child is gone, before the next launch opens.
  std::string killed_once(const std::function<bool(const std::string& job)>& ready, bool pause = false,
                          const std::function<void()>& after_kill = {}) {
    ctx_.reset();  // the child owns the database until it dies
    ::setenv("PMF_DL_RESUME_HOME", home().c_str(), 1);
    ::setenv("PMF_DL_RESUME_API", farm_->api_base().c_str(), 1);
    ::setenv("PMF_DL_RESUME_PREFIX", prefix_.c_str(), 1);
    ::setenv("PMF_DL_RESUME_DEST", dest().c_str(), 1);
    pid_t child = pmf::test::spawn_test_child("DownloadResumeChild.*", "PMF_DL_RESUME_PAUSE", pause ? "1" : "0");
    for (const char* name : {"PMF_DL_RESUME_HOME", "PMF_DL_RESUME_API", "PMF_DL_RESUME_PREFIX", "PMF_DL_RESUME_DEST"})
      ::unsetenv(name);
    std::string job;
    bool made_it = child > 0 && wait_for(
                                    [&] {
                                      if (job.empty()) job = read_all(home() / "job-id");
                                      return !job.empty() && ready(job);
                                    },
                                    std::chrono::seconds(60));
    int status = 0;
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(made_it) << "the child never got where it is killed";
    EXPECT_TRUE(child > 0 && WIFSIGNALED(status)) << "the child ended before the kill";
    if (after_kill) after_kill();
    ctx_ = open_context(farm_->api_base(), home());
    return job;
  }
};

TEST_F(Killed, ResumeAllFinishesWhatAKilledProcessLeftAndItsHistoryRow) {
  std::map<std::string, std::string> bodies = {{"a.bin", random_bytes(120'000, 16)},
                                               {"b.bin", random_bytes(130'000, 17)},
                                               {"hangs.bin", random_bytes(140'000, 18)}};
  for (const auto& [rel, body] : bodies) seed(prefix_ + rel, body);
  farm_->add_fault({{"server", "s3"},
                    {"method", "GET"},
                    {"path_prefix", "/pmf-emu-bucket/" + prefix_ + "hangs.bin"},
                    {"hang", true}});
  auto ledger = state::DownloadStore::open((home() / "resume.sqlite3").string());
  std::string job = killed_once([&](const std::string& j) { return done_in(ledger, j) == 2; });
  EXPECT_FALSE(fs::exists(dest() / "hangs.bin"));
  farm_->control_ok("DELETE", "/faults");
  farm_->control_ok("DELETE", "/requests");

  std::string where = " FROM transfers WHERE engine_id = '" + job + "'";
  ASSERT_EQ(history_num("SELECT COUNT(*)" + where), 1);
  EXPECT_NE(history_text("SELECT state" + where), "complete");
  auto events = std::make_shared<Events>();
  auto done = std::make_shared<std::promise<void>>();
  auto ids = download_resume_all(ctx_, events->job_sink(), [done] { done->set_value(); }).job_ids;
  ASSERT_EQ(ids, std::vector<std::string>{job});
  ASSERT_EQ(done->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  for (const auto& [rel, body] : bodies) EXPECT_EQ(read_all(dest() / rel), body) << rel;
  // The two files the killed run finished were re-read, not fetched.
  EXPECT_EQ(s3_gets("a.bin"), 0u);
  EXPECT_EQ(s3_gets("b.bin"), 0u);
  EXPECT_EQ(s3_gets("hangs.bin"), 1u);
  EXPECT_EQ(outcome_text(events->of(job).back().outcome), "complete");
  ASSERT_TRUE(wait_for([&] { return history_text("SELECT state" + where) == "complete"; }))
      << history_text("SELECT state" + where);
  EXPECT_EQ(history_num("SELECT COUNT(*)" + where), 1);
  EXPECT_EQ(history_num("SELECT files_done" + where), 3);
  // Nothing is left to resume.
  EXPECT_TRUE(download_resume_all(ctx_, {}).job_ids.empty());
}

// Ten of twenty files done when the process is killed, then some of them
// deleted by the user, one of those done long before the others, and one cut
// short: the take-up finds each done file in its place with its size before
// it counts it, and fetches again what is not; the row says what is on disk,
// after the next restart too.
TEST_F(Killed, ATakeUpFetchesAgainTheDoneFilesThatAreGoneOrCutShort) {
  std::map<std::string, std::string> bodies;
  for (int i = 0; i < 20; ++i) {
    std::string rel = std::string(i < 10 ? "a" : "b") + std::to_string(i % 10) + ".bin";
    bodies[rel] = random_bytes(40'000 + static_cast<std::size_t>(i), 300 + i);
    seed(prefix_ + rel, bodies[rel]);
  }
  farm_->add_fault(
      {{"server", "s3"}, {"method", "GET"}, {"path_prefix", "/pmf-emu-bucket/" + prefix_ + "b"}, {"hang", true}});
  auto ledger = state::DownloadStore::open((home() / "resume.sqlite3").string());
  std::string job = killed_once([&](const std::string& j) { return done_in(ledger, j) == 10; });
  farm_->control_ok("DELETE", "/faults");
  farm_->control_ok("DELETE", "/requests");
  for (const char* gone : {"a0.bin", "a1.bin", "a2.bin"}) fs::remove(dest() / gone);
  fs::resize_file(dest() / "a3.bin", 100);
  ledger.pool().with([&](state::Connection& c) {
    c.execute("UPDATE download_files SET updated_at = updated_at - 3600 WHERE key = ?", prefix_ + "a2.bin");
  });

  auto taken = take_up();
  ASSERT_EQ(taken.job_ids, std::vector<std::string>{job});
  for (const auto& [rel, body] : bodies) EXPECT_TRUE(read_all(dest() / rel) == body) << rel;
  for (const char* again : {"a0.bin", "a1.bin", "a2.bin", "a3.bin"}) EXPECT_EQ(s3_gets(again), 1u) << again;
  for (const char* kept : {"a4.bin", "a9.bin"}) EXPECT_EQ(s3_gets(kept), 0u) << kept;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round ? "after a restart" : "after the take-up");
    ASSERT_TRUE(wait_for([&] { return row_of(job).finished_at.has_value(); }));
    auto row = row_of(job);
    EXPECT_EQ(row.state, transfers::TransferState::complete);
    EXPECT_EQ(row.files_done, 20u);
    EXPECT_EQ(row.files_total, 20u);
    EXPECT_EQ(done_in(ctx_->download_store, job), 20u);
    if (round == 0) {
      ASSERT_NO_FATAL_FAILURE(restart());
    }
  }
  EXPECT_TRUE(download_resume_all(ctx_, {}).job_ids.empty());
}

// A take-up paused, resumed and then cancelled ends as the user's cancel,
// in its last message and in its history row alike, with the files the
// ledger holds done; nothing of it is taken up again after a restart.
TEST_F(Killed, ACancelledTakeUpIsRecordedAsCancelled) {
  std::map<std::string, std::string> bodies;
  for (int i = 0; i < 30; ++i) {
    std::string rel = i < 10 ? "a" + std::to_string(i) + ".bin" : "b" + std::to_string(i - 10 + 100) + ".bin";
    bodies[rel] = random_bytes(20'000, 400 + i);
    seed(prefix_ + rel, bodies[rel]);
  }
  farm_->add_fault(
      {{"server", "s3"}, {"method", "GET"}, {"path_prefix", "/pmf-emu-bucket/" + prefix_ + "b"}, {"hang", true}});
  auto ledger = state::DownloadStore::open((home() / "resume.sqlite3").string());
  std::string job = killed_once([&](const std::string& j) { return done_in(ledger, j) == 10; });
  farm_->control_ok("DELETE", "/faults");
  // The take-up gets ten more (b100..b109), then the rest hang.
  farm_->add_fault(
      {{"server", "s3"}, {"method", "GET"}, {"path_prefix", "/pmf-emu-bucket/" + prefix_ + "b11"}, {"hang", true}});

  auto events = std::make_shared<Events>();
  auto ended = std::make_shared<std::promise<void>>();
  auto ids = download_resume_all(ctx_, events->job_sink(), [ended] { ended->set_value(); }).job_ids;
  ASSERT_EQ(ids, std::vector<std::string>{job});
  download_pause(*ctx_, job);
  download_resume(ctx_, job);
  ASSERT_TRUE(wait_for([&] { return done_in(ctx_->download_store, job) == 20; }));
  download_cancel(*ctx_, job);
  ASSERT_EQ(ended->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto last = events->of(job).back();
  EXPECT_TRUE(last.finished);
  EXPECT_EQ(outcome_text(last.outcome), "partial");
  EXPECT_EQ(last.failed_reason.value_or(""), "cancelled");
  EXPECT_EQ(last.files_completed, 20u);
  EXPECT_EQ(last.total_files, 30u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round ? "after a restart" : "after the cancel");
    ASSERT_TRUE(wait_for([&] { return row_of(job).finished_at.has_value(); }));
    auto row = row_of(job);
    EXPECT_EQ(transfers::transfer_state_text(row.state), "partial");
    EXPECT_EQ(row.reason_code.value_or(""), "cancelled");
    EXPECT_EQ(row.files_done, 20u);
    EXPECT_EQ(row.files_total, 30u);
    if (round == 0) {
      ASSERT_NO_FATAL_FAILURE(restart());
    }
  }
  EXPECT_TRUE(download_resume_all(ctx_, {}).job_ids.empty());
}

// Killed as soon as its start answered, while the run still lists its
// folder: the ledger holds the job without a file, so the next launch lists
// it again, takes it up and finishes it on a row, also when the killed
// launch's history writer had not written the run's row yet.
TEST_F(Killed, ADownloadKilledRightAfterItsStartAnsweredIsTakenUp) {
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) seed(prefix_ + "f" + std::to_string(i), random_bytes(500, 500 + i));
  farm_->add_fault({{"server", "s3"}, {"method", "GET"}, {"path", "/pmf-emu-bucket/"}, {"hang", true}});
  std::string job = killed_once([](const std::string&) { return true; });
  farm_->control_ok("DELETE", "/faults");
  EXPECT_TRUE(ctx_->download_store.select_download_files(job).empty()) << "killed after its listing";
  // The row is written behind the answer: the kill may have come first.
  history().with([&](state::Connection& c) { c.execute("DELETE FROM transfers WHERE engine_id = ?", job); });

  auto taken = take_up();
  ASSERT_EQ(taken.job_ids, std::vector<std::string>{job});
  for (int i = 0; i < kFiles; ++i)
    EXPECT_TRUE(read_all(dest() / ("f" + std::to_string(i))) == random_bytes(500, 500 + i)) << i;
  ASSERT_TRUE(wait_for([&] { return row_of(job).finished_at.has_value(); }));
  auto row = row_of(job);
  EXPECT_EQ(row.state, transfers::TransferState::complete);
  EXPECT_EQ(row.files_done, static_cast<std::uint32_t>(kFiles));
  EXPECT_EQ(row.files_total, static_cast<std::uint32_t>(kFiles));
}

// Killed while its verified files are made final and the ledger cannot
// take their done marks (the database held by another writer): after the
// next start the row and the ledger count each file that stands under its
// final name, and only those.
TEST_F(Killed, AKillWhileFilesAreMadeFinalLeavesTheRowAsTheDiskIs) {
  std::map<std::string, std::string> bodies;
  for (int i = 0; i < 6; ++i) {
    bodies["f" + std::to_string(i) + ".bin"] = random_bytes(20'000 + static_cast<std::size_t>(i), 700 + i);
    seed(prefix_ + "f" + std::to_string(i) + ".bin", bodies["f" + std::to_string(i) + ".bin"]);
  }
  farm_->add_fault(
      {{"server", "s3"}, {"method", "GET"}, {"path_prefix", "/pmf-emu-bucket/" + prefix_}, {"hold", true}});
  const fs::path db = home() / "resume.sqlite3";
  std::unique_ptr<state::Connection> holder;
  auto in_full = [&](bool final_only) {
    for (const auto& [rel, body] : bodies) {
      std::error_code ec;
      auto n = fs::file_size(dest() / rel, ec);
      if (!ec && n == body.size()) continue;
      if (final_only) return false;
      n = fs::file_size(transport::download::part_path_for(dest() / rel), ec);
      if (ec || n != body.size()) return false;
    }
    return true;
  };
  std::string job = killed_once(
      [&](const std::string&) {
        // Every file is planned and asks for its body; the database is then
        // taken before any body comes.
        if (!holder) {
          if (gets_under(prefix_) < bodies.size()) return false;
          state::ConnectOptions o;
          o.path = db.string();
          holder = state::Connection::open(o);
          holder->exec_batch("BEGIN IMMEDIATE");
          farm_->control_ok("POST", "/release-hangs");
        }
        if (!in_full(false)) return false;
        // Time for the renames a run may do before its marks are stored.
        wait_for([&] { return in_full(true); }, std::chrono::seconds(3));
        return true;
      },
      false,
      [&] {
        holder->exec_batch("ROLLBACK");
        holder.reset();
      });
  farm_->control_ok("DELETE", "/faults");
  std::uint32_t on_disk = 0;
  for (const auto& [rel, body] : bodies) on_disk += read_all(dest() / rel) == body;
  auto row = row_of(job);
  EXPECT_EQ(transfers::transfer_state_text(row.state), "interrupted");
  EXPECT_EQ(row.files_done, on_disk);
  EXPECT_EQ(done_in(ctx_->download_store, job), on_disk);

  ASSERT_EQ(take_up().job_ids, std::vector<std::string>{job});
  for (const auto& [rel, body] : bodies) EXPECT_EQ(read_all(dest() / rel), body) << rel;
  ASSERT_TRUE(wait_for([&] { return row_of(job).state == transfers::TransferState::complete; }));
  EXPECT_EQ(row_of(job).files_done, 6u);
}

// Killed once a large file, fetched in ranges, stands whole under its final
// name and before its done mark: the next start counts it done as its disk
// holds it, and the take-up fetches only the rest.
TEST_F(Killed, ARangedFilePlacedBeforeItsDoneMarkIsCountedOnce) {
  namespace dl = transport::download;
  const std::uint64_t size = dl::kRangedAbove + (1u << 20);
  const auto big =
      farm_->control_ok("POST", "/objects/generate", {{"key", prefix_ + "big.bin"}, {"size", size}, {"seed", 33}});
  const std::string rest = random_bytes(20'000, 34);
  seed(prefix_ + "rest.bin", rest);
  farm_->add_fault({{"server", "s3"},
                    {"method", "GET"},
                    {"path_prefix", "/pmf-emu-bucket/" + prefix_ + "rest.bin"},
                    {"hang", true}});
  ::setenv("PMF_DL_RESUME_STALL_PLACED", "big.bin", 1);
  const std::string job = killed_once([&](const std::string&) {
    std::error_code ec;
    return fs::file_size(dest() / "big.bin", ec) == size && !ec;
  });
  ::unsetenv("PMF_DL_RESUME_STALL_PLACED");
  farm_->control_ok("DELETE", "/faults");
  farm_->control_ok("DELETE", "/requests");
  EXPECT_EQ(done_in(ctx_->download_store, job), 1u);
  EXPECT_EQ(row_of(job).files_done, 1u);

  ASSERT_EQ(take_up().job_ids, std::vector<std::string>{job});
  EXPECT_EQ(gets_under(prefix_ + "big.bin"), 0u) << "a file whole in its place was fetched again";
  EXPECT_EQ(read_all(dest() / "rest.bin"), rest);
  const auto [crc, n] = dl::file_crc32(dest() / "big.bin");
  EXPECT_EQ(n, size);
  EXPECT_EQ(dl::checksum_text(dl::ChecksumKind::crc32, crc), big["crc32"].get<std::string>());
  ASSERT_TRUE(wait_for([&] { return row_of(job).state == transfers::TransferState::complete; }));
  const auto row = row_of(job);
  EXPECT_EQ(row.files_done, 2u);
  EXPECT_EQ(row.bytes_done, row.bytes_total);
}

// Rows a stopped run had marked verifying, as the next start finds them:
// done only where the file stands whole under its final name.
TEST_F(Cmd, AStartCountsDoneTheVerifiedFilesThatStandInPlace) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& final_path)> leave;
    state::DownloadFileState after;
  };
  const std::vector<Case> cases = {
      {"renamed", [](const fs::path&) {}, state::DownloadFileState::done},
      {"not-renamed", [](const fs::path& f) { fs::rename(f, transport::download::part_path_for(f)); },
       state::DownloadFileState::verifying},
      {"cut-short", [](const fs::path& f) { fs::resize_file(f, 10); }, state::DownloadFileState::verifying},
      {"gone", [](const fs::path& f) { fs::remove(f); }, state::DownloadFileState::verifying},
  };
  for (const auto& c : cases) seed(prefix_ + c.name, random_bytes(5'000, 900));
  Ended ended;
  auto r = download_start(ctx_, prefix_, dest().string(), {}, std::nullopt, ended.hook());
  ASSERT_TRUE(ended.wait().complete);
  ctx_->download_store.pool().with([&](state::Connection& c) {
    c.execute("UPDATE download_files SET state = 'verifying' WHERE job_id = ?", r.job_id);
  });
  for (const auto& c : cases) c.leave(dest() / c.name);
  // The stopped run may have died before its folder sync: the start syncs
  // the folder before it counts a file there done.
  auto ledger = state::DownloadStore::open((home() / "resume.sqlite3").string());
  std::mutex mu;
  std::optional<bool> done_at_folder_sync;
  watch_syncs_for_tests([&](const SyncStep& s) {
    std::lock_guard lk(mu);
    if (s.folder && !s.returned && fs::path(s.name) == dest() && !done_at_folder_sync)
      done_at_folder_sync =
          ledger.select_download_file(r.job_id, prefix_ + "renamed")->state == state::DownloadFileState::done;
  });
  ASSERT_NO_FATAL_FAILURE(restart());
  watch_syncs_for_tests({});
  for (const auto& c : cases)
    EXPECT_EQ(ctx_->download_store.select_download_file(r.job_id, prefix_ + c.name)->state, c.after) << c.name;
  ASSERT_TRUE(done_at_folder_sync) << "counted done without syncing its folder";
  EXPECT_FALSE(*done_at_folder_sync) << "counted done before its folder was synced";
}

// A take-up that finds its folder written by another run takes nothing up:
// it does not answer the job, and its row stays interrupted with nothing
// finished on it, for a take-up once the folder is free.
TEST_F(Killed, ATakeUpRefusedItsFolderLeavesTheRowInterrupted) {
  std::map<std::string, std::string> bodies = {{"a.bin", random_bytes(30'000, 80)},
                                               {"hangs.bin", random_bytes(31'000, 81)}};
  for (const auto& [rel, body] : bodies) seed(prefix_ + rel, body);
  farm_->add_fault({{"server", "s3"},
                    {"method", "GET"},
                    {"path_prefix", "/pmf-emu-bucket/" + prefix_ + "hangs.bin"},
                    {"hang", true}});
  auto ledger = state::DownloadStore::open((home() / "resume.sqlite3").string());
  std::string job = killed_once([&](const std::string& j) { return done_in(ledger, j) == 1; });
  farm_->control_ok("DELETE", "/faults");
  ASSERT_EQ(row_of(job).state, transfers::TransferState::interrupted);
  const auto before = row_of(job);

  auto other = lock_destination({}, dest(), "another-run", ctx_->dest_locks);
  ASSERT_TRUE(std::holds_alternative<DestLease>(other));
  auto events = std::make_shared<Events>();
  EXPECT_TRUE(take_up(events).job_ids.empty());
  EXPECT_TRUE(events->of(job).empty()) << "a run not taken up told an end";
  auto row = row_of(job);
  EXPECT_EQ(transfers::transfer_state_text(row.state), "interrupted");
  EXPECT_EQ(row.files_done, before.files_done);
  EXPECT_FALSE(row.reason_code);

  std::get<DestLease>(other).release();
  ASSERT_EQ(take_up().job_ids, std::vector<std::string>{job});
  for (const auto& [rel, body] : bodies) EXPECT_EQ(read_all(dest() / rel), body) << rel;
  ASSERT_TRUE(wait_for([&] { return row_of(job).state == transfers::TransferState::complete; }));
}

// A pause outlives a kill: the next launch takes the run up held, says so in
// its answer and its row, and lands nothing until Resume.
TEST_F(Killed, APausedDownloadIsTakenUpHeld) {
  std::map<std::string, std::string> bodies = {{"a.bin", random_bytes(30'000, 60)},
                                               {"b.bin", random_bytes(31'000, 61)}};
  for (const auto& [rel, body] : bodies) seed(prefix_ + rel, body);
  auto history = state::TransfersStore::open((home() / "resume.sqlite3").string(), false, 0);
  auto paused_rows = [&](const std::string& j) {
    return history.pool().with([&](state::Connection& c) {
      auto q = c.query("SELECT COUNT(*) FROM transfers WHERE paused = 1 AND engine_id = ?", j);
      auto r = q.next();
      return r ? r->i64_at(0) : 0;
    });
  };
  // Nothing lands between the child's start and its pause.
  farm_->add_fault(
      {{"server", "s3"}, {"method", "GET"}, {"path_prefix", "/pmf-emu-bucket/" + prefix_}, {"hang", true}});
  std::string job = killed_once([&](const std::string& j) { return paused_rows(j) == 1; }, /*pause=*/true);
  farm_->control_ok("DELETE", "/faults");
  EXPECT_TRUE(row_of(job).paused);

  auto ended = std::make_shared<std::promise<void>>();
  auto answer = download_resume_all(ctx_, {}, [ended] { ended->set_value(); });
  util::OrderedJson j;
  to_json(j, answer);
  ASSERT_EQ(j["runs"].size(), 1u);
  EXPECT_EQ(j["runs"][0]["jobId"], job);
  EXPECT_EQ(j["runs"][0]["paused"], true);
  ASSERT_TRUE(wait_for([&] { return row_of(job).paused && !row_of(job).finished_at; }));
  // A held run's requests wait at its gates: nothing lands.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(done_in(ctx_->download_store, job), 0u) << "a held run finished its files";
  for (const auto& [rel, body] : bodies) EXPECT_FALSE(fs::exists(dest() / rel)) << rel;
  download_resume(ctx_, job);
  ASSERT_EQ(ended->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  for (const auto& [rel, body] : bodies) EXPECT_EQ(read_all(dest() / rel), body) << rel;
  ASSERT_TRUE(wait_for([&] { return row_of(job).state == transfers::TransferState::complete; }));
  EXPECT_FALSE(row_of(job).paused);
}

// The Resume of a paused row the page lists, by the row's own id, takes the
// download the kill left up and lets it go: one Resume, with no take-up of
// the page's before it.
TEST_F(Killed, ARowsOwnResumeTakesItsPausedDownloadUpAndLetsItGo) {
  const std::string body = random_bytes(30'000, 62);
  seed(prefix_ + "a.bin", body);
  // Nothing lands between the child's start and its pause.
  farm_->add_fault(
      {{"server", "s3"}, {"method", "GET"}, {"path_prefix", "/pmf-emu-bucket/" + prefix_}, {"hang", true}});
  auto history = state::TransfersStore::open((home() / "resume.sqlite3").string(), false, 0);
  auto paused_row = [&](const std::string& j) {
    return history.pool().with([&](state::Connection& c) {
      auto q = c.query("SELECT id FROM transfers WHERE paused = 1 AND engine_id = ?", j);
      auto r = q.next();
      return r ? r->i64_at(0) : 0;
    });
  };
  std::string job = killed_once([&](const std::string& j) { return paused_row(j) != 0; }, /*pause=*/true);
  farm_->control_ok("DELETE", "/faults");
  ASSERT_EQ(row_of(job).state, transfers::TransferState::interrupted);

  download_resume(ctx_, std::to_string(paused_row(job)));
  ASSERT_TRUE(wait_for([&] { return row_of(job).state == transfers::TransferState::complete; }));
  EXPECT_EQ(read_all(dest() / "a.bin"), body);
  EXPECT_FALSE(row_of(job).paused);
}

// Rows an earlier build left without a single file in their ledger: a
// folder's is listed again by the take-up and goes on as its own run on the
// same row; one of chosen keys, whose choice is not known here any more,
// settles instead of offering a Resume that finds nothing.
TEST_F(Cmd, AnInterruptedRowWithoutFilesIsListedAgainOrSettles) {
  std::map<std::string, std::string> bodies = {{"x.bin", random_bytes(3000, 70)}, {"y/z.bin", random_bytes(4000, 71)}};
  for (const auto& [rel, body] : bodies) seed(prefix_ + rel, body);
  auto owner = transfer_commands::ledger::transfers_owner_id(ctx_->transfers_recorder, ctx_->api.get());
  ASSERT_TRUE(owner);
  const fs::path keys_dest = dest() / "keys";
  ctx_->download_store.upsert_download_job("job-77", prefix_, dest().string());
  ctx_->download_store.upsert_download_job("job-78", prefix_, keys_dest.string());
  history().with([&](state::Connection& c) {
    c.execute(
        "INSERT INTO transfers (kind, engine_id, label, prefix, dest, files_total, bytes_total, state, started_at, "
        "finished_at, owner_id, entries_json) VALUES ('folder', 'job-77', 'x', ?, ?, 2, 7000, 'interrupted', 1, 2, "
        "?, NULL), ('folder', 'job-78', 'k', ?, ?, 1, 3000, 'interrupted', 1, 2, ?, ?)",
        prefix_, dest().string(), *owner, prefix_, keys_dest.string(), *owner,
        R"({"keys":[")" + prefix_ + R"(x.bin"]})");
  });
  auto taken = take_up();
  EXPECT_EQ(taken.job_ids, std::vector<std::string>{"job-77"});
  for (const auto& [rel, body] : bodies) EXPECT_TRUE(read_all(dest() / rel) == body) << rel;
  ASSERT_TRUE(wait_for([&] { return row_of("job-77").finished_at && row_of("job-78").finished_at; }));
  auto listed = row_of("job-77");
  EXPECT_EQ(listed.state, transfers::TransferState::complete);
  EXPECT_EQ(listed.files_done, 2u);
  EXPECT_EQ(listed.files_total, 2u);
  ASSERT_TRUE(wait_for([&] { return row_of("job-78").state != transfers::TransferState::interrupted; }));
  auto settled = row_of("job-78");
  EXPECT_EQ(settled.state, transfers::TransferState::failed);
  EXPECT_EQ(settled.reason_code.value_or(""), "downloads.manifest-failed");
  EXPECT_FALSE(fs::exists(keys_dest / "x.bin"));
  EXPECT_EQ(history_num("SELECT COUNT(*) FROM transfers"), 2);
  EXPECT_TRUE(download_resume_all(ctx_, {}).job_ids.empty());
}

}  // namespace
}  // namespace pmf::transport::download::test
