/*
 * Exercises the download store on a real database file: jobs, their files and the chunks of each
 * file, then the queries that choose what to resume and what to verify again. A file's updated_at
 * drives the latter: an insert leaves it at 0, moving to done stamps it with the clock, and the
 * helper done_file sets it by SQL to place a file in the past. The verify queries compare that
 * stamp with the job's newest one and with the modification time of the file on disk.
 */
#include "state/download_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "db_test_util.hpp"
#include "state/pool.hpp"
#include "util/error.hpp"
#include "util/unix_time.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::state;
using pmf::testing::scalar;
using pmf::testing::TempDir;

namespace {

// The etag keeps its quotes as part of the value. An expected size of 3 fits the "abc" that touch
// writes.
DownloadFileRow file(std::string job, std::string key, std::string local,
                     DownloadFileState state = DownloadFileState::pending) {
  DownloadFileRow f;
  f.job_id = std::move(job);
  f.prefix = "out/";
  f.key = std::move(key);
  f.local_path = std::move(local);
  f.expected_size = 3;
  f.expected_etag = "\"etag\"";
  f.state = state;
  return f;
}

void touch(const std::string& path, std::int64_t mtime) {
  std::ofstream(path) << "abc";
  struct timeval tv[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

struct DownloadStoreTest : ::testing::Test {
  TempDir dir;
  // Declared after dir, so the database is closed before the folder goes.
  DownloadStore store = DownloadStore::open(dir.file("resume.sqlite3"));

  // Inserts a done file stamped at `updated_at`, its local file written with `mtime`
  // (none: no file on disk).
  std::int64_t done_file(const std::string& job, const std::string& key, std::int64_t updated_at,
                         std::optional<std::int64_t> mtime) {
    auto local = dir.file(job + "-" + key);
    auto id = store.insert_download_file(file(job, key, local, DownloadFileState::done));
    auto c = store.pool().acquire();
    // The insert leaves updated_at at 0 and a move to done would stamp the current time, so a
    // stamp in the past has to be written by SQL.
    c->execute("UPDATE download_files SET updated_at = ? WHERE id = ?", updated_at, id);
    if (mtime) touch(local, *mtime);
    return id;
  }
};

}  // namespace

TEST_F(DownloadStoreTest, JobsUpsertRepointsAndKeepsCreatedAt) {
  store.upsert_download_job("job-1", "a/", "/dest/a");
  {
    auto c = store.pool().acquire();
    // 77 cannot come from the clock, so finding it later shows that the second upsert changed the
    // row in place and did not stamp it anew.
    c->execute("UPDATE download_jobs SET created_at = 77");
  }
  store.upsert_download_job("job-1", "b/", "/dest/b");
  EXPECT_EQ(store.select_download_job("job-1"), std::pair(std::string("b/"), std::string("/dest/b")));
  EXPECT_EQ(scalar(*store.pool().acquire(), "SELECT created_at FROM download_jobs"), 77);
  EXPECT_FALSE(store.select_download_job("job-2"));
}

TEST_F(DownloadStoreTest, FindOrInsertKeepsTheStoredRowAndWritesUpdatedAtZero) {
  auto f = file("job-1", "k", "/l", DownloadFileState::done);
  f.expected_crc32 = "AAAAAA==";
  auto id = store.insert_download_file(f);
  auto again = file("job-1", "k", "/other");
  // The pair of job and key decides: the stored id comes back, and the other path and state of
  // this call are dropped.
  EXPECT_EQ(store.insert_download_file(again), id);
  auto row = store.select_download_file("job-1", "k");
  ASSERT_TRUE(row);
  f.id = id;
  EXPECT_EQ(*row, f);
  EXPECT_EQ(scalar(*store.pool().acquire(), "SELECT updated_at FROM download_files"), 0);

  // Many callers at once for one pair: one row, one id, no UNIQUE failure.
  std::vector<std::int64_t> ids(8);
  std::vector<std::thread> ts;
  // Each thread writes its own element of ids, which has its full size from the start, so the
  // results need no lock.
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] { ids[t] = store.insert_download_file(file("job-2", "x", "/x")); });
  for (auto& t : ts) t.join();
  for (auto v : ids) EXPECT_EQ(v, ids[0]);
}

