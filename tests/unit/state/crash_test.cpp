// A child process writes through the stores and is killed with SIGKILL in
// the middle; the file must open again, pass integrity_check and hold every
// row whose write had returned.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "context/app_context.hpp"
#include "db_test_util.hpp"
#include "state/pool.hpp"
#include "support/test_child.hpp"

extern char** environ;

using namespace pmf;
using pmf::testing::scalar;
using pmf::testing::TempDir;

namespace {

// Holds the database path for the child and marks the process as one: without it CrashChild skips,
// so an ordinary run of the binary does not enter the endless loop.
constexpr const char* kChildEnv = "PMF_DB_CRASH_CHILD";

// Sends one line with write(2) on descriptor 1, which the parent has joined to its pipe. No buffer
// of the process holds the line back, so SIGKILL cannot take away a line once this has returned.
// The loop covers short writes; a failed one ends the child with code 3.
void report(const std::string& line) {
  std::string l = "COMMITTED " + line + "\n";
  ssize_t off = 0;
  while (off < static_cast<ssize_t>(l.size())) {
    ssize_t n = ::write(1, l.data() + off, l.size() - off);
    if (n <= 0) std::_Exit(3);
    off += n;
  }
}

}  // namespace

// The child's body: runs only when re-executed by the test below.
TEST(CrashChild, WritesUntilKilled) {
  const char* db = std::getenv(kChildEnv);
  if (!db) GTEST_SKIP() << "runs as the crash test's child";
  auto ctx = context::init_app_context("b", db, nullptr, pmf::platform::system_clock());
  for (int i = 0;; ++i) {
    auto n = std::to_string(i);
    state::UploadJobRow j;
    j.project_prefix = "p/";
    j.key = "p/" + n;
    j.upload_id = "u" + n;
    j.source_path = "/s" + n;
    j.state = state::UploadJobState::uploading;
    auto id = ctx->resume_store.insert_upload_job(j);
    ctx->resume_store.insert_upload_part(
        id, {1, "e" + n, static_cast<std::uint32_t>(i), 1, state::UploadPartState::completed});
    // Sent after both inserts have returned, so a kill between them leaves rows the parent was not
    // told of and does not check.
    report("upload " + n);

    state::DownloadFileRow f;
    f.job_id = "job-" + n;
    f.prefix = "o/";
    f.key = "o/" + n;
    f.local_path = "/l" + n;
    f.expected_etag = "e";
    auto fid = ctx->download_store.insert_download_file(f);
    ctx->download_store.seed_download_chunk(fid, {0, 0, 10, std::nullopt, state::DownloadChunkState::pending});
    // Drops the chunk seeded above and changes the path and the range flag in one transaction. The
    // parent looks for /r, is_ranged 1 and no chunk, which half a reset would not show.
    ctx->download_store.reset_download_file(fid, "/r" + n, 10, "e2", true);  // transaction
    report("download " + n);

    ctx->realtime_store.upsert_live_job({i, 7, "rendering", 1.0 * i, i, 100, std::nullopt, i, i});
    ctx->settings_store.set_app_setting("k" + n, n);  // FULL sync pool
    report("live " + n);
  }
}

TEST(Crash, KilledWriterLeavesAnIntactFileWithEveryCommittedRow) {
  TempDir dir;
  auto db = dir.file("resume.sqlite3");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const pid_t pid = pmf::test::spawn_test_child("CrashChild.WritesUntilKilled", kChildEnv, db, &fa);
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_GT(pid, 0);
  ::close(out[1]);

  // Read until enough writes returned, then kill without warning.
  std::set<std::string> committed;
  std::string buf;
  char chunk[4096];
  // A round of the child reports three lines, so 600 distinct ones come from 200 rounds.
  while (committed.size() < 600) {
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    // The parent has closed its own write end, so a child that ends early gives end of file here
    // instead of a read that blocks for good.
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    // A read can stop inside a line; the tail stays in buf until the next read completes it.
    while ((nl = buf.find('\n')) != std::string::npos) {
      auto line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      // The child's test runner writes to the same descriptor, so other lines are passed over. The
      // prefix is 10 characters long, and "COMMITTED upload 5" is kept as "upload 5".
      if (line.rfind("COMMITTED ", 0) == 0) committed.insert(line.substr(10));
    }
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
  ASSERT_GE(committed.size(), 600u);

  auto c = pmf::testing::raw(db);
  {
    auto q = c->query("PRAGMA integrity_check");
    EXPECT_EQ(q.next()->text_at(0), "ok");
  }
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0) << "no dangling rows";
  for (const auto& entry : committed) {
    std::istringstream in(entry);
    std::string kind, n;
    in >> kind >> n;
    if (kind == "upload") {
      // The join gives 1 when both the job and its part are there; a job without its part would
      // give 0.
      EXPECT_EQ(
          scalar(*c, "SELECT COUNT(*) FROM upload_jobs j JOIN upload_parts p ON p.job_id = j.id WHERE j.key = 'p/" + n +
                         "'"),
          1)
          << entry;
    } else if (kind == "download") {
      EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM download_files WHERE key = 'o/" + n + "' AND local_path = '/r" + n +
                               "' AND is_ranged = 1"),
                1)
          << entry;
      EXPECT_EQ(scalar(*c,
                       "SELECT COUNT(*) FROM download_chunks ch JOIN download_files f ON f.id = ch.file_id "
                       "WHERE f.key = 'o/" +
                           n + "'"),
                0)
          << entry;
    } else {
      EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM live_jobs WHERE backend_job_id = " + n), 1) << entry;
      EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM app_settings WHERE key = 'k" + n + "'"), 1) << entry;
    }
  }
  // The next start opens the file as usual.
  EXPECT_NO_THROW(context::init_app_context("b", db, nullptr, pmf::platform::system_clock()));
}
