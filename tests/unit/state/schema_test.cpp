/*
 * Pins the database file's schema: opening a store on a new path must yield exactly the tables,
 * columns and indexes listed here. Most tests open the file through open_store_pool, which runs
 * the schema script, and several inspect it over a second, raw connection that does not go through
 * the pool. The rest show that running the script again is harmless, that the constraints the
 * stores rely on are enforced, and that a failing script is reported with its context.
 */
#include "state/schema.hpp"

#include <gtest/gtest.h>

#include <map>

#include "db_test_util.hpp"
#include "state/pool.hpp"
#include "state/store_open.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::state;
using pmf::testing::TempDir;

namespace {

// The file format, table by table, columns in file order.
const std::map<std::string, std::vector<std::string>> kTables = {
    {"upload_jobs",
     {"id", "project_prefix", "key", "upload_id", "part_size", "total_size", "full_object_crc", "source_path",
      "source_size", "source_mtime", "sts_expiry", "state", "attempts", "last_error"}},
    {"upload_roots", {"id", "project_prefix", "source_path", "rel", "size", "created_at"}},
    {"upload_parts", {"job_id", "part_number", "etag", "crc32", "size", "state"}},
    {"upload_leases", {"project_prefix", "lease_token"}},
    {"scene_folders", {"owner_user_id", "folder_key"}},
    {"download_jobs", {"job_id", "prefix", "dest_root", "created_at", "run_ended"}},
    {"download_files",
     {"id", "job_id", "prefix", "key", "local_path", "expected_size", "expected_etag", "expected_crc32",
      "checksum_kind", "bytes_done", "state", "is_ranged", "last_error", "updated_at"}},
    {"download_chunks", {"file_id", "chunk_index", "offset", "length", "crc32", "state"}},
    {"render_submission_jobs",
     {"job_id", "idempotency_key", "dcc", "space_prefix", "payload_json", "package_job_id", "state", "backend_job_id",
      "attempts", "last_error", "created_at", "updated_at", "owner_user_id", "last_error_code"}},
    {"plugin_submit_inflight",
     {"sid", "scene_name", "client_id", "sid_derived", "attempts", "last_error", "created_at", "updated_at",
      "owner_user_id", "owner_space_prefix", "queue_mark", "last_error_code"}},
    {"dcc_installations",
     {"id", "dcc", "version", "install_path", "executable", "os", "source_tier", "renderers_json", "active_renderer",
      "is_supported", "detected_at", "raw_version", "last_seen_at", "miss_count", "hidden", "pinned", "managed"}},
    {"plugin_install_ledger",
     {"id", "dcc", "dcc_version", "plugin_version", "target_dir", "staging_path", "backup_path", "state", "marker_json",
      "last_error", "created_at", "updated_at"}},
    {"live_jobs",
     {"backend_job_id", "user_id", "status", "percent", "frame", "total_frames", "message", "last_applied_seq", "ts",
      "updated_at"}},
    {"realtime_cursor", {"id", "since_seq"}},
    {"app_settings", {"key", "value"}},
    {"auto_download_config", {"id", "enabled", "dest_folder", "mode"}},
    {"auto_download_jobs", {"backend_job_id", "opted_in", "last_listed_at", "folder_name", "opted_out"}},
    {"transfers",
     {"id",          "kind",        "label",      "job_id",       "prefix",       "dest",      "bytes_total",
      "bytes_done",  "files_total", "files_done", "files_failed", "state",        "paused",    "started_at",
      "finished_at", "last_error",  "target",     "guide_seen",   "entries_json", "engine_id", "backend_job_id",
      "reason_code", "updated_at",  "owner_id",   "reason_params"}},
    {"bell_items", {"id", "kind", "job_id", "scene", "text_key", "params_json", "at", "read", "dedup_key", "owner"}},
    {"notify_log", {"day", "kind", "count"}},
};

// Maps each named index to its table. Indexes SQLite makes by itself for keys and unique columns
// are not listed, because the query that collects the names skips them.
const std::map<std::string, std::string> kIndexes = {
    {"idx_upload_roots_prefix", "upload_roots"},
    {"idx_download_files_job_state", "download_files"},
    {"idx_render_jobs_state", "render_submission_jobs"},
    {"idx_dcc_installations_dcc", "dcc_installations"},
    {"idx_plugin_install_state", "plugin_install_ledger"},
    {"idx_transfers_started_at", "transfers"},
    {"idx_bell_items_at", "bell_items"},
};

// Gives the whole schema as one string, sorted so that two dumps can be compared directly.
// Automatic indexes have NULL in the sql column, hence the coalesce.
std::string master_dump(Connection& c) {
  std::string out;
  auto q = c.query("SELECT type, name, tbl_name, coalesce(sql,'') FROM sqlite_master ORDER BY type, name");
  while (auto r = q.next()) {
    out += r->text_at(0) + "|" + r->text_at(1) + "|" + r->text_at(2) + "|" + r->text_at(3) + "\n";
  }
  return out;
}

}  // namespace

