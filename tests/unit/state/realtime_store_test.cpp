/*
 * Drives RealtimeStore against a real SQLite file and checks the rules that guard live job rows,
 * the realtime cursor and the auto-download choices. Most tests use a fixture with a new store and
 * look behind its methods with SQL on a connection borrowed from its pool. The checkpoint test
 * instead replaces SQLite's default file system with one that counts syncs per thread, which has
 * to be in place before the store opens its file.
 */
#include "state/realtime_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "db_test_util.hpp"
#include "state/pool.hpp"

using namespace pmf;
using namespace pmf::state;
using pmf::state::AutoDownloadMode;
using pmf::testing::scalar;
using pmf::testing::TempDir;

namespace {

// Builds an event of user 7 whose ts follows from seq: sequence 5 gives ts 1005. Tests that need
// another user or time change the fields afterwards.
LiveJobEvent event(std::int64_t job, std::int64_t seq, std::string status, double percent = 10) {
  return LiveJobEvent{job, 7, std::move(status), percent, 3, 10, std::string("msg"), seq, 1000 + seq};
}

struct RealtimeStoreTest : ::testing::Test {
  TempDir dir;
  // Declared after dir, so the store is destroyed, and its file closed, before the directory
  // object goes.
  RealtimeStore store = RealtimeStore::open(dir.file("resume.sqlite3"));

  // Reads the row past the store's own select methods but with its decoder, and gives nullopt when
  // the job has no row. The connection returns to the pool at the end of the call.
  std::optional<LiveJobEvent> read(std::int64_t job) {
    auto c = store.pool().acquire();
    auto q = c->query("SELECT * FROM live_jobs WHERE backend_job_id = ?", job);
    if (auto r = q.next()) return decode_live_job_row(*r);
    return std::nullopt;
  }
};

// The default file system of SQLite for as long as it lives, with every
// file's syncs counted on the thread that makes them.
class CountedSyncs {
 public:
  CountedSyncs() {
    real_ = sqlite3_vfs_find(nullptr);
    // Starts from a full copy, so the file size SQLite must allocate and the methods not replaced
    // below stay those of the real file system.
    vfs_ = *real_;
    vfs_.zName = "pmf-counted-syncs";
    // Lets the static open callback find its way back to this object.
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    // The 1 makes it the default, so stores opened from here on use it without being told. SQLite
    // keeps the pointer, so this object must outlive their connections.
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~CountedSyncs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  // Static because the sync callback receives only a file and has no path to the object. Tests
  // compare differences, since the counts are not reset.
  static inline thread_local std::uint64_t on_this_thread = 0;
  static inline std::atomic<std::uint64_t> on_every_thread{0};

 private:
  // The real file with its methods but the sync, which counts first.
  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    auto* me = static_cast<CountedSyncs*>(vfs->pAppData);
    // The real open gets its own file system object rather than the copy, whose pAppData has been
    // replaced.
    const int rc = me->real_->xOpen(me->real_, name, f, flags, out);
    if (rc == SQLITE_OK && f->pMethods) {
      static std::mutex mu;
      // Connections may be opened on several threads, and the map is shared by them all.
      std::lock_guard lk(mu);
      // One copy for each distinct method table, keyed by the original, so later files with the
      // same methods reuse it.
      auto& copy = tables()[f->pMethods];
      if (!copy) {
        copy = std::make_unique<Methods>(Methods{*f->pMethods, f->pMethods->xSync});
        copy->io.xSync = &sync;
      }
      f->pMethods = &copy->io;
    }
    return rc;
  }
  static int sync(sqlite3_file* f, int flags) {
    ++on_this_thread;
    ++on_every_thread;
    // The cast holds because io is the first member of Methods, so its address is also that of the
    // whole struct.
    return reinterpret_cast<const Methods*>(f->pMethods)->sync(f, flags);
  }
  struct Methods {
    sqlite3_io_methods io;  // first: the file's methods point here
    int (*sync)(sqlite3_file*, int);
  };
  static std::map<const sqlite3_io_methods*, std::unique_ptr<Methods>>& tables() {
    // Lives until the process ends, so a file's method pointer stays valid whenever it is closed.
    static std::map<const sqlite3_io_methods*, std::unique_ptr<Methods>> t;
    return t;
  }
  sqlite3_vfs* real_;
  sqlite3_vfs vfs_;
};

}  // namespace

// The log header's checkpoint sequence, which moves each time the log is
// started again from its first frame; none while the log is empty.
std::optional<std::uint32_t> log_generation(const std::string& db) {
  std::ifstream in(db + "-wal", std::ios::binary);
  unsigned char h[16] = {};
  // A log that is absent or shorter than these 16 bytes counts as empty.
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return std::nullopt;
  // The number is stored with its highest byte first: bytes 0, 0, 1, 2 give 258.
  return std::uint32_t(h[12]) << 24 | std::uint32_t(h[13]) << 16 | std::uint32_t(h[14]) << 8 | h[15];
}

