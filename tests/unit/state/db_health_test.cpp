// The database at start: a damaged file moved aside with what reads whole
// brought back, a file held by another process said within the wait, a full
// data folder said with its figures.
#include "state/db_health.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "db_test_util.hpp"
#include "state/schema.hpp"
#include "support/db_holder.hpp"

PMF_DB_HOLDER_TEST()

namespace pmf::state {
namespace {

namespace fs = std::filesystem;
using pmf::testing::raw;
using pmf::testing::scalar;
using pmf::testing::TempDir;

// A fixed day makes the name of the moved copy predictable: resume.sqlite3.damaged-2026-01-02.
constexpr const char* kToday = "2026-01-02";

// With no free bytes asked for, the room on the test machine plays no part, and 300 ms keeps the
// wait for a held file short.
HealthOptions options() {
  HealthOptions o;
  o.today = kToday;
  o.min_free_bytes = 0;
  o.lock_wait = std::chrono::milliseconds(300);
  return o;
}

// A file with rows in three groups: uploads (enough to span pages),
// history and settings; closed, so every row is in the main file.
void write_rows(const std::string& db, int uploads = 400) {
  auto c = raw(db);
  c->exec_batch(kSchemaScript);
  // One transaction for the whole set spares a commit, and its sync, for each of the 400 rows.
  Transaction tx(*c);
  for (int i = 0; i < uploads; ++i)
    c->execute(
        "INSERT INTO upload_jobs (project_prefix, key, upload_id, part_size, total_size, source_path, source_size, "
        "source_mtime) VALUES ('p/', ?, 'u', 8, 80, ?, 80, 1)",
        "p/shots/frame_" + std::to_string(i) + ".exr", "/home/u/shots/frame_" + std::to_string(i) + ".exr");
  c->execute("INSERT INTO transfers (kind, state, started_at) VALUES ('download', 'complete', 10)");
  c->execute("INSERT INTO app_settings (key, value) VALUES ('ui_locale', 'de-DE')");
  tx.commit();
}

void overwrite(const std::string& file, std::int64_t offset, std::size_t n, char byte) {
  // Opened for reading and writing, the file keeps its length and its other bytes; std::ios::out
  // alone would empty it first.
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset);
  const std::string bytes(n, byte);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Opens and closes its own connection, so nothing here holds the file when the next check runs.
std::int64_t rows(const std::string& db, const std::string& table) {
  auto c = raw(db);
  return scalar(*c, "SELECT count(*) FROM " + table);
}

TEST(DatabaseCheck, EveryTableOfTheSchemaIsInExactlyOneGroup) {
  TempDir dir;
  auto c = raw(dir.file("schema.sqlite3"));
  c->exec_batch(kSchemaScript);
  // Multisets keep duplicates, so a table named in two groups fails the comparison, as does a
  // table of the schema left out of the groups.
  std::multiset<std::string> grouped;
  for (const auto& g : table_groups())
    for (auto t : g.tables) grouped.emplace(t);
  std::multiset<std::string> tables;
  auto q = c->query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  while (auto r = q.next()) tables.insert(r->text_at(0));
  EXPECT_EQ(grouped, tables);
}

TEST(DatabaseCheck, ASoundFileAndAMissingOneAreLeftAlone) {
  TempDir dir;
  const auto db = dir.file("resume.sqlite3");
  EXPECT_FALSE(check_database(db, options()));
  EXPECT_FALSE(fs::exists(db));  // the stores create it
  write_rows(db);
  EXPECT_FALSE(check_database(db, options()));
  EXPECT_EQ(rows(db, "upload_jobs"), 400);
}

// What each damage costs: the file moves aside as found, a fresh one holds
// the groups that read whole.
struct Damage {
  const char* name;
  void (*harm)(const std::string& db);
  // Groups expected in the report, in its order, since the vectors are compared as they stand.
  std::vector<std::string> lost;
  std::int64_t uploads_after;
};

// Lets GoogleTest print the name of a case where it would otherwise dump the bytes of the struct.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

// An SQLite file starts with a 16-byte magic string. Overwriting just that makes the file
// unreadable as a database while the pages with the rows stay whole, so all 400 uploads are
// expected back.
void overwrite_header(const std::string& db) { overwrite(db, 0, 16, 'x'); }
// Hits the root page of upload_jobs, through which its rows are reached. Pages count from 1, so
// with a page size of 4096 a root page of 3 starts at byte 8192. The connection is closed before
// the bytes change.
void overwrite_upload_page(const std::string& db) {
  std::int64_t page = 0, size = 0;
  {
    auto c = raw(db);
    page = scalar(*c, "SELECT rootpage FROM sqlite_master WHERE name = 'upload_jobs'");
    size = scalar(*c, "PRAGMA page_size");
  }
  overwrite(db, (page - 1) * size, static_cast<std::size_t>(size), '\xab');
}
void overwrite_all(const std::string& db) { overwrite(db, 0, static_cast<std::size_t>(fs::file_size(db)), 'z'); }

class DamagedFile : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedFile, MovesAsideAndBringsBackWhatReadsWhole) {
  const Damage& d = GetParam();
  TempDir dir;
  const auto db = dir.file("resume.sqlite3");
  write_rows(db);
  d.harm(db);
  // Taken after the harm and before the check, to compare the moved copy byte for byte.
  const std::string found = slurp(db);
  std::ofstream(db + "-wal") << "";  // a stale log goes with it

