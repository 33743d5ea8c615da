/*
 * Holds the SQL that creates the tables and indexes of the local SQLite database, and the function
 * that runs it as one batch on a pooled connection. Every CREATE says IF NOT EXISTS, so the script
 * can run on a new file and on one already in use, where it keeps the tables and their rows. For
 * the same reason a column added to a CREATE TABLE here reaches new files only; a file that
 * already has the table needs an ALTER TABLE as well. The stores built on the pool rely on the
 * unique keys and cascades declared here.
 */
#include "state/schema.hpp"

#include "state/pool.hpp"

namespace pmf::state {

const std::string_view kSchemaScript = R"SQL(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;

-- Upload ledger: one row per object key of a multipart or single upload.
CREATE TABLE IF NOT EXISTS upload_jobs (
  id               INTEGER PRIMARY KEY AUTOINCREMENT,
  project_prefix   TEXT NOT NULL,
  key              TEXT NOT NULL UNIQUE,
  upload_id        TEXT NOT NULL,
  part_size        INTEGER NOT NULL,
  total_size       INTEGER NOT NULL,
  full_object_crc  INTEGER,
  source_path      TEXT NOT NULL,
  source_size      INTEGER NOT NULL,
  source_mtime     INTEGER NOT NULL,
  sts_expiry       INTEGER,
  state            TEXT NOT NULL DEFAULT 'uploading',
  attempts         INTEGER NOT NULL DEFAULT 0,
  last_error       TEXT
);

-- The picked manifest of a project upload, written before any job row.
CREATE TABLE IF NOT EXISTS upload_roots (
  id              INTEGER PRIMARY KEY AUTOINCREMENT,
  project_prefix  TEXT NOT NULL,
  source_path     TEXT NOT NULL,
  rel             TEXT NOT NULL,
  size            INTEGER NOT NULL,
  created_at      INTEGER NOT NULL DEFAULT 0,
  UNIQUE (project_prefix, rel)
);
CREATE INDEX IF NOT EXISTS idx_upload_roots_prefix ON upload_roots (project_prefix);

-- Landed parts of a multipart upload.
CREATE TABLE IF NOT EXISTS upload_parts (
  job_id       INTEGER NOT NULL,
  part_number  INTEGER NOT NULL,
  etag         TEXT NOT NULL,
  crc32        INTEGER NOT NULL,
  size         INTEGER NOT NULL,
  state        TEXT NOT NULL DEFAULT 'completed',
  PRIMARY KEY (job_id, part_number),
  FOREIGN KEY (job_id) REFERENCES upload_jobs(id) ON DELETE CASCADE
);

-- The project lease token last issued per project prefix, so that a run
-- after a crash rejoins its own lease instead of waiting for it to lapse.
CREATE TABLE IF NOT EXISTS upload_leases (
  project_prefix  TEXT PRIMARY KEY,
  lease_token     TEXT NOT NULL
);

-- Top folders of an account's cloud space ("<space>/<folder>/") that hold
-- files its plug-in submissions uploaded.
CREATE TABLE IF NOT EXISTS scene_folders (
  owner_user_id  INTEGER NOT NULL,
  folder_key     TEXT NOT NULL,
  PRIMARY KEY (owner_user_id, folder_key)
);

-- Download ledger: one row per folder download run.
CREATE TABLE IF NOT EXISTS download_jobs (
  job_id      TEXT PRIMARY KEY,
  prefix      TEXT NOT NULL,
  dest_root   TEXT NOT NULL,
  created_at  INTEGER NOT NULL DEFAULT 0,
  -- 1 once the job's latest run reached its end; a run cut off leaves 0.
  run_ended   INTEGER NOT NULL DEFAULT 0
);

-- One row per object of a download run (job_id is not a foreign key).
CREATE TABLE IF NOT EXISTS download_files (
  id              INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id          TEXT NOT NULL,
  prefix          TEXT NOT NULL,
  key             TEXT NOT NULL,
  local_path      TEXT NOT NULL,
  expected_size   INTEGER NOT NULL,
  expected_etag   TEXT NOT NULL,
  expected_crc32  TEXT,
  checksum_kind   TEXT NOT NULL DEFAULT 'unknown',
  bytes_done      INTEGER NOT NULL DEFAULT 0,
  state           TEXT NOT NULL DEFAULT 'pending',
  is_ranged       INTEGER NOT NULL DEFAULT 0,
  last_error      TEXT,
  updated_at      INTEGER NOT NULL DEFAULT 0,
  UNIQUE (job_id, key)
);
CREATE INDEX IF NOT EXISTS idx_download_files_job_state ON download_files (job_id, state);

-- Ranges of a file downloaded in parallel.
CREATE TABLE IF NOT EXISTS download_chunks (
  file_id      INTEGER NOT NULL,
  chunk_index  INTEGER NOT NULL,
  offset       INTEGER NOT NULL,
  length       INTEGER NOT NULL,
  crc32        INTEGER,
  state        TEXT NOT NULL DEFAULT 'pending',
  PRIMARY KEY (file_id, chunk_index),
  FOREIGN KEY (file_id) REFERENCES download_files(id) ON DELETE CASCADE
);

-- Local queue of render requests; job_id equals the idempotency key.
CREATE TABLE IF NOT EXISTS render_submission_jobs (
  job_id           TEXT PRIMARY KEY,
  idempotency_key  TEXT NOT NULL UNIQUE,
  dcc              TEXT NOT NULL,
  space_prefix     TEXT NOT NULL,
  payload_json     TEXT NOT NULL,
  package_job_id   TEXT,
  state            TEXT NOT NULL DEFAULT 'pending',
  backend_job_id   INTEGER,
  attempts         INTEGER NOT NULL DEFAULT 0,
  last_error       TEXT,
  created_at       INTEGER NOT NULL DEFAULT 0,
  updated_at       INTEGER NOT NULL DEFAULT 0,
  owner_user_id    INTEGER,
  last_error_code  TEXT
);
CREATE INDEX IF NOT EXISTS idx_render_jobs_state ON render_submission_jobs (state);

-- Plug-in submissions in flight, written before the first byte moves.
CREATE TABLE IF NOT EXISTS plugin_submit_inflight (
  sid                 TEXT PRIMARY KEY,
  scene_name          TEXT NOT NULL,
  client_id           TEXT,
  sid_derived         INTEGER NOT NULL DEFAULT 0,
  attempts            INTEGER NOT NULL DEFAULT 1,
  last_error          TEXT,
  created_at          INTEGER NOT NULL DEFAULT 0,
  updated_at          INTEGER NOT NULL DEFAULT 0,
  owner_user_id       INTEGER,
  owner_space_prefix  TEXT,
  queue_mark          INTEGER,
  last_error_code     TEXT
);

-- Detection cache of installed DCC versions.
CREATE TABLE IF NOT EXISTS dcc_installations (
  id               INTEGER PRIMARY KEY AUTOINCREMENT,
  dcc              TEXT NOT NULL,
  version          TEXT NOT NULL,
  install_path     TEXT NOT NULL,
  executable       TEXT,
  os               TEXT NOT NULL,
  source_tier      TEXT NOT NULL,
  renderers_json   TEXT NOT NULL DEFAULT '[]',
  active_renderer  TEXT,
  is_supported     INTEGER NOT NULL DEFAULT 0,
  detected_at      INTEGER NOT NULL DEFAULT 0,
  raw_version      TEXT NOT NULL DEFAULT '',
  last_seen_at     INTEGER NOT NULL DEFAULT 0,
  miss_count       INTEGER NOT NULL DEFAULT 0,
  hidden           INTEGER NOT NULL DEFAULT 0,
  pinned           INTEGER NOT NULL DEFAULT 0,
  managed          INTEGER NOT NULL DEFAULT 1,
  UNIQUE (dcc, version, install_path)
);
CREATE INDEX IF NOT EXISTS idx_dcc_installations_dcc ON dcc_installations (dcc);

-- Crash-recoverable state of plug-in installs.
CREATE TABLE IF NOT EXISTS plugin_install_ledger (
  id              INTEGER PRIMARY KEY AUTOINCREMENT,
  dcc             TEXT NOT NULL,
  dcc_version     TEXT NOT NULL,
  plugin_version  TEXT NOT NULL,
  target_dir      TEXT NOT NULL,
  staging_path    TEXT,
  backup_path     TEXT,
  state           TEXT NOT NULL DEFAULT 'planned',
  marker_json     TEXT,
  last_error      TEXT,
  created_at      INTEGER NOT NULL DEFAULT 0,
  updated_at      INTEGER NOT NULL DEFAULT 0,
  UNIQUE (dcc, dcc_version, target_dir)
);
CREATE INDEX IF NOT EXISTS idx_plugin_install_state ON plugin_install_ledger (state);

-- Live picture of the account's farm jobs, guarded by sequence number.
CREATE TABLE IF NOT EXISTS live_jobs (
  backend_job_id    INTEGER PRIMARY KEY,
  user_id           INTEGER NOT NULL,
  status            TEXT NOT NULL,
  percent           REAL NOT NULL DEFAULT 0,
  frame             INTEGER NOT NULL DEFAULT 0,
  total_frames      INTEGER NOT NULL DEFAULT 0,
  message           TEXT,
  last_applied_seq  INTEGER NOT NULL DEFAULT 0,
  ts                INTEGER NOT NULL DEFAULT 0,
  updated_at        INTEGER NOT NULL DEFAULT 0
);

-- The ordered reconcile's high-water mark (one row).
CREATE TABLE IF NOT EXISTS realtime_cursor (
  id         INTEGER PRIMARY KEY CHECK (id = 1),
  since_seq  INTEGER NOT NULL DEFAULT 0
);

-- Preferences and small persistent markers.
CREATE TABLE IF NOT EXISTS app_settings (
  key    TEXT PRIMARY KEY,
  value  TEXT NOT NULL
);

-- Automatic-download settings (one row).
CREATE TABLE IF NOT EXISTS auto_download_config (
  id           INTEGER PRIMARY KEY CHECK (id = 1),
  enabled      INTEGER NOT NULL DEFAULT 0,
  dest_folder  TEXT,
  mode         TEXT NOT NULL DEFAULT 'ticked'
);

-- Per-job automatic-download choices and listing debounce.
CREATE TABLE IF NOT EXISTS auto_download_jobs (
  backend_job_id  INTEGER PRIMARY KEY,
  opted_in        INTEGER NOT NULL DEFAULT 0,
  last_listed_at  INTEGER NOT NULL DEFAULT 0,
  folder_name     TEXT,
  opted_out       INTEGER NOT NULL DEFAULT 0
);

-- Transfer history for display; only the recorder writes it.
CREATE TABLE IF NOT EXISTS transfers (
  id              INTEGER PRIMARY KEY AUTOINCREMENT,
  kind            TEXT NOT NULL,
  label           TEXT,
  job_id          INTEGER,
  prefix          TEXT,
  dest            TEXT,
  bytes_total     INTEGER NOT NULL DEFAULT 0,
  bytes_done      INTEGER NOT NULL DEFAULT 0,
  files_total     INTEGER NOT NULL DEFAULT 0,
  files_done      INTEGER NOT NULL DEFAULT 0,
  files_failed    INTEGER NOT NULL DEFAULT 0,
  state           TEXT NOT NULL,
  paused          INTEGER NOT NULL DEFAULT 0,
  started_at      INTEGER NOT NULL,
  finished_at     INTEGER,
  last_error      TEXT,
  target          TEXT,
  guide_seen      INTEGER NOT NULL DEFAULT 0,
  entries_json    TEXT,
  engine_id       TEXT,
  backend_job_id  INTEGER,
  reason_code     TEXT,
  updated_at      INTEGER,
  owner_id        TEXT,
  reason_params   TEXT
);
CREATE INDEX IF NOT EXISTS idx_transfers_started_at ON transfers (started_at);

-- Items of the in-app bell.
CREATE TABLE IF NOT EXISTS bell_items (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  kind         TEXT NOT NULL,
  job_id       INTEGER,
  scene        TEXT,
  text_key     TEXT NOT NULL,
  params_json  TEXT,
  at           INTEGER NOT NULL,
  read         INTEGER NOT NULL DEFAULT 0,
  dedup_key    TEXT UNIQUE,
  owner        INTEGER
);
CREATE INDEX IF NOT EXISTS idx_bell_items_at ON bell_items (at);

-- Desktop notifications sent per local day and kind (the daily cap).
CREATE TABLE IF NOT EXISTS notify_log (
  day    TEXT NOT NULL,
  kind   TEXT NOT NULL,
  count  INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (day, kind)
);
)SQL";

void apply_schema(Pool& pool) {
  util::with_context("apply schema", [&] { pool.with([](Connection& c) { c.exec_batch(kSchemaScript); }); });
}

}  // namespace pmf::state