// The live stream's apply step commits here: a commit that fills the log
// leaves its checkpoint, and the file's syncs, to another thread, and so
// does a commit that would start the log again once it was checkpointed.
// Busy cores make that happen between two of the caller's commits.
TEST(RealtimeStoreCheckpoints, UpsertsNeverSyncOnTheCallersThread) {
  // Comes before the store so that it is registered first and, being destroyed last, still serves
  // the store's closing.
  CountedSyncs counted;
  TempDir dir;
  const std::string db = dir.file("resume.sqlite3");
  RealtimeStore store = RealtimeStore::open(db);
  const auto generation0 = log_generation(db);
  const std::uint64_t elsewhere0 = CountedSyncs::on_every_thread - CountedSyncs::on_this_thread;
  // Taken after the open, so syncs made while opening the store on this thread do not count
  // against the upserts.
  const std::uint64_t here0 = CountedSyncs::on_this_thread;
  // Each commit adds pages to the log: several logs' worth in all.
  for (std::int64_t i = 1; i <= 3000; ++i) ASSERT_TRUE(store.upsert_live_job(event(i, i, "rendering")));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits until another thread has synced and the log has been restarted, or until the deadline.
  // Without both, a count of zero on this thread would prove nothing.
  while ((CountedSyncs::on_every_thread - CountedSyncs::on_this_thread == elsewhere0 ||
          log_generation(db) == generation0) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(CountedSyncs::on_every_thread - CountedSyncs::on_this_thread, elsewhere0)
      << "the log was never checkpointed";
  EXPECT_NE(log_generation(db), generation0) << "the log was never started again";
  // Into the log started again.
  for (std::int64_t i = 1; i <= 300; ++i) ASSERT_TRUE(store.upsert_live_job(event(i, 3000 + i, "rendering")));
  EXPECT_EQ(CountedSyncs::on_this_thread - here0, 0u);
}

// A row is replaced only by a higher sequence. After 5, both 5 and 4 are refused and 9 is taken,
// even from an event with another user id.
TEST_F(RealtimeStoreTest, SequenceGuardedUpsert) {
  EXPECT_TRUE(store.upsert_live_job(event(1, 0, "queued")));  // first sight inserts even at seq 0
  EXPECT_TRUE(store.upsert_live_job(event(1, 5, "rendering", 40)));
  EXPECT_FALSE(store.upsert_live_job(event(1, 5, "failed")));    // replay
  EXPECT_FALSE(store.upsert_live_job(event(1, 4, "complete")));  // older
  auto other_user = event(1, 9, "complete", 100);
  other_user.user_id = 99;
  // An absent message must overwrite the stored one rather than leave the old text.
  other_user.message.reset();
  EXPECT_TRUE(store.upsert_live_job(other_user));

  auto row = read(1);
  ASSERT_TRUE(row);
  auto want = other_user;
  want.user_id = 7;  // never changed by the upsert
  EXPECT_EQ(*row, want);
  EXPECT_EQ(scalar(*store.pool().acquire(), "SELECT updated_at FROM live_jobs"), row->ts);
}

TEST_F(RealtimeStoreTest, NonFiniteProgressIsStoredAsZero) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // Static so that it keeps counting between rounds: the sequences 1, 2 and 3 let each event
    // pass the guard.
    static std::int64_t seq = 1;
    EXPECT_TRUE(store.upsert_live_job(event(2, seq++, "rendering", bad)));
    EXPECT_EQ(read(2)->percent, 0.0);
  }
}

TEST_F(RealtimeStoreTest, CursorOnlyMovesForwardAndNotAcrossAnAccountSwitch) {
  EXPECT_EQ(store.select_realtime_cursor(), 0);
  auto gen = store.lock_realtime_cursor();
  EXPECT_TRUE(store.advance_realtime_cursor(50, gen));
  // True says that the generation still holds, not that the cursor moved: 40 is accepted but 50
  // stays.
  EXPECT_TRUE(store.advance_realtime_cursor(40, gen));
  EXPECT_EQ(store.select_realtime_cursor(), 50);

  auto before_switch = store.lock_realtime_cursor();
  store.reset_cursor_for_account_switch();
  EXPECT_EQ(store.select_realtime_cursor(), 0);
  // The switch made this generation stale, so 60 is refused and no cursor row is written, as the
  // count below confirms.
  EXPECT_FALSE(store.advance_realtime_cursor(60, before_switch));
  EXPECT_EQ(scalar(*store.pool().acquire(), "SELECT COUNT(*) FROM realtime_cursor"), 0);
  EXPECT_TRUE(store.advance_realtime_cursor(3, store.lock_realtime_cursor()));
  EXPECT_EQ(store.select_realtime_cursor(), 3);
}

