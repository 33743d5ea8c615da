/*
 * Builds SQLite files by hand, starts the application context on them, and checks the resulting
 * schema, rows and errors, mostly through a separate raw connection. The files have the oldest
 * table shape, hold a view where a table belongs, or come from a first start and are then edited
 * with SQL. The step under test is context::init_app_context: it opens the stores, which add
 * columns and repair rows, so whatever shapes the file has to be written before that call. Where a
 * test starts twice, the first context goes out of scope before the second start.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "context/app_context.hpp"
#include "db_test_util.hpp"
#include "render/driver.hpp"
#include "state/resume_store.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::state;
using pmf::testing::columns;
using pmf::testing::scalar;
using pmf::testing::TempDir;

namespace {

// The oldest shape: every table before any column was added by a migration.
constexpr const char* kOldShape = R"SQL(
CREATE TABLE upload_jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT, project_prefix TEXT NOT NULL, key TEXT NOT NULL UNIQUE,
  upload_id TEXT NOT NULL, part_size INTEGER NOT NULL, total_size INTEGER NOT NULL, full_object_crc INTEGER,
  source_path TEXT NOT NULL, source_size INTEGER NOT NULL, source_mtime INTEGER NOT NULL, sts_expiry INTEGER,
  state TEXT NOT NULL DEFAULT 'uploading');
CREATE TABLE render_submission_jobs (
  job_id TEXT PRIMARY KEY, idempotency_key TEXT NOT NULL UNIQUE, dcc TEXT NOT NULL, space_prefix TEXT NOT NULL,
  payload_json TEXT NOT NULL, package_job_id TEXT, state TEXT NOT NULL DEFAULT 'pending', backend_job_id INTEGER,
  attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT, created_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0);
CREATE TABLE plugin_submit_inflight (
  sid TEXT PRIMARY KEY, scene_name TEXT NOT NULL, client_id TEXT, sid_derived INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 1, last_error TEXT, created_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0);
CREATE TABLE dcc_installations (
  id INTEGER PRIMARY KEY AUTOINCREMENT, dcc TEXT NOT NULL, version TEXT NOT NULL, install_path TEXT NOT NULL,
  executable TEXT, os TEXT NOT NULL, source_tier TEXT NOT NULL, renderers_json TEXT NOT NULL DEFAULT '[]',
  active_renderer TEXT, is_supported INTEGER NOT NULL DEFAULT 0, detected_at INTEGER NOT NULL DEFAULT 0,
  UNIQUE (dcc, version, install_path));
CREATE TABLE auto_download_config (
  id INTEGER PRIMARY KEY CHECK (id = 1), enabled INTEGER NOT NULL DEFAULT 0, dest_folder TEXT);
CREATE TABLE auto_download_jobs (
  backend_job_id INTEGER PRIMARY KEY, opted_in INTEGER NOT NULL DEFAULT 0, last_listed_at INTEGER NOT NULL DEFAULT 0);
CREATE TABLE transfers (
  id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, label TEXT, job_id INTEGER, prefix TEXT, dest TEXT,
  bytes_total INTEGER NOT NULL DEFAULT 0, bytes_done INTEGER NOT NULL DEFAULT 0,
  files_total INTEGER NOT NULL DEFAULT 0, files_done INTEGER NOT NULL DEFAULT 0,
  files_failed INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL, paused INTEGER NOT NULL DEFAULT 0,
  started_at INTEGER NOT NULL, finished_at INTEGER, last_error TEXT, target TEXT,
  guide_seen INTEGER NOT NULL DEFAULT 0, entries_json TEXT);
CREATE TABLE bell_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, job_id INTEGER, scene TEXT, text_key TEXT NOT NULL,
  params_json TEXT, at INTEGER NOT NULL, read INTEGER NOT NULL DEFAULT 0, dedup_key TEXT UNIQUE);

INSERT INTO upload_jobs (project_prefix,key,upload_id,part_size,total_size,source_path,source_size,source_mtime)
  VALUES ('p','k1','u1',8,16,'/s',16,100);
INSERT INTO render_submission_jobs (job_id,idempotency_key,dcc,space_prefix,payload_json,state,backend_job_id)
  VALUES ('r1','r1','maya','sp','{}','failed_permanent',812),
         ('r2','r2','maya','sp','{}','failed_permanent',NULL),
         ('r3','r3','maya','sp','{}','pending',NULL);
INSERT INTO render_submission_jobs (job_id,idempotency_key,dcc,space_prefix,payload_json,last_error)
  VALUES ('r4','r4','maya','sp','{}','HTTP 503: maintenance');
INSERT INTO plugin_submit_inflight (sid, scene_name) VALUES ('s1', '/scene.mb');
INSERT INTO dcc_installations (dcc,version,install_path,os,source_tier) VALUES
  ('blender','4.1.1','/b411','windows','registry'),
  ('blender','4.1','/b41','windows','registry'),
  ('maya','2024','/m2024','windows','registry'),
  ('maya','2024.2','/m20242','windows','registry'),
  ('houdini','20.0.547','/h20','windows','registry');
INSERT INTO auto_download_config (id, enabled, dest_folder) VALUES (1, 1, '/dl');
INSERT INTO auto_download_jobs (backend_job_id, opted_in) VALUES (5, 1);
INSERT INTO transfers (kind, state, started_at) VALUES ('upload', 'running', 10);
INSERT INTO bell_items (kind, text_key, at) VALUES ('app', 't', 1);
)SQL";

}  // namespace

// Takes the column lists of the old shape, starts once, and expects each list back with the added
// names appended in a fixed order. The rows inserted by kOldShape then show which values survive,
// which defaults they take and which rows the repairs rewrite.
TEST(Migrations, OldestFileGainsEveryColumnLastAndItsRepairs) {
  TempDir dir;
  auto db = dir.file("resume.sqlite3");
  // Table name with its columns in schema order, read before anything is altered.
  std::vector<std::pair<std::string, std::vector<std::string>>> before;
  {
    auto c = pmf::testing::raw(db);
    c->exec_batch(kOldShape);
    for (auto t : {"upload_jobs", "render_submission_jobs", "plugin_submit_inflight", "dcc_installations",
                   "auto_download_config", "auto_download_jobs", "transfers", "bell_items"}) {
      before.emplace_back(t, columns(*c, t));
    }
  }
  {
    // A pinned raw-keyed row: pinning protects it from the repair.
    auto c = pmf::testing::raw(db);
    // Adding this column by hand also means the start meets a column that already exists and has
    // to carry on. The column check below still holds, because the lists in before were taken
    // earlier and pinned is the first name expected after them.
    c->exec_batch("ALTER TABLE dcc_installations ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0");
    c->execute("UPDATE dcc_installations SET pinned = 1 WHERE install_path = '/m20242'");
  }

  // The context stays alive to the end of the test, since the render rows are read through its
  // store while plain values are read through the raw connection.
  auto ctx = context::init_app_context("https://api.example/api/v2", db, nullptr, pmf::platform::system_clock());
  auto c = pmf::testing::raw(db);

  // The order inside each list matters. SQLite's ADD COLUMN puts a new column last, so the names
  // stand in the order in which the columns must have been added.
  const std::map<std::string, std::vector<const char*>> added = {
      {"upload_jobs", {"attempts", "last_error"}},
      {"render_submission_jobs", {"owner_user_id", "last_error_code"}},
      {"plugin_submit_inflight", {"owner_user_id", "owner_space_prefix", "queue_mark", "last_error_code"}},
      {"dcc_installations", {"pinned", "raw_version", "last_seen_at", "miss_count", "hidden", "managed"}},
      {"auto_download_config", {"mode"}},
      {"auto_download_jobs", {"folder_name", "opted_out"}},
      {"transfers", {"engine_id", "backend_job_id", "reason_code", "updated_at", "owner_id", "reason_params"}},
      {"bell_items", {"owner"}},
  };
  for (auto& [table, cols] : before) {
    std::vector<std::string> want = cols;
    // For upload_jobs this gives the twelve old columns followed by attempts and last_error. A
    // table missing from added would make at() throw instead of passing unchecked.
    for (auto* a : added.at(table)) want.emplace_back(a);
    EXPECT_EQ(columns(*c, table), want) << table;
  }

  // Old rows keep their values and take the defaults.
  EXPECT_EQ(scalar(*c, "SELECT attempts FROM upload_jobs WHERE key = 'k1'"), 0);
  // SQLite yields 1 or 0 for a condition, so a NULL test or a text comparison can be read as an
  // integer.
  EXPECT_EQ(scalar(*c, "SELECT last_error IS NULL FROM upload_jobs WHERE key = 'k1'"), 1);
  EXPECT_EQ(scalar(*c, "SELECT total_size FROM upload_jobs WHERE key = 'k1'"), 16);
  EXPECT_EQ(scalar(*c, "SELECT mode = 'ticked' FROM auto_download_config"), 1);
  EXPECT_EQ(scalar(*c, "SELECT opted_out FROM auto_download_jobs WHERE backend_job_id = 5"), 0);
  EXPECT_EQ(scalar(*c, "SELECT managed FROM dcc_installations WHERE install_path = '/b41'"), 1);
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM bell_items WHERE owner IS NULL"), 1);

  // Repairs: a refused row with a job id reads as submitted.
  auto r1 = ctx->render_store.select_render_job("r1");
  auto r2 = ctx->render_store.select_render_job("r2");
  ASSERT_TRUE(r1 && r2);
  // Both rows were stored as failed_permanent. r1 carries backend job 812 and becomes submitted,
  // while r2 has no backend job and keeps its refusal.
  EXPECT_EQ(r1->state, state::RenderJobState::submitted);
  EXPECT_EQ(r2->state, state::RenderJobState::failed_permanent);
  EXPECT_EQ(r1->owner_user_id, std::nullopt);  // NULL on a row from before the column
  // A failure kept as text alone reads as a failure to send, never as that text.
  auto r4 = ctx->render_store.select_render_job("r4");
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->last_error, "HTTP 503: maintenance");
  EXPECT_EQ(r4->last_error_code, std::nullopt);
  // The code comes from a NULL last_error_code, so the 503 in the stored text has no influence on
  // what is shown.
  EXPECT_EQ(render::shown_error_code(*r4), pmf::command::Code::render_submit_failed);

  // Raw-keyed legacy rows are hidden with two misses; pinned and managed keys stay.
  struct Want {
    const char* path;
    int hidden;
    int miss;
  };
  // Rows are told apart by install path. Versions 4.1.1 and 20.0.547 are hidden with two misses,
  // 4.1 and 2024 are left alone, and 2024.2 escapes only because it was pinned above.
  for (auto w :
       {Want{"/b411", 1, 2}, Want{"/b41", 0, 0}, Want{"/m2024", 0, 0}, Want{"/m20242", 0, 0}, Want{"/h20", 1, 2}}) {
    auto q = c->query("SELECT hidden, miss_count FROM dcc_installations WHERE install_path = ?", w.path);
    auto r = q.next();
    // The query has to yield a row before its columns are read; ASSERT leaves the test here rather
    // than dereferencing an empty result.
    ASSERT_TRUE(r) << w.path;
    EXPECT_EQ(r->i64_at(0), w.hidden) << w.path;
    EXPECT_EQ(r->i64_at(1), w.miss) << w.path;
  }

  // History off on a fresh start: running transfers rows are not closed.
  EXPECT_EQ(scalar(*c, "SELECT finished_at IS NULL FROM transfers"), 1);
}

// The first start brings the old shape up to date, and a snapshot is taken after it. The second
// start must leave both the snapshot and the schema counter as they were, so migrations and
// repairs have to be repeatable.
TEST(Migrations, SecondStartOnACurrentFileChangesNothing) {
  TempDir dir;
  auto db = dir.file("resume.sqlite3");
  {
    auto c = pmf::testing::raw(db);
    c->exec_batch(kOldShape);
  }
  { auto ctx = context::init_app_context("b", db, nullptr, pmf::platform::system_clock()); }
  auto c = pmf::testing::raw(db);
  // Flattens the rows of five tables into one string, so a single comparison covers every column,
  // including the added ones.
  auto dump = [&] {
    std::string out;
    for (auto t : {"upload_jobs", "render_submission_jobs", "dcc_installations", "auto_download_config", "transfers"}) {
      auto q = c->query(std::string("SELECT * FROM ") + t);
      while (auto r = q.next()) {
        // NULL is written as a tilde, which keeps it distinct from empty text; a repair that
        // turned one into the other would show up.
        for (int i = 0; i < r->column_count(); ++i) out += (r->null_at(i) ? "~" : r->text_at(i)) + ",";
        out += "\n";
      }
    }
    return out;
  };
  auto before = dump();
  // SQLite raises this counter whenever the schema changes, so it also covers tables whose rows
  // are not dumped and would reveal a column or index made anew.
  auto version = scalar(*c, "PRAGMA schema_version");
  { auto ctx = context::init_app_context("b", db, nullptr, pmf::platform::system_clock()); }
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(scalar(*c, "PRAGMA schema_version"), version);
}

// Only a column that already exists may be passed over. Any other ALTER failure has to end the
// start, with an error that begins with the failing statement so that it can be found.
TEST(Migrations, NonDuplicateAlterFailuresEndTheOpenWithTheStatement) {
  struct Case {
    const char* name;
    // SQLite's CREATE TABLE IF NOT EXISTS accepts a view of the same name, so the open gets as far
    // as the ALTER. An index on the table would fail earlier, as views cannot be indexed.
    const char* fixture;  // a view where an un-indexed table belongs
    // Runs up to the colon and space in front of SQLite's own message. The render store's text
    // starts directly with the statement, the other two with a phrase of their own.
    const char* want_prefix;
  };
  const Case cases[] = {
      {"upload store", "CREATE VIEW upload_jobs AS SELECT 1 AS id",
       "upload_jobs migration failed: ALTER TABLE upload_jobs ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0: "},
      {"render store", "CREATE VIEW plugin_submit_inflight AS SELECT 1 AS sid",
       "ALTER TABLE plugin_submit_inflight ADD COLUMN owner_user_id INTEGER: "},
      {"realtime store", "CREATE VIEW auto_download_jobs AS SELECT 1 AS backend_job_id",
       "realtime migration failed: ALTER TABLE auto_download_jobs ADD COLUMN folder_name TEXT: "},
  };
  for (const auto& k : cases) {
    // A new directory for each case keeps one case's view from stopping the next.
    TempDir dir;
    auto db = dir.file("resume.sqlite3");
    pmf::testing::raw(db)->exec_batch(k.fixture);
    try {
      context::init_app_context("b", db, nullptr, pmf::platform::system_clock());
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << k.name << ": the start went on";
    } catch (const std::exception& e) {
      auto text = error_chain_text(e);
      // Searching backwards from position 0 can only match at the start, which makes this a prefix
      // test.
      EXPECT_EQ(text.rfind(k.want_prefix, 0), 0u) << k.name << ": " << text;
      EXPECT_NE(text.find("Cannot add a column to a view"), std::string::npos) << text;
    }
  }
}

// The transfers history is optional: when its store fails to open, the start logs the reason,
// disables the recorder and goes on. The failure is forced with a trigger that refuses every
// update of a transfers row.
TEST(Migrations, AFailedTransfersOpenOnlyTurnsTheHistoryOff) {
  TempDir dir;
  auto db = dir.file("resume.sqlite3");
  { auto ctx = context::init_app_context("b", db, nullptr, pmf::platform::system_clock()); }
  {
    auto c = pmf::testing::raw(db);
    c->execute("INSERT INTO app_settings (key, value) VALUES ('ui_v2_last', '1')");  // history on
    // A running row is needed for the trigger to fire, because closing it is an update; with no
    // such row the open would have nothing to refuse.
    c->execute("INSERT INTO transfers (kind, state, started_at) VALUES ('upload', 'running', 10)");
    // Closing interrupted rows fails: the transfers store cannot open.
    c->execute("CREATE TRIGGER no_close BEFORE UPDATE ON transfers BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  // Has to exist before the start, since the events of interest are logged during it.
  pmf::testing::LogCapture logs;
  auto ctx = context::init_app_context("b", db, nullptr, pmf::platform::system_clock());
  EXPECT_EQ(ctx->transfers_recorder.mode(), transfers::RecorderMode::disabled);
  EXPECT_TRUE(logs.has("transfers history unavailable this launch — running without it"));
  bool has_context = false;
  // Looks for an error field that begins with the name of the failed step, so the log tells which
  // part of the open went wrong.
  for (auto& e : logs.events())
    for (auto& [k, v] : e.fields)
      if (k == "error" && v.find("close interrupted transfers") == 0) has_context = true;
  EXPECT_TRUE(has_context);
  // Every other store opened.
  EXPECT_NO_THROW(ctx->settings_store.load_app_settings());
}

TEST(Migrations, HistoryOnClosesInterruptedAndPrunesOldRows) {
  TempDir dir;
  auto db = dir.file("resume.sqlite3");
  { auto ctx = context::init_app_context("b", db, nullptr, pmf::platform::system_clock()); }
  // Taken before the second start, so the time that start writes as finished_at can be equal or
  // later but not earlier.
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  {
    auto c = pmf::testing::raw(db);
    c->execute("INSERT INTO app_settings (key, value) VALUES ('ui_v2_last', '1')");
    c->execute("INSERT INTO transfers (kind, state, started_at) VALUES ('upload', 'running', ?)", now - 5);
    // 604801 seconds is seven days (7 * 86400 = 604800) plus one, and this row is pruned. The next
    // row finished 100 seconds ago and stays. Both have started_at 1, so it is the finish time
    // that decides.
    c->execute("INSERT INTO transfers (kind, state, started_at, finished_at) VALUES ('keys', 'done', 1, ?)",
               now - 604801);
    c->execute("INSERT INTO transfers (kind, state, started_at, finished_at) VALUES ('keys', 'done', 1, ?)", now - 100);
  }
  auto ctx = context::init_app_context("b", db, nullptr, pmf::platform::system_clock());
  EXPECT_EQ(ctx->transfers_recorder.mode(), transfers::RecorderMode::on);
  auto c = pmf::testing::raw(db);
  // Three rows went in and one was pruned, leaving the recent finished row and the one that was
  // running.
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM transfers"), 2);
  // Closing sets state, finished_at and updated_at together, with the same time in both columns.
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM transfers WHERE state = 'interrupted' AND finished_at >= " +
                           std::to_string(now) + " AND updated_at = finished_at AND paused = 0"),
            1);
}
