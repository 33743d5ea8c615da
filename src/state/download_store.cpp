/*
 * Records download jobs, their files and the files' chunks in SQLite, so that an interrupted
 * download can be resumed. A job row comes first, then its files, found by job_id and key, then
 * chunks by file id; each chunk marked done can be summed into its file's bytes_done. A file's
 * updated_at is written only when it becomes done, and the re-verify queries rest on that: they
 * pick recently finished files, drop those noted as finished in this process and compare the rest
 * with the disk. Changes that span several rows or tables run in one transaction.
 */
#include "state/download_store.hpp"

#include <sys/stat.h>

#include <array>

#include "state/pool.hpp"
#include "state/store_open.hpp"
#include "state/stored_text.hpp"
#include "util/runtime.hpp"
#include "util/unix_time.hpp"

namespace pmf::state {

namespace {

constexpr std::string_view kSelectFile = "SELECT * FROM download_files WHERE job_id = ? AND key = ?";

// The lookup below settles a conflict, so concurrent callers for one
// (job_id, key) get the stored row instead of a UNIQUE failure.
constexpr std::string_view kInsertFile =
    "INSERT INTO download_files\n"
    "             "
    "(job_id,prefix,key,local_path,expected_size,expected_etag,expected_crc32,checksum_kind,bytes_done,state,is_ranged,"
    "last_error,updated_at)\n"
    "             VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)\n"
    "             ON CONFLICT(job_id,key) DO NOTHING";

// The state text is bound twice, once to store and once for the CASE. Because other states keep
// the old time, updated_at reads as the moment the file last became done, and 0 means it has not
// been done since its insert.
constexpr std::string_view kUpdateState =
    "UPDATE download_files SET state = ?,\n"
    "             updated_at = CASE WHEN ? = 'done' THEN ? ELSE updated_at END WHERE id = ?";
constexpr std::string_view kUpdateError = "UPDATE download_files SET last_error = ? WHERE id = ?";
constexpr std::string_view kUpdateBytesDone = "UPDATE download_files SET bytes_done = ? WHERE id = ?";
// Both columns are replaced together, so a missing CRC stores NULL over an earlier value.
constexpr std::string_view kUpdateChecksum =
    "UPDATE download_files SET checksum_kind = ?, expected_crc32 = ? WHERE id = ?";

constexpr std::string_view kRecordChunkDone =
    "UPDATE download_chunks SET state = 'done', crc32 = ? WHERE file_id = ? AND chunk_index = ?";
// Both placeholders take the same file id. With chunks of 8, 8 and 4 bytes of which the first and
// last are done, bytes_done becomes 12. SUM over no rows is NULL, which COALESCE turns into 0.
constexpr std::string_view kBytesDoneFromChunks =
    "UPDATE download_files SET bytes_done =\n"
    "             (SELECT COALESCE(SUM(length), 0) FROM download_chunks WHERE file_id = ? AND state = 'done')\n"
    "             WHERE id = ?";

// The queries below spell several of these texts as literals, so a changed text must be changed
// there and in stored rows too. DownloadFileState::unknown has no entry and thus no text to store.
constexpr StoredTexts<DownloadFileState> kFileStates[] = {
    {DownloadFileState::pending, "pending"},
    {DownloadFileState::in_progress, "in_progress"},
    {DownloadFileState::verifying, "verifying"},
    {DownloadFileState::done, "done"},
    {DownloadFileState::failed_permanent, "failed_permanent"},
};
constexpr StoredTexts<DownloadChunkState> kChunkStates[] = {
    {DownloadChunkState::pending, "pending"},
    {DownloadChunkState::done, "done"},
};

// A text outside the table reads as unknown instead of failing the whole select.
DownloadFileState file_state_of(std::string_view text) {
  return value_of_stored_text(kFileStates, text).value_or(DownloadFileState::unknown);
}
DownloadChunkState chunk_state_of(std::string_view text) {
  return value_of_stored_text(kChunkStates, text).value_or(DownloadChunkState::unknown);
}

// The text a state is written as; a state read from a text no build wrote
// is never written back.
std::string_view file_state_to_store(DownloadFileState state) {
  return text_to_store(kFileStates, state, "a download file's state must be known to be stored");
}
std::string_view chunk_state_to_store(DownloadChunkState state) {
  return text_to_store(kChunkStates, state, "a download chunk's state must be known to be stored");
}

// One day: files done longer ago than this are not re-verified.
constexpr std::int64_t kReverifyWindowSecs = 86400;
// Ten minutes: only files done this close to their job's last finished file are re-verified.
constexpr std::int64_t kReverifyRunSpanSecs = 600;
// Seconds by which a file's modification time may pass its recorded done time before it counts as
// changed afterwards.
constexpr std::int64_t kMtimeSlackSecs = 2;

// Needs every column of download_files, so callers select the whole row. updated_at is not
// carried; the re-verify queries read it through DownloadFileRef instead.
DownloadFileRow decode_download_file_row(const Row& r) {
  DownloadFileRow f;
  f.id = r.i64("id");
  f.job_id = r.text("job_id");
  f.prefix = r.text("prefix");
  f.key = r.text("key");
  f.local_path = r.text("local_path");
  f.expected_size = r.i64("expected_size");
  f.expected_etag = r.text("expected_etag");
  f.expected_crc32 = r.opt_text("expected_crc32");
  f.checksum_kind = r.text("checksum_kind");
  f.bytes_done = r.i64("bytes_done");
  f.state = file_state_of(r.text("state"));
  f.is_ranged = r.boolean("is_ranged");
  f.last_error = r.opt_text("last_error");
  return f;
}

// The statement must yield columns named job_id, prefix and dest_root; the three job queries below
// all do.
std::vector<DownloadJobRef> collect_job_refs(Query& q) {
  std::vector<DownloadJobRef> out;
  while (auto r = q.next()) out.push_back({r->text("job_id"), r->text("prefix"), r->text("dest_root")});
  return out;
}

// Works on a connection the caller already holds, so insert_download_file can look up, insert and
// look up again without taking a second one from the pool.
std::optional<DownloadFileRow> select_file_on(Connection& c, std::string_view job_id, std::string_view key) {
  return util::with_context("select download_file", [&]() -> std::optional<DownloadFileRow> {
    auto q = c.query(kSelectFile, job_id, key);
    if (auto r = q.next()) return decode_download_file_row(*r);
    return std::nullopt;
  });
}

// Covers two cases with one error: the row is gone after a conflict was reported, or it was read
// without an id.
std::int64_t require_existing_id(const std::optional<DownloadFileRow>& row) {
  if (!row || !row->id) throw util::Error("existing download_file missing id");
  return *row->id;
}

// Drops the number of rows changed, so an update aimed at an id that does not exist passes
// silently.
template <class... Args>
void exec_in(Pool& pool, std::string_view context, std::string_view sql, const Args&... args) {
  util::with_context(context, [&] { pool.with([&](Connection& c) { c.execute(sql, args...); }); });
}

}  // namespace

// The lock lets download threads add pairs while a re-verify query reads them. Adding a pair twice
// has no effect.
void FinishedInProcess::insert(std::string job_id, std::string key) {
  std::lock_guard lock(mu_);
  set_.emplace(std::move(job_id), std::move(key));
}

bool FinishedInProcess::contains(const std::string& job_id, const std::string& key) const {
  std::lock_guard lock(mu_);
  return set_.count({job_id, key}) != 0;
}

// For showing a state: unknown gives "unknown" here, whereas file_state_to_store is the one to use
// before a write.
std::string_view download_file_state_text(DownloadFileState state) {
  return stored_text_of(kFileStates, state, "unknown");
}

std::string_view download_chunk_state_text(DownloadChunkState state) {
  return stored_text_of(kChunkStates, state, "unknown");
}

// The new column's default of 0 makes jobs from before it count as cut off, so
// select_jobs_with_recent_done still returns them when asked for cut-off jobs only.
DownloadStore DownloadStore::open(const std::string& db_path) {
  static constexpr std::array<std::string_view, 1> kAlters = {
      "ALTER TABLE download_jobs ADD COLUMN run_ended INTEGER NOT NULL DEFAULT 0"};
  auto pool = open_store_pool(db_path, Synchronous::normal, kConnections);
  run_guarded_alters(*pool, kAlters, fatal_alter("download_jobs migration failed"));
  return DownloadStore(std::move(pool));
}

// Either value replaces the listing mark 2, so the job no longer appears in select_listing_jobs.
void DownloadStore::set_job_run_ended(std::string_view job_id, bool ended) const {
  exec_in(*pool_, "update download_job run_ended", "UPDATE download_jobs SET run_ended = ? WHERE job_id = ?",
          std::int64_t{ended ? 1 : 0}, job_id);
}

// A repeat call changes only the prefix and the destination. run_ended and the job's files are
// kept, so calling it for a job under way does not reset its progress.
void DownloadStore::upsert_download_job(std::string_view job_id, std::string_view prefix,
                                        std::string_view dest_root) const {
  exec_in(*pool_, "upsert download_job",
          "INSERT INTO download_jobs (job_id,prefix,dest_root,created_at) VALUES (?,?,?,0)\n"
          "             ON CONFLICT(job_id) DO UPDATE SET prefix=excluded.prefix, dest_root=excluded.dest_root",
          job_id, prefix, dest_root);
}

// run_ended: 0 a run under way or cut off, 1 ended, 2 listing (no run yet).
void DownloadStore::mark_job_listing(std::string_view job_id) const {
  exec_in(*pool_, "mark download_job listing", "UPDATE download_jobs SET run_ended = 2 WHERE job_id = ?", job_id);
}

std::vector<DownloadJobRef> DownloadStore::select_listing_jobs() const {
  return util::with_context("select listing jobs", [&] {
    return pool_->with([&](Connection& c) {
      // The mark alone is not enough: a job whose files are already stored has got past its
      // listing, and select_jobs_with_pending can find it through them.
      auto q = c.query(
          "SELECT j.job_id, j.prefix, j.dest_root FROM download_jobs j\n"
          "             WHERE j.run_ended = 2 AND NOT EXISTS (SELECT 1 FROM download_files f WHERE f.job_id = "
          "j.job_id)\n"
          "             ORDER BY j.job_id");
      return collect_job_refs(q);
    });
  });
}

std::optional<std::pair<std::string, std::string>> DownloadStore::select_download_job(std::string_view job_id) const {
  return util::with_context("select download_job", [&] {
    return pool_->with([&](Connection& c) -> std::optional<std::pair<std::string, std::string>> {
      auto q = c.query("SELECT prefix, dest_root FROM download_jobs WHERE job_id = ?", job_id);
      if (auto r = q.next()) return std::pair(r->text("prefix"), r->text("dest_root"));
      return std::nullopt;
    });
  });
}

// Chunks go first because they are found through the file rows; with those deleted the subquery
// would match nothing and the chunks would remain. The job's own row stays.
void DownloadStore::delete_job_files(std::string_view job_id) const {
  pool_->with([&](Connection& c) {
    Transaction tx(c);
    util::with_context("reset job chunks", [&] {
      c.execute("DELETE FROM download_chunks WHERE file_id IN (SELECT id FROM download_files WHERE job_id = ?)",
                job_id);
    });
    util::with_context("reset job files", [&] { c.execute("DELETE FROM download_files WHERE job_id = ?", job_id); });
    tx.commit();
  });
}

// Removes every file that is not done, permanently failed ones included, and answers their local
// paths. Nothing on disk is touched here; the paths are handed over because the rows naming them
// are gone afterwards.
std::vector<std::string> DownloadStore::discard_unfinished_files(std::string_view job_id) const {
  return util::with_context("discard unfinished download_files", [&] {
    return pool_->with([&](Connection& c) {
      Transaction tx(c);
      std::vector<std::string> paths;
      {
        // Read before the deletes, in a block of its own so that the query ends before they run.
        auto q = c.query("SELECT local_path FROM download_files WHERE job_id = ? AND state <> 'done'", job_id);
        while (auto r = q.next()) paths.push_back(r->text("local_path"));
      }
      // Must precede the file delete for the same reason as in delete_job_files. The condition is
      // repeated so that chunks of done files survive.
      c.execute(
          "DELETE FROM download_chunks WHERE file_id IN "
          "(SELECT id FROM download_files WHERE job_id = ? AND state <> 'done')",
          job_id);
      c.execute("DELETE FROM download_files WHERE job_id = ? AND state <> 'done'", job_id);
      tx.commit();
      return paths;
    });
  });
}

std::vector<DownloadJobRef> DownloadStore::select_jobs_with_pending() const {
  return util::with_context("select jobs_with_pending", [&] {
    return pool_->with([&](Connection& c) {
      // The join gives one row for each matching file, and DISTINCT folds them into one per job. A
      // job whose files are all done or permanently failed is not returned.
      auto q = c.query(
          "SELECT DISTINCT j.job_id, j.prefix, j.dest_root\n"
          "             FROM download_jobs j JOIN download_files f ON f.job_id = j.job_id\n"
          "             WHERE f.state IN ('pending','in_progress','verifying') ORDER BY j.job_id");
      return collect_job_refs(q);
    });
  });
}

std::vector<DownloadJobRef> DownloadStore::select_jobs_with_recent_done(std::int64_t since, bool cut_off_only) const {
  return util::with_context("select jobs_with_recent_done", [&] {
    return pool_->with([&](Connection& c) {
      // Raising since to at least 1 keeps out files with updated_at 0, which carry no finish time.
      // The second flag works as a switch: with cut_off_only false, ? = 0 holds and run_ended is
      // ignored; with it true, only jobs at 0 pass.
      auto q = c.query(
          "SELECT DISTINCT j.job_id, j.prefix, j.dest_root\n"
          "             FROM download_jobs j JOIN download_files f ON f.job_id = j.job_id\n"
          "             WHERE f.state = 'done' AND f.updated_at >= ? AND (? = 0 OR j.run_ended = 0) ORDER BY j.job_id",
          std::max<std::int64_t>(since, 1), static_cast<std::int64_t>(cut_off_only));
      return collect_job_refs(q);
    });
  });
}

std::optional<DownloadFileRow> DownloadStore::select_download_file(std::string_view job_id,
                                                                   std::string_view key) const {
  return pool_->with([&](Connection& c) { return select_file_on(c, job_id, key); });
}

std::vector<DownloadFileRow> DownloadStore::select_download_files(std::string_view job_id) const {
  return util::with_context("select download_files", [&] {
    return pool_->with([&](Connection& c) {
      std::vector<DownloadFileRow> out;
      auto q = c.query("SELECT * FROM download_files WHERE job_id = ? ORDER BY id", job_id);
      while (auto r = q.next()) out.push_back(decode_download_file_row(*r));
      return out;
    });
  });
}

// Spans all jobs: files caught in the middle of a check are found without knowing which job they
// belong to.
std::vector<DownloadFileRow> DownloadStore::select_verifying_files() const {
  return util::with_context("select verifying download_files", [&] {
    return pool_->with([&](Connection& c) {
      std::vector<DownloadFileRow> out;
      auto q = c.query("SELECT * FROM download_files WHERE state = ? ORDER BY id",
                       file_state_to_store(DownloadFileState::verifying));
      while (auto r = q.next()) out.push_back(decode_download_file_row(*r));
      return out;
    });
  });
}

// Stops at the first match, so it stays cheap for a job with many files.
bool DownloadStore::has_download_files(std::string_view job_id) const {
  return util::with_context("select download_files", [&] {
    return pool_->with([&](Connection& c) {
      auto q = c.query("SELECT 1 FROM download_files WHERE job_id = ? LIMIT 1", job_id);
      return q.next().has_value();
    });
  });
}

// Answers the id of the row for (job_id, key), new or not. A stored row wins as it stands: the
// other values in f are then ignored, and reset_download_file is the way to replace them. f.id is
// not used.
std::int64_t DownloadStore::insert_download_file(const DownloadFileRow& f) const {
  // Done before a connection is taken, so a state without stored text is caught before the
  // database is touched.
  const std::string_view state = file_state_to_store(f.state);
  return pool_->with([&](Connection& c) -> std::int64_t {
    if (auto found = select_file_on(c, f.job_id, f.key)) return require_existing_id(found);
    // One changed row means this call inserted it. Zero means another caller stored the same key
    // after the lookup above. The final 0 is updated_at, for a file with no finish time yet.
    bool inserted = util::with_context("insert download_file", [&] {
      return c.execute(kInsertFile, f.job_id, f.prefix, f.key, f.local_path, f.expected_size, f.expected_etag,
                       f.expected_crc32, f.checksum_kind, f.bytes_done, state, f.is_ranged, f.last_error,
                       std::int64_t{0}) == 1;
    });
    // Valid only on this connection and only after a real insert; after DO NOTHING it would still
    // give the id of some earlier insert.
    if (inserted) return c.last_insert_rowid();
    return require_existing_id(select_file_on(c, f.job_id, f.key));
  });
}

// Keys already stored are passed over without notice and no ids are answered, so callers needing
// them must select the files afterwards.
void DownloadStore::insert_download_files(const std::vector<DownloadFileRow>& files) const {
  if (files.empty()) return;
  util::with_context("insert download_files", [&] {
    pool_->with([&](Connection& c) {
      Transaction tx(c);
      for (const auto& f : files) {
        c.execute(kInsertFile, f.job_id, f.prefix, f.key, f.local_path, f.expected_size, f.expected_etag,
                  f.expected_crc32, f.checksum_kind, f.bytes_done, file_state_to_store(f.state), f.is_ranged,
                  f.last_error, std::int64_t{0});
      }
      tx.commit();
    });
  });
}

// Starts a file afresh under its old id, for instance when its size or etag has changed. The
// chunks must go with it, since their offsets and CRCs describe the former content. updated_at is
// kept, but the queries that read it also require 'done'.
void DownloadStore::reset_download_file(std::int64_t id, std::string_view local_path, std::int64_t expected_size,
                                        std::string_view expected_etag, bool is_ranged) const {
  pool_->with([&](Connection& c) {
    Transaction tx(c);
    util::with_context("reset file chunks", [&] { c.execute("DELETE FROM download_chunks WHERE file_id = ?", id); });
    util::with_context("reset download_file", [&] {
      c.execute(
          "UPDATE download_files SET local_path = ?, expected_size = ?, expected_etag = ?,\n"
          "               is_ranged = ?, expected_crc32 = NULL, checksum_kind = 'unknown', bytes_done = 0,\n"
          "               state = 'pending', last_error = NULL\n"
          "             WHERE id = ?",
          local_path, expected_size, expected_etag, is_ranged, id);
    });
    tx.commit();
  });
}

void DownloadStore::update_download_file_state(std::int64_t id, DownloadFileState state) const {
  const std::string_view text = file_state_to_store(state);
  exec_in(*pool_, "update download_file state", kUpdateState, text, text, util::unix_now_secs(), id);
}

// Leaves the state as it is. An empty text is stored as such; reset_download_file is what sets the
// column back to NULL.
void DownloadStore::set_download_file_error(std::int64_t id, std::string_view last_error) const {
  exec_in(*pool_, "update last_error", kUpdateError, last_error, id);
}

// Stores the number as given, replacing any total computed from the chunks.
void DownloadStore::update_bytes_done(std::int64_t id, std::int64_t bytes_done) const {
  exec_in(*pool_, "update bytes_done", kUpdateBytesDone, bytes_done, id);
}

void DownloadStore::record_checksum_kind(std::int64_t id, std::string_view checksum_kind,
                                         const std::optional<std::string>& expected_crc32) const {
  exec_in(*pool_, "update checksum", kUpdateChecksum, checksum_kind, expected_crc32, id);
}

// Writes are applied in the order given, so for one file the later of two writes of the same kind
// wins. All files that become done in one batch share a single finish time.
void DownloadStore::apply_download_file_writes(const std::vector<DownloadFileWrite>& writes) const {
  if (writes.empty()) return;
  util::with_context("update download_files", [&] {
    pool_->with([&](Connection& c) {
      Transaction tx(c);
      const std::int64_t now = util::unix_now_secs();
      for (const auto& w : writes) {
        using K = DownloadFileWrite::Kind;
        // The kind decides which fields are read: text holds the message for last_error but the
        // kind of checksum for checksum_kind, where value holds the CRC.
        switch (w.kind) {
          case K::state: {
            const std::string_view text = file_state_to_store(w.state);
            c.execute(kUpdateState, text, text, now, w.id);
            break;
          }
          case K::bytes_done:
            c.execute(kUpdateBytesDone, w.bytes_done, w.id);
            break;
          case K::last_error:
            c.execute(kUpdateError, w.text, w.id);
            break;
          case K::checksum_kind:
            c.execute(kUpdateChecksum, w.text, w.value, w.id);
            break;
        }
      }
      tx.commit();
    });
  });
}

// Index order lets a caller walk the chunks from the start of the file. crc32 is empty for a chunk
// reset or recorded without one.
std::vector<DownloadChunkRow> DownloadStore::select_download_chunks(std::int64_t file_id) const {
  return util::with_context("select download_chunks", [&] {
    return pool_->with([&](Connection& c) {
      std::vector<DownloadChunkRow> out;
      auto q = c.query(
          "SELECT chunk_index,offset,length,crc32,state FROM download_chunks WHERE file_id = ? ORDER BY chunk_index",
          file_id);
      while (auto r = q.next()) {
        out.push_back({r->u32("chunk_index"), r->i64("offset"), r->i64("length"), r->opt_u32("crc32"),
                       chunk_state_of(r->text("state"))});
      }
      return out;
    });
  });
}

// A row that clashes with a stored one is skipped, so seeding again on resume does not turn a done
// chunk back to pending.
void DownloadStore::seed_download_chunk(std::int64_t file_id, const DownloadChunkRow& ch) const {
  exec_in(*pool_, "seed download_chunk",
          "INSERT OR IGNORE INTO download_chunks (file_id,chunk_index,offset,length,crc32,state)\n"
          "             VALUES (?,?,?,?,?,?)",
          file_id, ch.chunk_index, ch.offset, ch.length, ch.crc32, chunk_state_to_store(ch.state));
}

// Clears the CRC with the state, so a pending chunk keeps no value from its former bytes. The
// file's bytes_done is not lowered here; mark_done_chunks_synced recomputes it.
void DownloadStore::reset_download_chunk(std::int64_t file_id, std::uint32_t chunk_index) const {
  exec_in(*pool_, "reset download_chunk",
          "UPDATE download_chunks SET state = 'pending', crc32 = NULL WHERE file_id = ? AND chunk_index = ?", file_id,
          chunk_index);
}

void DownloadStore::reset_download_chunks(std::int64_t file_id) const {
  exec_in(*pool_, "reset download_chunks",
          "UPDATE download_chunks SET state = 'pending', crc32 = NULL WHERE file_id = ?", file_id);
}

// Changes only the chunk, so the file's bytes_done lags until it is updated separately. The chunk
// must have been seeded: with no such row nothing is stored.
void DownloadStore::record_chunk_done(std::int64_t file_id, std::uint32_t chunk_index,
                                      std::optional<std::uint32_t> crc32) const {
  exec_in(*pool_, "record chunk done", kRecordChunkDone, crc32, file_id, chunk_index);
}

// Marks a batch of chunks, given as index and CRC, and brings bytes_done up to date in the same
// transaction, so a restart cannot find one without the other.
void DownloadStore::record_synced_chunks_done(
    std::int64_t file_id, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& chunks) const {
  if (chunks.empty()) return;
  util::with_context("record chunk done", [&] {
    pool_->with([&](Connection& c) {
      Transaction tx(c);
      for (const auto& [index, crc] : chunks)
        c.execute(kRecordChunkDone, std::optional<std::uint32_t>(crc), file_id, index);
      // Must come after the loop, so that the sum includes the chunks just marked. Summing afresh
      // also means a chunk recorded twice is not counted twice.
      c.execute(kBytesDoneFromChunks, file_id, file_id);
      tx.commit();
    });
  });
}

// Changes no chunk row; it sets the file's bytes_done to the total length of the chunks already
// marked done.
void DownloadStore::mark_done_chunks_synced(std::int64_t file_id) const {
  exec_in(*pool_, "update bytes_done", kBytesDoneFromChunks, file_id, file_id);
}

// Compares dest_root as exact text, so another spelling of the same folder does not match. Several
// jobs may share the folder, and one key can then appear more than once.
std::vector<DownloadFileRow> DownloadStore::select_done_files_in_folder(std::string_view dest_root) const {
  return util::with_context("select done download_files in a folder", [&] {
    return pool_->with([&](Connection& c) {
      std::vector<DownloadFileRow> out;
      auto q = c.query(
          "SELECT f.* FROM download_files f JOIN download_jobs j ON j.job_id = f.job_id\n"
          "             WHERE j.dest_root = ? AND f.state = 'done' ORDER BY f.id",
          dest_root);
      while (auto r = q.next()) out.push_back(decode_download_file_row(*r));
      return out;
    });
  });
}

namespace {

// Filled by position, so the order must follow the fields of DownloadFileRef. Queries used with it
// have to select updated_at as well.
DownloadFileRef decode_download_file_ref(const Row& r) {
  return {r.text("job_id"), r.text("key"), r.text("local_path"), r.i64("updated_at")};
}

std::vector<DownloadFileRef> collect_file_refs(Query& q) {
  std::vector<DownloadFileRef> out;
  while (auto r = q.next()) out.push_back(decode_download_file_ref(*r));
  return out;
}

// On one blocking task: a file changed after it was marked done (beyond the
// slack) is left alone; a missing file is kept so that it is fetched again.
std::set<std::string> stat_done_files(std::vector<DownloadFileRef> rows) {
  // Avoids starting a task when there is nothing to look at.
  if (rows.empty()) return {};
  auto task = util::Runtime::shared().spawn_with_result([rows = std::move(rows)] {
    std::set<std::string> keys;
    for (const auto& r : rows) {
      struct stat st {};
      // Any stat failure counts as missing, not only an absent file, so an unreadable path is also
      // put up for another check.
      if (::stat(r.local_path.c_str(), &st) != 0) {
        keys.insert(r.key);
        continue;
      }
      auto mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
      // With a recorded time of 1000, a modification time of 1002 is still re-verified and 1003 is
      // skipped. Times before 1970 never count as a later change.
      if (mtime >= 0 && mtime > r.updated_at + kMtimeSlackSecs) continue;
      keys.insert(r.key);
    }
    return keys;
  });
  // The caller waits here until all files have been looked at.
  return util::with_context("stat the done files to re-verify", [&] { return task.get(); });
}

}  // namespace

// Two limits apply together. With now at 200000, a file must be done at or after 113600; if the
// job's last file was done at 199000, the second limit raises that to 198400. This narrows the
// check to the end of the latest run.
std::set<std::string> DownloadStore::select_done_files_to_reverify(std::string_view job_id) const {
  auto rows = util::with_context("select done download_files to re-verify", [&] {
    return pool_->with([&](Connection& c) {
      auto q = c.query(
          "SELECT job_id, key, local_path, updated_at FROM download_files\n"
          "             WHERE job_id = ? AND state = 'done' AND updated_at > 0 AND updated_at >= ?\n"
          "               AND updated_at >= (SELECT MAX(updated_at) FROM download_files\n"
          "                                  WHERE job_id = ? AND state = 'done') - ?",
          job_id, util::unix_now_secs() - kReverifyWindowSecs, job_id, kReverifyRunSpanSecs);
      return collect_file_refs(q);
    });
  });
  // Runs after the connection has gone back to the pool, so a slow disk does not hold one. Files
  // finished in this process are dropped first and are not even looked up on disk.
  return stat_done_files(drop_finished_in_process(std::move(rows)));
}

// The ten-minute span is measured for each job, not for the folder: if one job last finished at
// 5000 and another at 9000, their files are held to 4400 and 8400. The result holds keys only, so
// the same key from two jobs appears once.
std::set<std::string> DownloadStore::select_done_files_to_reverify_in_folder(std::string_view dest_root) const {
  auto rows = util::with_context("select done download_files to re-verify in a folder", [&] {
    return pool_->with([&](Connection& c) {
      auto q = c.query(
          "SELECT f.job_id, f.key, f.local_path, f.updated_at\n"
          "             FROM download_files f JOIN download_jobs j ON j.job_id = f.job_id\n"
          "             WHERE j.dest_root = ? AND f.state = 'done' AND f.updated_at > 0 AND f.updated_at >= ?\n"
          "               AND f.updated_at >= (SELECT MAX(g.updated_at) FROM download_files g\n"
          "                                    WHERE g.job_id = f.job_id AND g.state = 'done') - ?",
          dest_root, util::unix_now_secs() - kReverifyWindowSecs, kReverifyRunSpanSecs);
      return collect_file_refs(q);
    });
  });
  return stat_done_files(drop_finished_in_process(std::move(rows)));
}

// Matches on job and key together, so a file finished here under one job is still checked when
// another job lists the same key.
std::vector<DownloadFileRef> DownloadStore::drop_finished_in_process(std::vector<DownloadFileRef> rows) const {
  std::erase_if(rows, [&](const DownloadFileRef& r) { return finished_->contains(r.job_id, r.key); });
  return rows;
}

}  // namespace pmf::state
