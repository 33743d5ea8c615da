// Downloads killed with SIGKILL in a real child process and resumed in a
// new one: no row says done of a file or chunk whose bytes are not whole
// on disk (and written back, where the kernel tells), done chunks are
// neither fetched nor read back again, and every file ends byte-equal.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <sstream>

#include "download_fixture.hpp"
#include "transport/download/checksums.hpp"
#include "transport/download/finisher.hpp"
#include "transport/download/safe_path.hpp"

namespace pmf::transport::download::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kBigSize = 24 * 1024 * 1024;
constexpr std::uint64_t kChunk = 1024 * 1024;
const char* const kBigKey = "u1001/crash/big.bin";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

DownloadTuning crash_tuning(std::uint64_t parallel) {
  DownloadTuning t;
  t.parallel = parallel;
  t.range_chunk = kChunk;
  t.retry.jitter = [] { return std::uint64_t{0}; };
  return t;
}

// Pages of [offset, offset + len) of a file that are not written back yet;
// none when the kernel cannot tell (cachestat came with Linux 6.5).
std::optional<std::uint64_t> unwritten_pages(const fs::path& p, std::uint64_t offset, std::uint64_t len) {
  struct Range {
    std::uint64_t off, len;
  } range{offset, len};
  struct Stat {
    std::uint64_t cache, dirty, writeback, evicted, recently_evicted;
  } st{};
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  long r = ::syscall(451 /* cachestat */, fd, &range, &st, 0);
  ::close(fd);
  if (r != 0) return std::nullopt;
  return st.dirty + st.writeback;
}

// The child side: runs only when the parent starts this binary for it, and
// downloads the manifest file's entries (key, etag, size, ranged) until it
// is killed.
TEST(DownloadCrashChild, DownloadsUntilKilled) {
  if (env("PMF_DL_CRASH_DB").empty()) GTEST_SKIP() << "started by the crash tests only";
  std::vector<DownloadEntry> manifest;
  std::ifstream in(env("PMF_DL_CRASH_MANIFEST"));
  DownloadEntry e;
  while (in >> e.key >> e.etag >> e.size >> e.is_ranged) manifest.push_back(e);
  // Every folder sync held still, as a kill between a batch's renames and
  // its folder sync finds them.
  if (!env("PMF_DL_CRASH_HOLD_FOLDERS").empty())
    watch_syncs_for_tests([](const SyncStep& s) {
      while (s.folder && !s.returned) std::this_thread::sleep_for(std::chrono::hours(1));
    });
  auto store = state::DownloadStore::open(env("PMF_DL_CRASH_DB"));
  auto http = util::http::build_shared_http_client();
  auto api = pmf::test::sign_api_with_token(env("PMF_DL_CRASH_API"), http, env("PMF_DL_CRASH_TOKEN"));
  util::sync::Semaphore budget(2048);
  auto progress = std::make_shared<ProgressEmitter>(ProgressSink{}, 0, 0);
  auto run = build_run_context(new_download_signer(api, http, pmf::platform::system_clock()), budget, store, progress,
                               env("PMF_DL_CRASH_JOB"), "u1001/", env("PMF_DL_CRASH_DEST"),
                               crash_tuning(std::stoull(env("PMF_DL_CRASH_PARALLEL"))));
  run_download(manifest, *run);
}

class CrashFixture : public DownloadFixture {
 protected:
  // The storage answers the next `answered` GETs under `prefix`, each after
  // `delay_ms`, and never the ones after: a child cannot finish before the
  // test kills it, however late the test looks.
  void storage_stops_after(const std::string& prefix, std::size_t answered, int delay_ms) {
    farm_->control_ok("DELETE", "/faults");
    farm_->add_fault(
        {{"server", "s3"}, {"method", "GET"}, {"path_prefix", prefix}, {"delay_ms", delay_ms}, {"count", answered}});
    farm_->add_fault({{"server", "s3"}, {"method", "GET"}, {"path_prefix", prefix}, {"hang", true}});
  }

