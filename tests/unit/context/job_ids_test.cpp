/*
 * Checks how job ids of the form job-N are numbered and kept apart. At start seed_job_seq looks
 * through the ledgers for the largest number in use and gives the one above it; next_job_id then
 * hands out numbers from a shared atomic counter. When the ledgers cannot be read or the numbers
 * are used up, both fall back to the clock in milliseconds. The thread tests show that ids stay
 * distinct when many callers ask at once.
 */
#include "context/job_ids.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>

#include "state/download_store.hpp"
#include "state/pool.hpp"
#include "unit/state/db_test_util.hpp"

using namespace pmf;
using namespace pmf::context;
using pmf::testing::TempDir;

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct Seed : ::testing::Test {
  // Declared before the store, because members are built in this order and the store opens its
  // file in the folder. Destruction runs backwards, so the store closes first.
  TempDir dir;
  state::DownloadStore store = state::DownloadStore::open(dir.file("resume.sqlite3"));
  // Adds one row carrying the given id. A table name other than the two download tables ends in
  // the transfers branch, the only one that uses column; it is joined into the SQL text because a
  // column name cannot be bound as a parameter.
  void ledger(const char* table, const char* column, const std::string& value) {
    auto c = store.pool().acquire();
    std::string t = table;
    if (t == "download_jobs") {
      c->execute("INSERT INTO download_jobs (job_id, prefix, dest_root) VALUES (?, 'p', '/d')", value);
    } else if (t == "download_files") {
      c->execute(
          "INSERT INTO download_files (job_id,prefix,key,local_path,expected_size,expected_etag) "
          "VALUES (?, 'p', ?, '/l', 0, 'e')",
          value, value);
    } else {
      c->execute(std::string("INSERT INTO transfers (kind, state, started_at, ") + column +
                     ") VALUES ('upload', 'done', 0, ?)",
                 value);
    }
  }
};
}  // namespace

TEST_F(Seed, EmptyLedgerSeedsOne) {
  // The seed is the next number to hand out, not the last one used, so the first id is job-1.
  std::atomic<std::uint64_t> seq{seed_job_seq(store.pool())};
  EXPECT_EQ(next_job_id(seq), "job-1");
  EXPECT_EQ(next_job_id(seq), "job-2");
}

TEST_F(Seed, OneAboveTheLargestDigitSuffixAcrossTheThreeLedgers) {
  ledger("download_jobs", "job_id", "job-7");
  // Counts as 9: leading zeros are allowed and the comparison is by number, so job-12 is the
  // largest of the three.
  ledger("download_files", "job_id", "job-009");
  ledger("transfers", "engine_id", "job-12");
  // Only a lower-case "job-" followed by nothing but digits that fit into 64 bits counts. Were one
  // of these taken in, the seed would not be 13.
  for (auto* ignored :
       {"job-", "job-12a", "job-+5", "fold-99", "autodl-5", "JOB-50", "job-999999999999999999999", "job- 60"}) {
    ledger("download_jobs", "job_id", ignored);
  }
  EXPECT_EQ(seed_job_seq(store.pool()), 13u);
  // A second call reads the ledgers afresh and so sees the new row.
  ledger("download_files", "job_id", "job-40");
  EXPECT_EQ(seed_job_seq(store.pool()), 41u);
}

TEST_F(Seed, OlderTransfersWithoutEngineIdSearchesDownloadsOnly) {
  ledger("download_jobs", "job_id", "job-3");
  {
    auto c = store.pool().acquire();
    // The replaced table has no engine_id column. That must not count as a failed read, or the
    // seed would come from the clock instead of being 4.
    c->exec_batch("DROP TABLE transfers; CREATE TABLE transfers (id INTEGER PRIMARY KEY, label TEXT)");
  }
  EXPECT_EQ(seed_job_seq(store.pool()), 4u);
}

TEST_F(Seed, LedgerAtMaxOrUnreadableSeedsFromTheClock) {
  pmf::testing::LogCapture logs;
  // The largest 64-bit value; one more would wrap round to 0.
  ledger("download_jobs", "job_id", "job-18446744073709551615");
  auto before = clock_seed_ms();
  auto seed = seed_job_seq(store.pool());
  EXPECT_GE(seed, before);
  // One minute is the room left for the test to run between the two clock readings.
  EXPECT_LT(seed, before + 60'000);
  EXPECT_TRUE(logs.has("job ids: the ledger holds job-18446744073709551615; seeding from the clock"));

  // A download table that is gone altogether, unlike the missing column above, makes the read fail
  // and sends the seed to the clock.
  store.pool().acquire()->exec_batch("DROP TABLE download_files");
  seed = seed_job_seq(store.pool());
  EXPECT_GE(seed, before);
  EXPECT_TRUE(logs.has("job ids: could not read the ledger max; seeding from the clock"));
}

TEST(JobIds, NoRepeatsUnderEightThreads) {
  std::atomic<std::uint64_t> seq{1};
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // Each thread appends to its own list, and the outer vector has its full size beforehand, so
      // no lock is needed.
      for (int i = 0; i < kEach; ++i) got[t].push_back(next_job_id(seq));
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  // Started at 1 and raised 160000 times, the counter must stand at 160001; a lost step would show
  // here.
  EXPECT_EQ(seq.load(), 1u + kThreads * kEach);
}

TEST(JobIds, AtMaxReseedsFromTheClockOnceAcrossThreads) {
  pmf::testing::LogCapture logs;
  // Each thread may be the first to find the counter used up, but the ids must come from one
  // common new start.
  std::atomic<std::uint64_t> seq{kMax};
  auto before = clock_seed_ms();
  constexpr int kThreads = 8;
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) ts.emplace_back([&, t] { ids[t] = next_job_id(seq); });
  for (auto& t : ts) t.join();
  std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
  std::vector<std::uint64_t> nums;
  // Drops the four characters of "job-" and keeps the number.
  for (auto& id : ids) nums.push_back(std::stoull(id.substr(4)));
  auto lowest = *std::min_element(nums.begin(), nums.end());
  EXPECT_GE(lowest, before);
  // If the clock gave T, the eight ids are T to T+7 and the counter stands at T+8.
  EXPECT_EQ(seq.load(), lowest + kThreads);  // the clock value, then +1 for each later caller
  EXPECT_TRUE(logs.has("job ids: the counter reached u64::MAX; reseeding from the clock"));
}
