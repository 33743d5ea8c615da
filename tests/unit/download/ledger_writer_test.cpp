// The batched writer of file rows: what a flush promises, the order of a
// file's writes, and one refused write among many.
#include "transport/download/ledger_writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "state/download_store.hpp"
#include "state/pool.hpp"

namespace pmf::transport::download {
namespace {

class LedgerWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("pmf-ledger-writer-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    store_.emplace(state::DownloadStore::open((dir_ / "ledger.db").string()));
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::int64_t add_row(const std::string& key) {
    state::DownloadFileRow r;
    r.job_id = "job-1";
    r.prefix = "u1/";
    r.key = key;
    r.local_path = "/dl/" + key;
    r.expected_size = 1 << 20;
    return store_->insert_download_file(r);
  }
  std::filesystem::path dir_;
  std::optional<state::DownloadStore> store_;
};

TEST_F(LedgerWriterTest, FlushStoresEveryEarlierWriteOfManyThreadsInOrder) {
  constexpr int kFiles = 64;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kFiles; ++i) ids.push_back(add_row("k" + std::to_string(i)));
  auto before = LedgerWriter::totals();
  LedgerWriter w(*store_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kFiles; i += 16) {
        w.set_state(ids[i], state::DownloadFileState::in_progress);
        for (std::uint64_t b = 1; b <= 8; ++b) w.set_bytes_done(ids[i], b * 1000);
        // A restart from zero: the lower checkpoint after the higher ones wins.
        w.set_bytes_done(ids[i], 77);
        w.set_checksum_kind(ids[i], "crc32", "AAAAAA==");
        w.set_error(ids[i], "e" + std::to_string(i));
        w.set_state(ids[i], i % 2 ? state::DownloadFileState::done : state::DownloadFileState::failed_permanent);
        w.flush();
        auto row = store_->select_download_file("job-1", "k" + std::to_string(i));
        ASSERT_TRUE(row);
        EXPECT_EQ(state::download_file_state_text(row->state), i % 2 ? "done" : "failed_permanent");
        EXPECT_EQ(row->bytes_done, 77);
        EXPECT_EQ(row->checksum_kind, "crc32");
        EXPECT_EQ(row->expected_crc32, "AAAAAA==");
        EXPECT_EQ(row->last_error, "e" + std::to_string(i));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto after = LedgerWriter::totals();
  EXPECT_GE(after.statements - before.statements, 5u * kFiles);
  EXPECT_LE(after.statements - before.statements, 13u * kFiles);
  EXPECT_LT(after.commits - before.commits, after.statements - before.statements);
}

TEST_F(LedgerWriterTest, RefusedWriteDoesNotTakeTheRestOfItsBatch) {
  auto a = add_row("a"), b = add_row("b");
  store_->pool().with([](state::Connection& c) {
    c.exec_batch(
        "CREATE TRIGGER refuse_poison BEFORE UPDATE OF last_error ON download_files "
        "WHEN NEW.last_error = 'poison' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  });
  {
    LedgerWriter w(*store_);
    {
      // Holding the write lock makes the writer wait, so that the writes
      // below pile up into one batch behind the first.
      auto lease = store_->pool().acquire();
      lease->exec_batch("BEGIN IMMEDIATE");
      w.set_state(a, state::DownloadFileState::done);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      w.set_error(b, "poison");
      w.set_bytes_done(b, 4096);
      w.set_state(b, state::DownloadFileState::in_progress);
      w.set_error(a, "fine");
      lease->exec_batch("COMMIT");
    }
  }  // the destructor stores what is queued
  auto ra = store_->select_download_file("job-1", "a");
  EXPECT_EQ(state::download_file_state_text(ra->state), "done");
  EXPECT_EQ(ra->last_error, "fine");
  auto rb = store_->select_download_file("job-1", "b");
  EXPECT_EQ(state::download_file_state_text(rb->state), "in_progress");
  EXPECT_EQ(rb->bytes_done, 4096);
  EXPECT_EQ(rb->last_error, std::nullopt);
}

// Whoever marks rows acts on them once they are stored, without waiting for
// the commit itself: the follow-up runs after the commit that carries them,
// once per call, and before a flush that covers them returns.
TEST_F(LedgerWriterTest, FollowUpOfMarkedRowsRunsOnceTheyAreStored) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(add_row("k" + std::to_string(i)));
  std::atomic<int> runs{0};
  std::atomic<int> seen_done{0};
  LedgerWriter w(*store_);
  for (int half = 0; half < 2; ++half) {
    std::vector<std::int64_t> some(ids.begin() + half * 4, ids.begin() + half * 4 + 4);
    w.set_states(some, state::DownloadFileState::done, [&, half] {
      ++runs;
      for (int i = half * 4; i < half * 4 + 4; ++i)
        if (store_->select_download_file("job-1", "k" + std::to_string(i))->state == state::DownloadFileState::done)
          ++seen_done;
    });
  }
  w.set_states({}, state::DownloadFileState::done, [&] { ++runs; });
  w.flush();
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(seen_done.load(), 8);
}

}  // namespace
}  // namespace pmf::transport::download