TEST(Schema, FreshFileHoldsExactlyTheTablesIndexesAndColumns) {
  TempDir dir;
  auto db = dir.file("sub/folder/resume.sqlite3");  // folders are created
  auto pool = open_store_pool(db, Synchronous::normal, 2);
  // A connection of its own, so what it sees is what the file holds and not something set up on a
  // pooled connection.
  auto c = pmf::testing::raw(db);

  std::map<std::string, std::vector<std::string>> tables;
  std::map<std::string, std::string> indexes;
  // The schema has neither, so anything that is not a table or an index is merely counted and must
  // come to 0.
  int triggers_and_views = 0;
  // Names beginning with sqlite_ are reserved for SQLite's own objects, such as automatic indexes,
  // and would otherwise turn up as unexpected entries.
  auto q = c->query("SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  while (auto r = q.next()) {
    auto type = r->text_at(0);
    if (type == "table")
      tables[r->text_at(1)] = {};
    else if (type == "index")
      indexes[r->text_at(1)] = r->text_at(2);
    else
      ++triggers_and_views;
  }
  // Filled in a second pass, once the walk over sqlite_master is done. The lists are compared as
  // vectors, so a column in the wrong place fails just like a missing one.
  for (auto& [name, cols] : tables) cols = pmf::testing::columns(*c, name);
  EXPECT_EQ(tables, kTables);
  EXPECT_EQ(indexes, kIndexes);
  EXPECT_EQ(triggers_and_views, 0);
  // Literal counts beside the map comparison: a table added to or dropped from both the script and
  // the expected map still has to be acknowledged here.
  EXPECT_EQ(tables.size(), 20u);
  EXPECT_EQ(indexes.size(), 7u);

  // The script's pragmas: the file is in WAL mode; connections enforce keys.
  auto mode = c->query("PRAGMA journal_mode");
  // WAL mode is recorded in the file, which is why a raw connection can see it; foreign key
  // enforcement belongs to each connection and is tested through the pool further down.
  EXPECT_EQ(mode.next()->text_at(0), "wal");
}

TEST(Schema, RunningTheScriptAgainChangesNothing) {
  TempDir dir;
  auto db = dir.file("resume.sqlite3");
  auto pool = open_store_pool(db, Synchronous::normal, 2);
  auto c = pmf::testing::raw(db);
  c->execute("INSERT INTO app_settings (key, value) VALUES ('k', 'v')");
  c->execute("INSERT INTO download_jobs (job_id, prefix, dest_root) VALUES ('job-1', 'p/', '/d')");
  auto before = master_dump(*c);
  // SQLite raises this counter with every schema change. It catches an object that was dropped and
  // created again with the same text, which the dump alone would not show.
  auto version = pmf::testing::scalar(*c, "PRAGMA schema_version");

  apply_schema(*pool);
  apply_schema(*pool);
  // A second open of an existing file, this time with another sync mode and pool size, must leave
  // the schema just as untouched as the direct calls.
  auto again = open_store_pool(db, Synchronous::full, 1);

  EXPECT_EQ(master_dump(*c), before);
  EXPECT_EQ(pmf::testing::scalar(*c, "PRAGMA schema_version"), version);
  // The rows planted before the reruns are still there once each: the script neither empties nor
  // recreates a filled table.
  EXPECT_EQ(pmf::testing::scalar(*c, "SELECT COUNT(*) FROM app_settings"), 1);
  EXPECT_EQ(pmf::testing::scalar(*c, "SELECT COUNT(*) FROM download_jobs"), 1);
}