// The reconcile's hold: one step under the lock while the generation holds;
// a failing step leaves the lock free.
TEST_F(RealtimeStoreTest, StepsRunOnlyUnderTheirGeneration) {
  auto gen = store.lock_realtime_cursor();
  int ran = 0;
  EXPECT_TRUE(store.with_cursor_generation(gen, [&] { ++ran; }));
  EXPECT_THROW(store.with_cursor_generation(gen, [] { throw std::runtime_error("apply failed"); }), std::runtime_error);
  // Would not get through if the step that threw had kept the lock.
  EXPECT_TRUE(store.with_cursor_generation(gen, [&] { ++ran; }));
  store.reset_cursor_for_account_switch();
  EXPECT_FALSE(store.with_cursor_generation(gen, [&] { ++ran; }));
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(store.account_switch_waiting());
}

TEST_F(RealtimeStoreTest, LiveJobsOfAUserNewestFirst) {
  auto put = [&](std::int64_t job, std::int64_t user, std::int64_t ts) {
    LiveJobEvent r = event(job, 1, "queued");
    r.user_id = user;
    r.ts = ts;
    store.upsert_live_job(r);
  };
  // Jobs 2 and 3 share ts 9, so the higher job id comes first, and job 4 belongs to another user.
  // The result is 3, 2, 1.
  put(1, 7, 5);
  put(2, 7, 9);
  put(3, 7, 9);
  put(4, 8, 20);
  std::vector<std::int64_t> ids;
  for (const auto& r : store.select_live_jobs(7)) ids.push_back(r.job_id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 2, 1}));
  EXPECT_EQ(store.select_live_job(4)->user_id, 8);
  EXPECT_EQ(store.select_live_job(5), std::nullopt);
  // Removing the table forces the next read to fail, to show that it throws instead of returning
  // an empty list.
  store.pool().acquire()->execute("DROP TABLE live_jobs");
  try {
    store.select_live_jobs(7);
    ADD_FAILURE() << "read";
  } catch (const std::exception& e) {
    // what() carries just the name of the failed step, without SQLite's own message.
    EXPECT_EQ(std::string(e.what()), "select live_jobs for user");
  }
}

TEST_F(RealtimeStoreTest, AccountSwitchDropsOtherUsersJobs) {
  store.upsert_live_job(event(1, 1, "queued"));
  auto theirs = event(2, 1, "queued");
  theirs.user_id = 8;
  store.upsert_live_job(theirs);
  store.delete_other_users_live_jobs(7);
  EXPECT_TRUE(read(1));
  EXPECT_FALSE(read(2));
}

TEST_F(RealtimeStoreTest, AutoDownloadConfigDefaultsAndModeIsKept) {
  EXPECT_FALSE(store.select_auto_download_config());
  // With no row stored, the plain select gives nothing while this one falls back to the default
  // config.
  EXPECT_EQ(store.auto_download_config_or_default(), AutoDownloadConfig{});
  store.set_auto_download_config(true, std::string("/dl"));
  EXPECT_EQ(store.auto_download_config_or_default(), (AutoDownloadConfig{true, "/dl", AutoDownloadMode::ticked}));

  // Set through SQL because the setter takes no mode; the call after it must change the other two
  // fields and leave this one.
  store.pool().acquire()->execute("UPDATE auto_download_config SET mode = 'all_from_this_machine'");
  store.set_auto_download_config(false, std::nullopt);
  EXPECT_EQ(store.auto_download_config_or_default(),
            (AutoDownloadConfig{false, std::nullopt, AutoDownloadMode::all_from_this_machine}));
  // A spelling other than the stored form reads as ticked. The mode before it was different, so
  // the result cannot be left over.
  store.pool().acquire()->execute("UPDATE auto_download_config SET mode = 'Ticked'");
  EXPECT_EQ(store.auto_download_config_or_default().mode, AutoDownloadMode::ticked);
}

TEST_F(RealtimeStoreTest, PerJobChoices) {
  store.pool().acquire()->execute(
      "INSERT INTO auto_download_jobs (backend_job_id, opted_in, opted_out, folder_name) VALUES "
      "(1, 1, 0, '1_scene'), (2, 0, 1, NULL)");
  EXPECT_TRUE(store.select_autodl_opted_in(1));
  EXPECT_FALSE(store.select_autodl_opted_out(1));
  EXPECT_EQ(store.select_autodl_folder_name(1), "1_scene");
  EXPECT_FALSE(store.select_autodl_opted_in(2));
  EXPECT_TRUE(store.select_autodl_opted_out(2));
  EXPECT_EQ(store.select_autodl_folder_name(2), std::nullopt);
  // Job 3 has no row, which reads as no choice made: neither opted in nor out, and no folder name,
  // just like job 2's NULL.
  EXPECT_FALSE(store.select_autodl_opted_in(3));
  EXPECT_FALSE(store.select_autodl_opted_out(3));
  EXPECT_EQ(store.select_autodl_folder_name(3), std::nullopt);
}