  auto damaged = check_database(db, options());
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->copy_path, db + ".damaged-" + kToday);
  EXPECT_EQ(slurp(damaged->copy_path), found) << "the copy is the file as it was found";
  EXPECT_TRUE(fs::exists(damaged->copy_path + "-wal"));
  EXPECT_FALSE(fs::exists(db + ".reading"));
  EXPECT_FALSE(fs::exists(db + ".fresh"));
  EXPECT_EQ(damaged->lost, d.lost);
  EXPECT_FALSE(damaged->reason.empty());
  // The fresh file is sound and holds what came back.
  EXPECT_FALSE(check_database(db, options()));
  EXPECT_EQ(rows(db, "upload_jobs"), d.uploads_after);
  const bool history_kept = std::find(d.lost.begin(), d.lost.end(), "history") == d.lost.end();
  // write_rows adds a single transfer, so 1 means the history group came back and 0 that it was
  // lost.
  EXPECT_EQ(rows(db, "transfers"), history_kept ? 1 : 0);
}

const std::vector<std::string> kAllGroups = {"history",  "uploads", "downloads", "submissions",
                                             "settings", "plugins", "jobs",      "bell"};

INSTANTIATE_TEST_SUITE_P(Damages, DamagedFile,
                         ::testing::Values(Damage{"header", overwrite_header, {}, 400},
                                           Damage{"upload_page", overwrite_upload_page, {"uploads"}, 0},
                                           Damage{"garbage", overwrite_all, kAllGroups, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DatabaseCheck, ASecondDamageOfTheDayKeepsTheFirstCopy) {
  TempDir dir;
  const auto db = dir.file("resume.sqlite3");
  write_rows(db, 3);
  overwrite_header(db);
  auto first = check_database(db, options());
  // Damages the fresh file that the first check put in place. Both checks have the same day, so
  // the plain copy name is taken and the second gets ".2".
  overwrite_header(db);
  auto second = check_database(db, options());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->copy_path, db + ".damaged-" + kToday + ".2");
  EXPECT_TRUE(fs::exists(first->copy_path));
}

class HeldFile : public ::testing::TestWithParam<bool> {};

// Another process keeps BEGIN EXCLUSIVE open: the check says so after its
// wait, naming the holder, in both journal modes.
TEST_P(HeldFile, IsSaidWithItsHolderWithinTheWait) {
  const bool wal = GetParam();
  TempDir dir;
  const auto db = dir.file("resume.sqlite3");
  write_rows(db, 3);
  pmf::test::DbHolder holder("DbHolder.HoldsTheLock", db, wal, dir.file("holder.txt"));
  ASSERT_TRUE(holder.holding());
  const auto started = std::chrono::steady_clock::now();
  try {
    check_database(db, options());
    FAIL() << "the check passed a held file";
  } catch (const DatabaseUnavailable& e) {
    EXPECT_EQ(e.kind, DatabaseUnavailable::Kind::locked);
    EXPECT_EQ(e.holder_pid, holder.pid());
    EXPECT_FALSE(e.holder_name.empty());
  }
  // Five seconds is far above the 300 ms asked for, so a slow machine passes while a wait many
  // times longer fails.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The lock has to be gone before the next check, which then finds a sound file in the old place
  // with its 3 rows.
  holder.release();
  EXPECT_FALSE(check_database(db, options()));
  EXPECT_EQ(rows(db, "upload_jobs"), 3) << "nothing was moved aside";
}

INSTANTIATE_TEST_SUITE_P(JournalModes, HeldFile, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "wal" : "rollback"; });