TEST(Schema, ConstraintsCascadesAndSingleRowTables) {
  TempDir dir;
  auto db = dir.file("resume.sqlite3");
  auto pool = open_store_pool(db, Synchronous::normal, 2);
  // Taken from the pool and not opened raw, because the cascades and the refused part below need a
  // connection with foreign keys switched on.
  auto c = pool->acquire();

  // Deleting a job deletes its parts; deleting a file deletes its chunks.
  c->execute(
      "INSERT INTO upload_jobs (project_prefix,key,upload_id,part_size,total_size,source_path,source_size,"
      "source_mtime) VALUES ('p','k','u',1,1,'/s',1,1)");
  // Job id 1 is the first id given out in a new file. The CRC is the largest 32-bit value, so the
  // column has to take it unsigned.
  c->execute("INSERT INTO upload_parts (job_id,part_number,etag,crc32,size) VALUES (1,1,'e',4294967295,1)");
  c->execute("DELETE FROM upload_jobs WHERE id = 1");
  EXPECT_EQ(pmf::testing::scalar(*c, "SELECT COUNT(*) FROM upload_parts"), 0);

  c->execute(
      "INSERT INTO download_files (job_id,prefix,key,local_path,expected_size,expected_etag) "
      "VALUES ('job-9','p','k','/l',1,'e')");  // no download_jobs row needed
  c->execute("INSERT INTO download_chunks (file_id,chunk_index,offset,length) VALUES (1,0,0,10)");
  // 0 + 10 = 10; the query also shows that offset, an SQL keyword, works as a column name without
  // quotes.
  EXPECT_EQ(pmf::testing::scalar(*c, "SELECT offset + length FROM download_chunks"), 10);
  c->execute("DELETE FROM download_files WHERE id = 1");
  EXPECT_EQ(pmf::testing::scalar(*c, "SELECT COUNT(*) FROM download_chunks"), 0);

  // A part whose job does not exist is refused (foreign keys are on).
  EXPECT_THROW(c->execute("INSERT INTO upload_parts (job_id,part_number,etag,crc32,size) VALUES (77,1,'e',1,1)"),
               DbError);

  // These two tables hold a single row, whose id must be 1. Id 2 is refused even though the tables
  // are still empty, and id 1 is accepted below.
  EXPECT_THROW(c->execute("INSERT INTO realtime_cursor (id, since_seq) VALUES (2, 5)"), DbError);
  EXPECT_THROW(c->execute("INSERT INTO auto_download_config (id, enabled) VALUES (2, 1)"), DbError);
  EXPECT_NO_THROW(c->execute("INSERT INTO realtime_cursor (id, since_seq) VALUES (1, 5)"));

  // NULL dedup keys are many; a repeated non-NULL one is refused.
  for (int i = 0; i < 3; ++i) c->execute("INSERT INTO bell_items (kind, text_key, at) VALUES ('app', 't', 1)");
  c->execute("INSERT INTO bell_items (kind, text_key, at, dedup_key) VALUES ('app', 't', 1, 'd')");
  // Only the time differs from the row before, so the refusal comes from the repeated key alone.
  EXPECT_THROW(c->execute("INSERT INTO bell_items (kind, text_key, at, dedup_key) VALUES ('app', 't', 2, 'd')"),
               DbError);
}

TEST(Schema, ScriptFailureCarriesApplySchema) {
  TempDir dir;
  auto db = dir.file("resume.sqlite3");
  {
    // The block closes this connection before the pool opens the same file.
    auto c = pmf::testing::raw(db);
    // A view where a table with an index belongs: the script cannot run.
    c->execute("CREATE VIEW transfers AS SELECT 1 AS started_at");
  }
  try {
    open_store_pool(db, Synchronous::normal, 1);
    FAIL() << "opened";
  } catch (const std::exception& e) {
    // The error chain must start with the step that failed; the whole text is printed when it does
    // not.
    EXPECT_EQ(error_chain_text(e).rfind("apply schema: ", 0), 0u) << error_chain_text(e);
  }
}