TEST_F(DownloadStoreTest, StateStampsOnlyOnDoneAndResetClearsTheFile) {
  auto id = store.insert_download_file(file("job-1", "k", "/l"));
  store.update_download_file_state(id, DownloadFileState::in_progress);
  EXPECT_EQ(scalar(*store.pool().acquire(), "SELECT updated_at FROM download_files"), 0);
  // Read before the update, so the stamp cannot be smaller, even when the second changes in
  // between.
  auto before = unix_now_secs();
  store.update_download_file_state(id, DownloadFileState::done);
  auto stamped = scalar(*store.pool().acquire(), "SELECT updated_at FROM download_files");
  EXPECT_GE(stamped, before);

  // Fills the fields and chunks that the reset has to clear, so the checks below cannot pass on
  // values that were there from the insert.
  store.update_bytes_done(id, 3);
  store.set_download_file_error(id, "boom");
  store.record_checksum_kind(id, "crc32", std::string("CRC="));
  store.seed_download_chunk(id, {0, 0, 2, 7u, DownloadChunkState::done});
  store.seed_download_chunk(id, {1, 2, 1, std::nullopt, DownloadChunkState::pending});
  store.reset_download_file(id, "/new", 9, "\"e2\"", true);

  auto row = store.select_download_file("job-1", "k");
  EXPECT_EQ(row->local_path, "/new");
  EXPECT_EQ(row->expected_size, 9);
  EXPECT_EQ(row->expected_etag, "\"e2\"");
  EXPECT_TRUE(row->is_ranged);
  EXPECT_EQ(row->expected_crc32, std::nullopt);
  EXPECT_EQ(row->checksum_kind, "unknown");
  EXPECT_EQ(row->bytes_done, 0);
  EXPECT_EQ(download_file_state_text(row->state), "pending");
  EXPECT_EQ(row->last_error, std::nullopt);
  EXPECT_TRUE(store.select_download_chunks(id).empty());
  // The reset leaves the stamp of the earlier done state in place, though the file is pending
  // again.
  EXPECT_EQ(scalar(*store.pool().acquire(), "SELECT updated_at FROM download_files"), stamped);
}

// The store's resume query finds a job by the states of its files that a
// resume goes on with, and no other.
TEST_F(DownloadStoreTest, TheResumeQueryFindsJobsWithAFileToGoOn) {
  const std::pair<DownloadFileState, bool> cases[] = {{DownloadFileState::pending, true},
                                                      {DownloadFileState::in_progress, true},
                                                      {DownloadFileState::verifying, true},
                                                      {DownloadFileState::done, false},
                                                      {DownloadFileState::failed_permanent, false}};
  store.upsert_download_job("job-s", "out/", "/dest");
  auto id = store.insert_download_file(file("job-s", "k", "/l"));
  for (const auto& [state, resumable] : cases) {
    SCOPED_TRACE(download_file_state_text(state));
    store.update_download_file_state(id, state);
    EXPECT_EQ(store.select_jobs_with_pending().size(), resumable ? 1u : 0u);
  }
  // The row a fresh insert holds is the pending state.
  EXPECT_TRUE(file("job-s", "k2", "/l2").is(DownloadFileState::pending));
}

TEST_F(DownloadStoreTest, ChunkLedger) {
  auto id = store.insert_download_file(file("job-1", "big", "/big"));
  // Seeded in reverse, to show that chunks come back ordered by index.
  store.seed_download_chunk(id, {1, 100, 100, std::nullopt, DownloadChunkState::pending});
  store.seed_download_chunk(id, {0, 0, 100, std::nullopt, DownloadChunkState::pending});
  // The largest 32-bit value has to come back unsigned; read as a signed 32-bit number it would be
  // -1.
  store.record_chunk_done(id, 0, 0xFFFFFFFFu);
  store.seed_download_chunk(id, {0, 0, 100, std::nullopt, DownloadChunkState::pending});  // kept: already done
  auto chunks = store.select_download_chunks(id);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], (DownloadChunkRow{0, 0, 100, 0xFFFFFFFFu, DownloadChunkState::done}));
  EXPECT_EQ(chunks[1].chunk_index, 1u);

  store.record_chunk_done(id, 1, 5u);
  store.reset_download_chunk(id, 0);
  chunks = store.select_download_chunks(id);
  EXPECT_EQ(chunks[0], (DownloadChunkRow{0, 0, 100, std::nullopt, DownloadChunkState::pending}));
  EXPECT_EQ(download_chunk_state_text(chunks[1].state), "done");
  store.reset_download_chunks(id);
  for (auto& ch : store.select_download_chunks(id)) EXPECT_EQ(download_chunk_state_text(ch.state), "pending");
}

TEST_F(DownloadStoreTest, DeleteJobFilesKeepsTheJobRow) {
  store.upsert_download_job("job-1", "p/", "/d");
  auto a = store.insert_download_file(file("job-1", "a", "/a"));
  store.seed_download_chunk(a, {0, 0, 1, std::nullopt, DownloadChunkState::pending});
  store.insert_download_file(file("job-2", "b", "/b"));
  store.delete_job_files("job-1");
  EXPECT_TRUE(store.select_download_files("job-1").empty());
  EXPECT_EQ(store.select_download_files("job-2").size(), 1u);
  EXPECT_TRUE(store.select_download_job("job-1"));
  // The chunk belonged to job-1, so a total of 0 shows that its chunks went with the files.
  EXPECT_EQ(scalar(*store.pool().acquire(), "SELECT COUNT(*) FROM download_chunks"), 0);
}