TEST(DatabaseCheck, AFolderWithoutTheRoomItNeedsIsSaidWithItsFigures) {
  TempDir dir;
  // The test does not make the data folder; the exception must still name it.
  const auto db = dir.file("data/resume.sqlite3");
  auto o = options();
  o.min_free_bytes = UINT64_MAX / 2;
  try {
    check_database(db, o);
    FAIL() << "no disk has that much room";
  } catch (const DatabaseUnavailable& e) {
    EXPECT_EQ(e.kind, DatabaseUnavailable::Kind::disk_full);
    EXPECT_EQ(e.folder, dir.file("data"));
    EXPECT_EQ(e.needed_bytes, UINT64_MAX / 2);
    EXPECT_LT(e.free_bytes, e.needed_bytes);
  }
}

// A failure of a store's open, by its cause.
TEST(DatabaseCheck, TheCausesOfAFailedOpenAreSaidByKind) {
  TempDir dir;
  const auto db = dir.file("resume.sqlite3");
  // Throws the given error, wraps it through rethrow_with_context and hands the outer exception to
  // unavailable_cause, which has to find the cause beneath the added context. An empty result
  // means the error is none of the unavailable kinds.
  auto nested = [&db](auto inner) {
    try {
      try {
        throw inner;
      } catch (...) {
        util::rethrow_with_context("a store's open");
      }
    } catch (const std::exception& e) {
      return unavailable_cause(e, db, options());
    }
    return std::optional<DatabaseUnavailable>();
  };
  EXPECT_EQ(nested(DbError(SQLITE_FULL, "database or disk is full"))->kind, DatabaseUnavailable::Kind::disk_full);
  EXPECT_EQ(nested(DbError(SQLITE_BUSY, "database is locked"))->kind, DatabaseUnavailable::Kind::locked);
  // An extended result code: its low byte is the primary code SQLITE_READONLY, 8, and the whole
  // value is 1032. The kind has to be found for such codes too.
  EXPECT_EQ(nested(DbError(SQLITE_READONLY_DBMOVED, "attempt to write a readonly database"))->kind,
            DatabaseUnavailable::Kind::unwritable);
  EXPECT_EQ(nested(std::system_error(ENOSPC, std::generic_category(), "write"))->kind,
            DatabaseUnavailable::Kind::disk_full);
  // Corruption and a plain error are no matter of a lock, room or write access, so no kind is
  // given.
  EXPECT_FALSE(nested(DbError(SQLITE_CORRUPT, "database disk image is malformed")));
  EXPECT_FALSE(nested(util::Error("no such table: x")));
}

}  // namespace
}  // namespace pmf::state
