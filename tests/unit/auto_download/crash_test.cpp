// An automatic download killed with SIGKILL is finished by the next process
// without any command (the start-up re-verify) or by the page's one resume
// of the session: done frames stay, the ranged file continues from its
// first missing chunk, into the same folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <set>

#include "auto_download/boot.hpp"
#include "auto_download/pass.hpp"
#include "autodl_fixture.hpp"
#include "log/testing.hpp"
#include "state/pool.hpp"
#include "state/sqlite.hpp"
#include "state/transfers_store.hpp"
#include "support/manual_clock.hpp"
#include "support/test_child.hpp"
#include "transfer_commands/download/download_commands.hpp"
#include "transfer_commands/download/resume.hpp"
#include "transport/download/checksums.hpp"
#include "transport/download/orchestrator.hpp"
#include "unit/realtime/realtime_fixture.hpp"
#include "util/unix_time.hpp"

namespace pmf::auto_download {
namespace {

namespace fs = std::filesystem;
namespace rt = realtime::test;
namespace dl = transport::download;

constexpr std::uint64_t kBigSize = dl::kRangedAbove + (1u << 20);
constexpr std::uint64_t kChunk = dl::kRangeChunk;
constexpr std::uint64_t kChunks = (kBigSize + kChunk - 1) / kChunk;
constexpr int kServedChunks = 8;  // then every chunk request hangs until the kill
const std::string kBase = "u1001/PloverManticOutput/shot_A/";
const std::string kFrame = "f0001.exr";
const std::string kBig = "big.exr";

// The job's n-th small frame (from 1) and its bytes.
std::string frame_name(int n) { return "f000" + std::to_string(n) + ".exr"; }
std::string frame_body(int n) { return "frame " + std::to_string(n); }

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The job's row while it is open and paused: its id, and its figures as
// "files done/files bytes done"; none else.
std::optional<std::pair<std::string, std::string>> open_paused_row(context::AppContext& ctx) {
  std::optional<std::pair<std::string, std::string>> row;
  ctx.transfers_recorder.store()->pool().with([&](state::Connection& c) {
    auto q = c.query(
        "SELECT id, files_done || '/' || files_total || ' ' || bytes_done FROM transfers"
        " WHERE engine_id = 'autodl-42' AND paused = 1 AND finished_at IS NULL");
    if (auto r = q.next()) row.emplace(std::to_string(r->i64_at(0)), r->text_at(1));
  });
  return row;
}

// The job's row has ended, as the user sees it before any quit.
bool row_settled(context::AppContext& ctx) {
  return ctx.transfers_recorder.store()->pool().with([&](state::Connection& c) {
    auto q = c.query("SELECT COUNT(*) FROM transfers WHERE engine_id = 'autodl-42' AND finished_at IS NULL");
    auto r = q.next();
    return r && r->i64_at(0) == 0;
  });
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char* outcome_name(PassOutcome o) {
  switch (o) {
    case PassOutcome::signed_out:
      return "signed_out";
    case PassOutcome::declined:
      return "declined";
    case PassOutcome::slot_taken:
      return "slot_taken";
    case PassOutcome::started:
      return "started";
    case PassOutcome::nothing_new:
      return "nothing_new";
    case PassOutcome::folder_busy:
      return "folder_busy";
    case PassOutcome::failed:
      return "failed";
  }
  return "?";
}

// The child: "pass" starts the download and waits for the kill; "boot"
// runs the start-up task and "resume" the page's resume, each until the
// folder holds every object and no run or re-run is left. The start-up's
// pass takes the run up in one run of its own, which reads its done files
// back. A pass reports its outcome after the download it started may already
// have ended, so the child also waits for as many outcomes as the parent
// expects. A run taken up paused is resumed once on its row, after the row
// read what the parent expects ("paused-row") and the parent said so
// ("resume-now").
TEST(AutodlCrashChild, Run) {
  const std::string mode = env("PMF_AUTODL_CRASH_MODE");
  if (mode.empty()) GTEST_SKIP() << "started by the crash test only";
  const fs::path home = env("PMF_AUTODL_CRASH_HOME");
  const std::size_t passes = env("PMF_AUTODL_CRASH_PASSES").empty() ? 0 : std::stoul(env("PMF_AUTODL_CRASH_PASSES"));
  // The child's log lines, for the parent's failure message.
  auto log_mu = std::make_shared<std::mutex>();
  auto log_out = std::make_shared<std::ofstream>(home / (mode + ".log"));
  log::testing::set_capture([log_mu, log_out](const log::testing::CapturedEvent& e) {
    std::lock_guard lk(*log_mu);
    *log_out << e.target << ": " << e.message;
    for (const auto& [k, v] : e.fields) *log_out << " " << k << "=" << v;
    *log_out << std::endl;
  });
  auto store =
      std::make_shared<auth::KeychainStore>(platform::make_file_credential_store((home / "credentials").string()));
  auto ctx = context::init_app_context(env("PMF_AUTODL_CRASH_API"), (home / "resume.sqlite3").string(), store,
                                       pmf::platform::system_clock());
  account::auth_login(*ctx, "demo", "demo-password", false);
  auto trigger = new_auto_download_trigger(ctx);
  auto tuning = std::make_shared<Tuning>(Tuning::production());
  auto clock = std::make_shared<pmf::test::ManualClock>(util::unix_now_secs());
  clock->advance_on_sleep();  // the re-verify's waits pass at once
  tuning->clock = clock;
  trigger->tuning = tuning;
  auto outcomes = std::make_shared<util::Locked<std::vector<PassOutcome>>>();
  trigger->observer = [outcomes](std::int64_t, PassOutcome o) { outcomes->lock()->push_back(o); };

  if (mode == "pass") {
    ASSERT_EQ(autodl_relist(*trigger, 42, true, std::nullopt, std::nullopt), PassOutcome::started);
    // Paused by the user once the parent saw it where it is killed.
    while (!fs::exists(home / "pause-now")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    transfer_commands::download::download_pause(*ctx, "autodl-42");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (mode == "boot") {
    // Held until the start-up task returned: nothing of the take-up lands
    // before its pass has been made.
    ctx->pause_switch.set(true);
    run_startup_task(*trigger, [] {});
    ctx->pause_switch.set(false);
  }
  if (mode == "resume") transfer_commands::download::download_resume_all(ctx, {});
  if (env("PMF_AUTODL_CRASH_PAUSED") == "1") {
    // Taken up as it was left, paused, its row reading what its disk holds:
    // the user's one Resume on its row.
    std::optional<std::pair<std::string, std::string>> row;
    bool read = rt::wait_for(
        [&] { return (row = open_paused_row(*ctx)) && row->second == env("PMF_AUTODL_CRASH_PAUSED_READS"); },
        std::chrono::seconds(60));
    std::ofstream(home / "paused-row") << (row ? row->second : "no paused row");
    ASSERT_TRUE(read);
    ASSERT_TRUE(rt::wait_for([&] { return fs::exists(home / "resume-now"); }, std::chrono::seconds(60)));
    transfer_commands::download::download_resume(ctx, row->first);
  }
  const fs::path folder = home / "out" / "42_shot_A";
  bool ended = rt::wait_for(
      [&] {
        std::error_code ec;
        if (!fs::exists(folder / kFrame) || fs::file_size(folder / kBig, ec) != kBigSize) return false;
        if (!ctx->download_cancels.lock()->empty() || !row_settled(*ctx)) return false;
        auto seen = outcomes->lock();
        if (seen->size() < passes) return false;
        return seen->empty() || *seen->rbegin() != PassOutcome::folder_busy;
      },
      std::chrono::seconds(120));
  std::ofstream out(home / "outcomes");
  for (auto o : *outcomes->lock()) out << outcome_name(o) << "\n";
  ASSERT_TRUE(ended);
}

struct KillPoint {
  const char* name;
  bool frame_done;  // else the frame's request hangs too
  const char* finisher;
  std::vector<std::string> passes;  // what the finisher's spawned passes ended with
  int frames = 1;                   // small frames, each done before the kill when the first is
  bool frame_deleted = false;       // the user deletes the first done frame before the start
  bool paused = false;              // paused by the user before the kill, resumed once after
};
void PrintTo(const KillPoint& k, std::ostream* os) { *os << k.name; }

class AutodlCrash : public ::testing::TestWithParam<KillPoint> {
 protected:
  void SetUp() override {
    rt::emu().reset();
    ::setenv("PMF_S3_ENDPOINT", rt::emu().s3_endpoint().c_str(), 1);
    auto ctx = home.open(rt::emu().api_base());
    account::auth_login(*ctx, "demo", "demo-password", false);
    ctx->realtime_store.set_auto_download_config(true, (home.dir() / "out").string());
    ctx->realtime_store.set_autodl_opted_in(42, true);
  }
  // `paused_reads`: what the paused row is to read before its Resume.
  pid_t spawn(const char* mode, std::size_t passes = 0, const std::string& paused_reads = "") {
    ::setenv("PMF_AUTODL_CRASH_HOME", home.dir().c_str(), 1);
    ::setenv("PMF_AUTODL_CRASH_API", rt::emu().api_base().c_str(), 1);
    ::setenv("PMF_AUTODL_CRASH_PASSES", std::to_string(passes).c_str(), 1);
    ::setenv("PMF_AUTODL_CRASH_PAUSED", GetParam().paused ? "1" : "0", 1);
    ::setenv("PMF_AUTODL_CRASH_PAUSED_READS", paused_reads.c_str(), 1);
    pid_t pid = pmf::test::spawn_test_child("AutodlCrashChild.*", "PMF_AUTODL_CRASH_MODE", mode);
    for (const char* name : {"PMF_AUTODL_CRASH_HOME", "PMF_AUTODL_CRASH_API", "PMF_AUTODL_CRASH_PASSES",
                             "PMF_AUTODL_CRASH_PAUSED", "PMF_AUTODL_CRASH_PAUSED_READS"})
      ::unsetenv(name);
    return pid;
  }
  static int wait_child(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
  void fault(const std::string& key, const rt::json& rule) {
    rt::json r = rule;
    r["server"] = "s3";
    r["method"] = "GET";
    r["path_prefix"] = "/pmf-emu-bucket/" + kBase + key;
    rt::emu().control_ok("POST", "/faults", r);
  }
  std::size_t gets_of(const std::string& key) {
    std::size_t n = 0;
    for (const auto& r : rt::emu().requests())
      if (r.value("server", "") == "s3" && r.value("method", "") == "GET" &&
          r.value("path", "").find(kBase + key) != std::string::npos)
        ++n;
    return n;
  }
  std::vector<std::uint64_t> range_starts_of(const std::string& key) {
    std::vector<std::uint64_t> out;
    for (const auto& r : rt::emu().requests())
      if (r.value("server", "") == "s3" && r.value("path", "").find(kBase + key) != std::string::npos)
        for (const auto& h : r["headers"])
          if (h[0] == "Range") out.push_back(std::stoull(h[1].get<std::string>().substr(6)));
    return out;
  }

  rt::TempHome home;
};

TEST_P(AutodlCrash, KilledDownloadIsFinishedByTheNextProcess) {
  const KillPoint& k = GetParam();
  rt::emu().control_ok("PUT", "/fixtures/render_jobs", rt::json::array({{{"id", 42}, {"scene_name", "shot_A.ma"}}}));
  rt::emu().control_ok("PUT", "/jobs/42/outputs", {{"name", "shot_A"}});
  for (int n = 1; n <= k.frames; ++n)
    rt::emu().control_ok("POST", "/objects", {{"key", kBase + frame_name(n)}, {"body", frame_body(n)}});
  auto gen =
      rt::emu().control_ok("POST", "/objects/generate", {{"key", kBase + kBig}, {"size", kBigSize}, {"seed", 24}});
  fault(kBig, {{"count", kServedChunks}, {"delay_ms", 1}});
  fault(kBig, {{"hang", true}});
  if (!k.frame_done) fault(kFrame, {{"hang", true}});

  auto downloads = state::DownloadStore::open((home.dir() / "resume.sqlite3").string());
  pid_t child = spawn("pass");
  ASSERT_GT(child, 0);
  auto done_chunks = [&] {
    std::set<std::uint32_t> done;
    if (auto row = downloads.select_download_file("autodl-42", kBase + kBig))
      for (const auto& c : downloads.select_download_chunks(*row->id))
        if (c.state == state::DownloadChunkState::done) done.insert(c.chunk_index);
    return done;
  };
  auto frame_done = [&] {
    for (int n = 1; n <= k.frames; ++n) {
      auto row = downloads.select_download_file("autodl-42", kBase + frame_name(n));
      if (!row || row->state != state::DownloadFileState::done) return false;
    }
    return true;
  };
  ASSERT_TRUE(rt::wait_for([&] { return done_chunks().size() == kServedChunks && frame_done() == k.frame_done; },
                           std::chrono::seconds(120)));
  if (k.paused) {
    std::ofstream(home.dir() / "pause-now").close();
    auto history = state::TransfersStore::open((home.dir() / "resume.sqlite3").string(), false, 0);
    ASSERT_TRUE(rt::wait_for([&] {
      return history.pool().with([&](state::Connection& c) {
        auto q = c.query("SELECT 1 FROM transfers WHERE engine_id = 'autodl-42' AND paused = 1");
        return q.next().has_value();
      });
    }));
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_TRUE(WIFSIGNALED(wait_child(child)));
  const std::set<std::uint32_t> done_at_kill = done_chunks();
  ASSERT_EQ(frame_done(), k.frame_done);
  const fs::path folder = home.dir() / "out" / "42_shot_A";
  EXPECT_FALSE(fs::exists(folder / kBig));
  if (k.frame_deleted) {
    ASSERT_TRUE(fs::remove(folder / kFrame));
  }

  rt::emu().control_ok("DELETE", "/faults");
  rt::emu().control_ok("DELETE", "/requests");
  // Taken up paused, the row counts the frames on disk and the big file's
  // done chunks, as they are now; nothing is fetched before the Resume.
  std::uint64_t bytes_on_disk = done_at_kill.size() * kChunk;
  for (int n = k.frame_deleted ? 2 : 1; n <= k.frames; ++n) bytes_on_disk += frame_body(n).size();
  const std::string paused_reads = std::to_string(k.frames - (k.frame_deleted ? 1 : 0)) + "/" +
                                   std::to_string(k.frames + 1) + " " + std::to_string(bytes_on_disk);
  child = spawn(k.finisher, k.passes.size(), paused_reads);
  ASSERT_GT(child, 0);
  if (k.paused) {
    EXPECT_TRUE(rt::wait_for([&] { return fs::exists(home.dir() / "paused-row"); }, std::chrono::seconds(120)));
    EXPECT_EQ(read_file(home.dir() / "paused-row"), paused_reads);
    for (int n = 1; n <= k.frames; ++n) EXPECT_EQ(gets_of(frame_name(n)), 0u) << "fetched while paused";
    EXPECT_EQ(range_starts_of(kBig), std::vector<std::uint64_t>{}) << "fetched while paused";
    std::ofstream(home.dir() / "resume-now").close();
  }
  int status = wait_child(child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << read_file(home.dir() / (std::string(k.finisher) + ".log"));

  for (int n = 1; n <= k.frames; ++n) {
    EXPECT_EQ(read_file(folder / frame_name(n)), frame_body(n));
    const bool fetched_again = n == 1 && (!k.frame_done || k.frame_deleted);
    EXPECT_EQ(gets_of(frame_name(n)), fetched_again ? 1u : 0u) << frame_name(n);
  }
  auto starts = range_starts_of(kBig);
  ASSERT_FALSE(starts.empty());
  std::uint32_t first_missing = 0;
  while (done_at_kill.count(first_missing)) ++first_missing;
  EXPECT_EQ(*std::min_element(starts.begin(), starts.end()), first_missing * kChunk);
  for (auto s : starts) EXPECT_FALSE(done_at_kill.count(static_cast<std::uint32_t>(s / kChunk))) << s;
  EXPECT_EQ(starts.size() + done_at_kill.size(), kChunks);
  auto [crc, n] = dl::file_crc32(folder / kBig);
  EXPECT_EQ(n, kBigSize);
  EXPECT_EQ(dl::checksum_text(dl::ChecksumKind::crc32, crc), gen["crc32"].get<std::string>());
  // One folder, no partial file left.
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(home.dir() / "out"))
    entries.push_back(e.path().lexically_relative(home.dir() / "out").string());
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> expected{"42_shot_A", "42_shot_A/" + kBig};
  for (int n = 1; n <= k.frames; ++n) expected.push_back("42_shot_A/" + frame_name(n));
  EXPECT_EQ(entries, expected);
  std::ifstream outcomes(home.dir() / "outcomes");
  std::vector<std::string> passes;
  for (std::string line; std::getline(outcomes, line);) passes.push_back(line);
  EXPECT_EQ(passes, k.passes);
  // One run, one row: what the next process ran of the download went on in
  // the row the kill left, and that row stays the only one after a restart.
  for (int launch = 0; launch < 2; ++launch) {
    auto ctx = home.open(rt::emu().api_base());
    ASSERT_TRUE(ctx->transfers_recorder.store());
    std::vector<std::string> rows;
    ctx->transfers_recorder.store()->pool().with([&](state::Connection& c) {
      auto q = c.query("SELECT state || ' ' || files_done || '/' || files_total FROM transfers WHERE engine_id = ?",
                       "autodl-42");
      while (auto r = q.next()) rows.push_back(r->text_at(0));
    });
    const std::string files = std::to_string(k.frames + 1);
    EXPECT_EQ(rows, std::vector<std::string>{"complete " + files + "/" + files}) << "launch " << launch;
  }
}

INSTANTIATE_TEST_SUITE_P(KillPoints, AutodlCrash,
                         ::testing::Values(KillPoint{"FrameDoneRangedHalfWritten", true, "boot", {}},
                                           KillPoint{"BeforeAnyFileDone", false, "resume", {}},
                                           // Taken up with its done files checked: the one deleted is
                                           // fetched again, with or without another one to re-verify.
                                           KillPoint{"DoneFrameDeleted", true, "boot", {}, 1, true},
                                           KillPoint{"OneOfTwoDoneFramesDeleted", true, "boot", {}, 2, true},
                                           KillPoint{"PausedThenResumedOnce", true, "boot", {}, 1, false, true},
                                           // Paused after five of six files, taken up by the start-up
                                           // or the page: the row counts what is on disk while paused.
                                           KillPoint{"PausedAfterFiveOfSix", true, "boot", {}, 5, false, true},
                                           KillPoint{"PausedAfterFiveOfSixOneDeleted", true, "boot", {}, 5, true, true},
                                           KillPoint{
                                               "PausedOneDeletedTakenUpByThePage", true, "resume", {}, 5, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pmf::auto_download