  // Starts a child on the manifest and SIGKILLs it once `ready` holds.
  void kill_child_when(const std::string& job, const std::vector<DownloadEntry>& manifest, std::uint64_t parallel,
                       const std::function<bool()>& ready) {
    store_->upsert_download_job(job, "u1001/", dest().string());
    const fs::path list = dir_ / "manifest.txt";
    {
      std::ofstream out(list);
      for (const auto& e : manifest) out << e.key << ' ' << e.etag << ' ' << e.size << ' ' << e.is_ranged << '\n';
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("PMF_DL_CRASH_DB", (dir_ / "ledger.db").c_str(), 1);
      ::setenv("PMF_DL_CRASH_MANIFEST", list.c_str(), 1);
      ::setenv("PMF_DL_CRASH_JOB", job.c_str(), 1);
      ::setenv("PMF_DL_CRASH_PARALLEL", std::to_string(parallel).c_str(), 1);
      ::setenv("PMF_DL_CRASH_TOKEN", token_.c_str(), 1);
      ::setenv("PMF_DL_CRASH_API", farm_->api_base().c_str(), 1);
      ::setenv("PMF_DL_CRASH_DEST", dest().c_str(), 1);
      ::execl("/proc/self/exe", "test_download", "--gtest_filter=DownloadCrashChild.*", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool made_it = false;
    while (std::chrono::steady_clock::now() < deadline && !(made_it = ready()))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(made_it) << "child made no progress";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before the kill";
  }
};

TEST_F(CrashFixture, KilledRangedDownloadResumesWithoutFetchingOrReadingDoneChunks) {
  const std::string body = random_bytes(kBigSize, 77);
  auto s = seed(kBigKey, body);
  DownloadEntry big{kBigKey, s["etag"].get<std::string>(), kBigSize, true};
  // Slow chunks, so that the kill lands in the middle of the file, and the
  // last ones never come.
  storage_stops_after(std::string("/pmf-emu-bucket/") + kBigKey, kBigSize / kChunk - 4, 150);
  auto done_chunks = [&] {
    std::vector<state::DownloadChunkRow> done;
    if (auto row = store_->select_download_file("job-crash", kBigKey))
      for (const auto& c : store_->select_download_chunks(*row->id))
        if (c.state == state::DownloadChunkState::done) done.push_back(c);
    return done;
  };
  ASSERT_NO_FATAL_FAILURE(kill_child_when("job-crash", {big}, 4, [&] { return done_chunks().size() >= 6; }));
  const auto done_at_kill = done_chunks();
  ASSERT_LT(done_at_kill.size(), kBigSize / kChunk) << "the kill came too late";
  EXPECT_FALSE(fs::exists(dest() / "crash/big.bin"));
  // Every chunk the ledger calls done is whole in the .part and was synced
  // before it was recorded: the row vouches for it.
  const fs::path part = part_path_for(dest() / "crash/big.bin");
  const std::string on_disk = read_all(part);
  ASSERT_EQ(on_disk.size(), kBigSize);
  std::int64_t done_bytes = 0;
  for (const auto& c : done_at_kill) {
    const auto at = static_cast<std::size_t>(c.offset), len = static_cast<std::size_t>(c.length);
    EXPECT_EQ(on_disk.compare(at, len, body, at, len), 0) << "done chunk " << c.chunk_index << " is not whole";
    EXPECT_EQ(c.crc32, crc32_update(0, body.data() + at, len)) << c.chunk_index;
    if (auto n = unwritten_pages(part, c.offset, c.length)) {
      EXPECT_EQ(*n, 0u) << "chunk " << c.chunk_index;
    }
    done_bytes += c.length;
  }
  EXPECT_EQ(store_->select_download_file("job-crash", kBigKey)->bytes_done, done_bytes);

  farm_->control_ok("DELETE", "/faults");
  farm_->control_ok("DELETE", "/requests");
  const std::uint64_t read_before = recheck_bytes_read();
  auto ctx = make_run("job-crash", crash_tuning(4));
  ASSERT_TRUE(run_download({big}, *ctx).complete);
  EXPECT_EQ(recheck_bytes_read() - read_before, 0u) << "chunks the ledger vouches for were read back";
  std::set<std::string> ranges;
  for (const auto& r : farm_->requests("", "GET"))
    for (const auto& h : r["headers"])
      if (h[0] == "Range") ranges.insert(h[1].get<std::string>());
  for (const auto& c : done_at_kill) {
    std::string range = "bytes=" + std::to_string(c.offset) + "-" + std::to_string(c.offset + c.length - 1);
    EXPECT_FALSE(ranges.count(range)) << "done chunk fetched again: " << range;
  }
  EXPECT_EQ(ranges.size() + done_at_kill.size(), kBigSize / kChunk);
  EXPECT_TRUE(read_all(dest() / "crash/big.bin") == body);
}

// A ledger whose done chunks were recorded before their bytes were synced,
// as an older build left it, vouches for nothing: each done chunk is read
// back once, and one that does not match is fetched again.
TEST_F(CrashFixture, DoneChunksTheLedgerCannotVouchForAreReadBack) {
  constexpr std::uint64_t kSmallChunk = 256 * 1024, kChunks = 8;
  const std::string body = random_bytes(kSmallChunk * kChunks, 78);
  const std::string key = "u1001/crash/old.bin";
  auto s = seed(key, body);
  DownloadEntry e{key, s["etag"].get<std::string>(), body.size(), true};
  auto ctx = make_run("job-old");
  const fs::path final_path = dest() / "crash/old.bin";
  fs::create_directories(final_path.parent_path());
  std::string part_bytes = body;
  part_bytes[2 * kSmallChunk + 5] ^= 1;  // chunk 2 was lost after it was recorded
  std::ofstream(part_path_for(final_path), std::ios::binary) << part_bytes;
  state::DownloadFileRow row = new_file_row(*ctx, e);
  auto id = store_->insert_download_file(row);
  store_->update_download_file_state(id, state::DownloadFileState::in_progress);
  for (std::uint32_t i = 0; i < kChunks; ++i)
    store_->seed_download_chunk(
        id, {i, static_cast<std::int64_t>(i * kSmallChunk), static_cast<std::int64_t>(kSmallChunk), std::nullopt,
             state::DownloadChunkState::pending});
  for (std::uint32_t i : {0u, 1u, 2u})
    store_->record_chunk_done(id, i, crc32_update(0, body.data() + i * kSmallChunk, kSmallChunk));
  store_->record_chunk_done(id, 3, std::nullopt);

  const std::uint64_t read_before = recheck_bytes_read();
  ASSERT_TRUE(run_download({e}, *ctx).complete);
  EXPECT_EQ(recheck_bytes_read() - read_before, 4 * kSmallChunk);
  std::set<std::string> ranges;
  for (const auto& r : farm_->requests("", "GET"))
    for (const auto& h : r["headers"])
      if (h[0] == "Range") ranges.insert(h[1].get<std::string>());
  std::set<std::string> expected;
  for (std::uint64_t i = 2; i < kChunks; ++i)
    expected.insert("bytes=" + std::to_string(i * kSmallChunk) + "-" + std::to_string((i + 1) * kSmallChunk - 1));
  EXPECT_EQ(ranges, expected);
  EXPECT_TRUE(read_all(final_path) == body);
}

// A run of many small files killed twice at different moments: every row
// that says done names a whole file under its final name whose bytes were
// written back; the last resume fetches none of them again and every file
// ends byte-equal.
TEST_F(CrashFixture, KilledRunsOfSmallFilesMarkDoneOnlyWholeSyncedFiles) {
  constexpr std::size_t kFiles = 300;
  std::map<std::string, std::string> bodies;
  std::vector<DownloadEntry> manifest;
  for (std::size_t i = 0; i < kFiles; ++i) {
    std::string key = "u1001/many/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin";
    bodies[key] = random_bytes(16'000 + (i * 977) % 24'000, static_cast<unsigned>(100 + i));
    manifest.push_back(entry_of(key, seed(key, bodies[key])));
  }
  auto done_keys = [&] {
    std::set<std::string> done;
    for (const auto& f : store_->select_download_files("job-many"))
      if (f.state == state::DownloadFileState::done) done.insert(f.key);
    return done;
  };
  // Not done, yet whole in their ".part": a resume finishes them without a GET.
  auto whole_parts = [&](const std::set<std::string>& done) {
    std::size_t n = 0;
    for (const auto& [key, body] : bodies) {
      const fs::path part = part_path_for(dest() / relative_key(key, "u1001/"));
      std::error_code ec;
      if (!done.count(key) && fs::file_size(part, ec) == body.size() && !ec) ++n;
    }
    return n;
  };
  std::set<std::string> done_at_kill;
  for (std::size_t kill_at : {30u, 150u}) {
    // The last twenty files of each run never come, however late the kill.
    const auto done = done_keys();
    storage_stops_after("/pmf-emu-bucket/u1001/many/", kFiles - done.size() - whole_parts(done) - 20, 50);
    ASSERT_NO_FATAL_FAILURE(kill_child_when("job-many", manifest, 16, [&] { return done_keys().size() >= kill_at; }));
    done_at_kill = done_keys();
    ASSERT_LT(done_at_kill.size(), kFiles) << "the kill came too late";
    for (const auto& key : done_at_kill) {
      const fs::path p = dest() / relative_key(key, "u1001/");
      EXPECT_TRUE(read_all(p) == bodies[key]) << key << " is marked done but not whole";
      EXPECT_FALSE(fs::exists(part_path_for(p))) << key;
      if (auto n = unwritten_pages(p, 0, 0)) {
        EXPECT_EQ(*n, 0u) << key << " is marked done before it was synced";
      }
    }
  }
  farm_->control_ok("DELETE", "/faults");
  farm_->control_ok("DELETE", "/requests");
  ASSERT_TRUE(run(manifest, "job-many").complete);
  for (const auto& [key, body] : bodies) EXPECT_TRUE(read_all(dest() / relative_key(key, "u1001/")) == body) << key;
  for (const auto& key : done_at_kill) EXPECT_EQ(s3_gets("/" + fs::path(key).filename().string()), 0u) << key;
}

// Killed while every folder sync of the run is held: the files go on being
// renamed all the same (the folder sync is no stage the renames wait for),
// yet no row says done of a name not synced. The next start syncs the folder
// before it counts the renamed files done, and the resume fetches none of
// them again.
TEST_F(CrashFixture, KilledBeforeTheFolderSyncOfRenamedFilesCountsThemOnlyOnceSynced) {
  constexpr std::size_t kFiles = 120, kRenamed = 60;
  std::map<std::string, std::string> bodies;
  std::vector<DownloadEntry> manifest;
  for (std::size_t i = 0; i < kFiles; ++i) {
    std::string key = "u1001/held/f" + std::to_string(i) + ".bin";
    bodies[key] = random_bytes(6'000 + (i * 613) % 11'000, static_cast<unsigned>(900 + i));
    manifest.push_back(entry_of(key, seed(key, bodies[key])));
  }
  auto path_of = [&](const std::string& key) { return dest() / relative_key(key, "u1001/"); };
  auto renamed = [&] {
    std::set<std::string> out;
    for (const auto& [key, body] : bodies) {
      std::error_code ec;
      if (fs::file_size(path_of(key), ec) == body.size() && !ec) out.insert(key);
    }
    return out;
  };
  storage_stops_after("/pmf-emu-bucket/u1001/held/", kFiles - 10, 20);
  ::setenv("PMF_DL_CRASH_HOLD_FOLDERS", "1", 1);
  kill_child_when("job-held", manifest, 16, [&] { return renamed().size() >= kRenamed; });
  ::unsetenv("PMF_DL_CRASH_HOLD_FOLDERS");
  if (HasFatalFailure()) return;
  const auto renamed_at_kill = renamed();
  for (const auto& f : store_->select_download_files("job-held")) {
    EXPECT_NE(f.state, state::DownloadFileState::done) << f.key << " is done before its folder was synced";
    if (renamed_at_kill.count(f.key)) {
      EXPECT_TRUE(read_all(path_of(f.key)) == bodies[f.key]) << f.key;
    }
  }

  std::mutex mu;
  std::size_t done_at_folder_sync = 0;
  bool folder_synced = false;
  watch_syncs_for_tests([&](const SyncStep& s) {
    std::lock_guard lk(mu);
    if (!s.folder || s.returned || folder_synced) return;
    folder_synced = true;
    for (const auto& f : store_->select_download_files("job-held"))
      done_at_folder_sync += f.state == state::DownloadFileState::done;
  });
  settle_placed_files(*store_);
  watch_syncs_for_tests({});
  EXPECT_TRUE(folder_synced);
  EXPECT_EQ(done_at_folder_sync, 0u);
  for (const auto& f : store_->select_download_files("job-held"))
    EXPECT_EQ(f.state == state::DownloadFileState::done, renamed_at_kill.count(f.key) == 1) << f.key;

  farm_->control_ok("DELETE", "/faults");
  farm_->control_ok("DELETE", "/requests");
  ASSERT_TRUE(run(manifest, "job-held").complete);
  for (const auto& [key, body] : bodies) EXPECT_TRUE(read_all(path_of(key)) == body) << key;
  for (const auto& key : renamed_at_kill) EXPECT_EQ(s3_gets("/" + fs::path(key).filename().string()), 0u) << key;
}

// A disk that refuses to sync: no file and no chunk is marked done, no
// final name appears, and the run reports the files unfinished; once the
// disk syncs again the next run finishes them byte-equal.
TEST_F(CrashFixture, NothingIsMarkedDoneWhileSyncsFail) {
  std::map<std::string, std::string> bodies;
  std::vector<DownloadEntry> manifest;
  for (int i = 0; i < 20; ++i) {
    std::string key = "u1001/nosync/f" + std::to_string(i) + ".bin";
    bodies[key] = random_bytes(30'000 + i, static_cast<unsigned>(400 + i));
    manifest.push_back(entry_of(key, seed(key, bodies[key])));
  }
  const std::string big = "u1001/nosync/big.bin";
  bodies[big] = random_bytes(1'000'000, 499);
  manifest.push_back(entry_of(big, seed(big, bodies[big]), true));
  fail_syncs_for_tests(EIO);
  auto refused = run(manifest, "job-nosync");
  fail_syncs_for_tests(0);
  EXPECT_FALSE(refused.complete);
  for (const auto& [key, o] : refused.results) EXPECT_NE(o, FileOutcome::done) << key;
  for (const auto& f : store_->select_download_files("job-nosync")) {
    EXPECT_NE(state::download_file_state_text(f.state), "done") << f.key;
    EXPECT_FALSE(fs::exists(dest() / relative_key(f.key, "u1001/"))) << f.key;
    for (const auto& c : store_->select_download_chunks(*f.id))
      EXPECT_NE(state::download_chunk_state_text(c.state), "done") << f.key;
  }
  ASSERT_TRUE(run(manifest, "job-nosync").complete);
  for (const auto& [key, body] : bodies) EXPECT_TRUE(read_all(dest() / relative_key(key, "u1001/")) == body) << key;
}

// The order on the disk, watched at the start and the end of every sync
// against the rows stored then: a row says done only once its file's bytes
// were synced and, after its rename, its folder.
TEST_F(CrashFixture, NoRowSaysDoneBeforeItsBytesAndItsFolderAreSynced) {
  std::map<std::string, std::string> bodies;
  std::vector<DownloadEntry> manifest;
  for (int i = 0; i < 90; ++i) {
    std::string key = "u1001/order/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin";
    bodies[key] = random_bytes(8'000 + (i * 131) % 9'000, static_cast<unsigned>(700 + i));
    manifest.push_back(entry_of(key, seed(key, bodies[key])));
  }
  auto path_of = [&](const std::string& key) { return dest() / relative_key(key, "u1001/"); };
  std::mutex mu;
  std::set<std::string> bytes_synced, durable, early;
  std::map<std::string, std::set<std::string>> folder_covers;  // keys each running folder sync covers
  auto check = [&] {
    for (const auto& f : store_->select_download_files("job-order"))
      if (f.state == state::DownloadFileState::done && !durable.count(f.key)) early.insert(f.key);
  };
  watch_syncs_for_tests([&](const SyncStep& step) {
    std::lock_guard lk(mu);
    check();
    for (const auto& [key, body] : bodies) {
      const fs::path p = path_of(key);
      if (!step.folder && step.returned && step.name == part_path_for(p).filename().string()) bytes_synced.insert(key);
      if (step.folder && p.parent_path() == fs::path(step.name) && bytes_synced.count(key)) {
        if (!step.returned) folder_covers[step.name].insert(key);
        if (step.returned && folder_covers[step.name].count(key)) durable.insert(key);
      }
    }
  });
  auto summary = run(manifest, "job-order");
  watch_syncs_for_tests({});
  ASSERT_TRUE(summary.complete);
  check();
  EXPECT_EQ(durable.size(), bodies.size());
  EXPECT_TRUE(early.empty()) << early.size() << " rows said done before their file was durable, e.g. "
                             << (early.empty() ? "" : *early.begin());
  for (const auto& [key, body] : bodies) EXPECT_TRUE(read_all(path_of(key)) == body) << key;
}

// A folder sync held still: the files handed over meanwhile are synced
// all the same, so the syncs of a run never wait for a batch's renames and
// folder syncs (nor those for them).
TEST_F(CrashFixture, FilesAreSyncedWhileABatchsFolderSyncRuns) {
  std::vector<DownloadEntry> manifest;
  std::set<std::string> names;
  for (int i = 0; i < 40; ++i) {
    std::string key = "u1001/overlap/f" + std::to_string(i) + ".bin";
    manifest.push_back(entry_of(key, seed(key, random_bytes(4'000 + i, static_cast<unsigned>(800 + i)))));
    names.insert("f" + std::to_string(i) + ".bin.part");
  }
  // Files keep coming after the first batch is formed.
  farm_->add_fault({{"server", "s3"},
                    {"method", "GET"},
                    {"path_prefix", "/pmf-emu-bucket/u1001/overlap/"},
                    {"delay_ms", 30},
                    {"count", 1000}});
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false, synced_while_held = false;
  watch_syncs_for_tests([&](const SyncStep& step) {
    std::unique_lock lk(mu);
    if (step.folder && !step.returned && !held) {
      held = true;
      // The first folder sync waits for a file sync that begins after it did.
      synced_while_held = cv.wait_for(lk, std::chrono::seconds(20), [&] { return synced_while_held; });
      released = true;
    } else if (!step.folder && !step.returned && held && !released && names.count(step.name)) {
      synced_while_held = true;
      cv.notify_all();
    }
  });
  auto summary = run(manifest, "job-overlap");
  watch_syncs_for_tests({});
  farm_->control_ok("DELETE", "/faults");
  ASSERT_TRUE(summary.complete);
  EXPECT_TRUE(held);
  EXPECT_TRUE(synced_while_held) << "no file was synced while a folder sync ran";
}

// One file's sync refused, or one folder's: the files it touches are not
// marked done nor counted, a refused file's bytes are not kept for a resume,
// and the rest of the run is done; the next run fetches only those again.
TEST_F(CrashFixture, AFileWhoseSyncFailedIsNotMarkedDone) {
  struct Case {
    const char* name;
    const char* refused;             // the file or folder whose sync fails
    std::set<std::string> not_done;  // keys of the files it touches
  };
  const std::vector<Case> cases = {
      {"file", "f3.bin.part", {"u1001/onesync/a/f3.bin"}},
      {"folder", "b", {"u1001/onesync/b/f1.bin", "u1001/onesync/b/f4.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    farm_->control_ok("DELETE", "/requests");
    std::map<std::string, std::string> bodies;
    std::vector<DownloadEntry> manifest;
    for (int i = 0; i < 6; ++i) {
      std::string key =
          std::string("u1001/onesync/") + (i == 1 || i == 4 ? "b" : "a") + "/f" + std::to_string(i) + ".bin";
      bodies[key] = random_bytes(20'000 + i, static_cast<unsigned>(600 + i));
      manifest.push_back(entry_of(key, seed(key, bodies[key])));
    }
    const std::string job = std::string("job-onesync-") + c.name;
    auto ctx = make_run(job);
    fail_syncs_for_tests(EIO, c.refused);
    auto first = run_download(manifest, *ctx);
    fail_syncs_for_tests(0);
    EXPECT_FALSE(first.complete);
    for (const auto& [key, o] : first.results) EXPECT_EQ(o == FileOutcome::done, !c.not_done.count(key)) << key;
    for (const auto& f : store_->select_download_files(job)) {
      const fs::path p = dest() / relative_key(f.key, "u1001/");
      if (!c.not_done.count(f.key)) {
        EXPECT_EQ(state::download_file_state_text(f.state), "done") << f.key;
        continue;
      }
      EXPECT_NE(state::download_file_state_text(f.state), "done") << f.key;
      EXPECT_TRUE(f.last_error && f.last_error->find("sync") != std::string::npos) << f.key;
      if (std::string(c.name) == "file") {
        EXPECT_FALSE(fs::exists(p)) << f.key;
        EXPECT_FALSE(fs::exists(part_path_for(p))) << f.key;
        EXPECT_EQ(f.bytes_done, 0) << f.key;
      }
    }
    std::lock_guard lk(events_mu_);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back().files_completed, manifest.size() - c.not_done.size());
    events_.clear();
  }
  for (const auto& c : cases) {
    farm_->control_ok("DELETE", "/requests");
    const std::string job = std::string("job-onesync-") + c.name;
    std::vector<DownloadEntry> manifest;
    for (const auto& f : store_->select_download_files(job))
      manifest.push_back(make_entry(f.key, f.expected_etag, f.expected_size));
    ASSERT_TRUE(run(manifest, job).complete) << c.name;
    for (const auto& e : manifest) {
      EXPECT_EQ(s3_gets("/" + relative_key(e.key, "u1001/")), c.not_done.count(e.key)) << c.name << " " << e.key;
    }
  }
}

}  // namespace
}  // namespace pmf::transport::download::test