TEST_F(DownloadStoreTest, JobsWithPendingAndRecentDone) {
  store.upsert_download_job("job-2", "p2/", "/d2");
  store.upsert_download_job("job-1", "p1/", "/d1");
  store.upsert_download_job("job-3", "p3/", "/d3");
  // Three open files of one job must give a single entry in the result.
  for (auto k : {"a", "b", "c"}) store.insert_download_file(file("job-2", k, "/x"));
  store.insert_download_file(file("job-1", "a", "/x", DownloadFileState::verifying));
  store.insert_download_file(file("job-3", "a", "/x", DownloadFileState::done));  // updated_at 0
  store.insert_download_file(file("job-3", "b", "/x", DownloadFileState::failed_permanent));
  // job-1 counts through its verifying file and comes first although job-2 was stored first. job-3
  // has just done and failed files.
  EXPECT_EQ(store.select_jobs_with_pending(),
            (std::vector<DownloadJobRef>{{"job-1", "p1/", "/d1"}, {"job-2", "p2/", "/d2"}}));

  // A done file never stamped never counts, even with a bound of 0 or below.
  EXPECT_TRUE(store.select_jobs_with_recent_done(0).empty());
  EXPECT_TRUE(store.select_jobs_with_recent_done(-5).empty());
  auto id = store.select_download_file("job-3", "a")->id.value();
  // Stamps the file with the present time, which lets job-3 count for a bound of a day ago but not
  // for one 10 seconds ahead.
  store.update_download_file_state(id, DownloadFileState::done);
  EXPECT_EQ(store.select_jobs_with_recent_done(unix_now_secs() - 86400),
            (std::vector<DownloadJobRef>{{"job-3", "p3/", "/d3"}}));
  EXPECT_TRUE(store.select_jobs_with_recent_done(unix_now_secs() + 10).empty());
}

TEST_F(DownloadStoreTest, ReverifyWindowsSlackAndMissingFiles) {
  const auto now = unix_now_secs();
  const auto t = now - 1000;  // the job's newest done file
  struct Case {
    const char* key;
    std::int64_t updated_at;
    std::optional<std::int64_t> mtime;
    bool selected;
  };
  // The window reaches 600 seconds back from the job's newest stamp t, edge included: t - 600 is
  // in, t - 601 is out. The file on disk may be up to 2 seconds newer than its stamp: mtime t - 8
  // against t - 10 passes, t - 7 does not. An older mtime is no obstacle, even one before 1970.
  const Case cases[] = {
      {"newest", t, t, true},
      {"edge-600", t - 600, t - 600, true},
      {"past-601", t - 601, t - 601, false},
      {"slack+2", t - 10, t - 8, true},
      {"slack+3", t - 10, t - 7, false},       // changed after it was done: left alone
      {"missing", t - 5, std::nullopt, true},  // gone: handed back to be fetched again
      {"pre-1970", t - 5, -100, true},
      {"finished-here", t - 5, t - 5, false},
  };
  for (const auto& k : cases) done_file("job-1", k.key, k.updated_at, k.mtime);
  // Files this process has finished itself are left out, although the stamp and mtime of this one
  // would qualify.
  store.finished_in_process().insert("job-1", "finished-here");
  // A never-stamped done file is never selected.
  store.insert_download_file(file("job-1", "unstamped", dir.file("unstamped"), DownloadFileState::done));

  std::set<std::string> want;
  for (const auto& k : cases)
    if (k.selected) want.insert(k.key);
  EXPECT_EQ(store.select_done_files_to_reverify("job-1"), want);

  // A job whose last run ended more than a day ago selects nothing.
  done_file("job-old", "a", now - 86401, now - 86401);
  // 86401 seconds is one more than a day; stamp and mtime agree, so age alone keeps the file out.
  EXPECT_TRUE(store.select_done_files_to_reverify("job-old").empty());
}

TEST_F(DownloadStoreTest, FolderFormWindowsEachJobByItsOwnNewestFile) {
  const auto now = unix_now_secs();
  store.upsert_download_job("job-a", "a/", "/dest");
  store.upsert_download_job("job-b", "b/", "/dest");
  store.upsert_download_job("job-c", "c/", "/elsewhere");
  done_file("job-a", "a-new", now - 100, now - 100);
  done_file("job-a", "a-old", now - 800, now - 800);  // 700 s before job-a's newest
  done_file("job-b", "b-new", now - 2000, now - 2000);
  done_file("job-b", "b-near", now - 2500, now - 2500);  // 500 s before job-b's newest
  done_file("job-c", "c-new", now - 10, now - 10);
  // Measured from the folder's newest stamp, now - 100, b-new would lie 1900 seconds back and drop
  // out. Against its own job it is the newest, and b-near is 500 seconds behind it.
  EXPECT_EQ(store.select_done_files_to_reverify_in_folder("/dest"),
            (std::set<std::string>{"a-new", "b-new", "b-near"}));

  auto in_folder = store.select_done_files_in_folder("/dest");
  // No window applies to this form, so a-old is listed too; job-c has another folder.
  ASSERT_EQ(in_folder.size(), 4u);
  EXPECT_EQ(in_folder[0].key, "a-new");  // ascending by id
}
