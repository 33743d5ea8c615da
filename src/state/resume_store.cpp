/*
 * Keeps what an interrupted upload needs to resume in SQLite: jobs by object key, their finished
 * parts, the root files of a project and its lease token. Opening the store migrates the job
 * table, after which the methods borrow a pooled connection per call. Single job changes go by row
 * id, while apply_upload_job_writes takes a batch by key, folds state changes into the begins they
 * follow and commits them in one transaction. jobs_pending then picks the jobs still worth
 * running, by state and number of attempts. A separate parser turns JSON into upload entries and
 * refuses the whole list at the first bad one.
 */
#include "state/resume_store.hpp"

#include <array>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "state/pool.hpp"
#include "state/store_open.hpp"
#include "state/stored_text.hpp"

namespace pmf::state {

namespace {

// SQLite adds a NOT NULL column to an existing table only with a default that is not NULL. The 0
// also makes old rows count as not yet tried in jobs_pending.
constexpr std::array<std::string_view, 2> kAlters = {
    "ALTER TABLE upload_jobs ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE upload_jobs ADD COLUMN last_error TEXT",
};

constexpr std::string_view kSelectJob = "SELECT * FROM upload_jobs WHERE key = ?";

// The lookup below settles a conflict, so two callers with one key both
// get the stored row instead of a UNIQUE failure.
constexpr std::string_view kInsertJob =
    "INSERT INTO upload_jobs\n"
    "             "
    "(project_prefix,key,upload_id,part_size,total_size,full_object_crc,source_path,source_size,source_mtime,sts_"
    "expiry,state)\n"
    "             VALUES (?,?,?,?,?,?,?,?,?,?,?)\n"
    "             ON CONFLICT(key) DO NOTHING";
// The same row, or the CRC of it on a row the key already has, which takes
// the row's state only when the last parameter says so (a state a later
// write of the same batch gave it).
constexpr std::string_view kBeginJob =
    "INSERT INTO upload_jobs\n"
    "             "
    "(project_prefix,key,upload_id,part_size,total_size,full_object_crc,source_path,source_size,source_mtime,sts_"
    "expiry,state)\n"
    "             VALUES (?,?,?,?,?,?,?,?,?,?,?)\n"
    "             ON CONFLICT(key) DO UPDATE SET full_object_crc = excluded.full_object_crc,\n"
    "               state = CASE WHEN ?12 THEN excluded.state ELSE upload_jobs.state END";
// Overwrites the columns listed, while `id`, `attempts` and `last_error` of an existing row stay.
// Because the id survives, upload_parts rows stored under it still refer to this job, and the
// statement does not remove them.
constexpr std::string_view kReplaceJob =
    "INSERT INTO upload_jobs\n"
    "             "
    "(project_prefix,key,upload_id,part_size,total_size,full_object_crc,source_path,source_size,source_mtime,sts_"
    "expiry,state)\n"
    "             VALUES (?,?,?,?,?,?,?,?,?,?,?)\n"
    "             ON CONFLICT(key) DO UPDATE SET project_prefix = excluded.project_prefix,\n"
    "               upload_id = excluded.upload_id, part_size = excluded.part_size,\n"
    "               total_size = excluded.total_size, full_object_crc = excluded.full_object_crc,\n"
    "               source_path = excluded.source_path, source_size = excluded.source_size,\n"
    "               source_mtime = excluded.source_mtime, sts_expiry = excluded.sts_expiry, state = excluded.state";

// The writes of a batch as statements: a key's state writes that follow its
// begin fold into it (most files of a batch begin and end in it), up to the
// key's next other write, which keeps its place.
struct JobStatement {
  // Points into the vector given to fold_job_writes, which has to outlive the statements.
  const UploadJobWrite* write;
  // The last state write folded into this begin or replace. Empty means that none followed, and
  // the state of the row itself applies.
  std::optional<UploadJobState> folded;  // of a begin
};
// For one key, the writes begin, state complete, unsent, state complete become three statements: a
// begin carrying complete, the unsent, and a state write of its own. Writes of other keys in
// between do not disturb the folding, since it is tracked per key.
std::vector<JobStatement> fold_job_writes(const std::vector<UploadJobWrite>& writes) {
  std::vector<JobStatement> out;
  out.reserve(writes.size());
  // The keys are views into `writes`, so no strings are copied. An entry exists only while a later
  // state write may still be folded into that statement.
  std::map<std::string_view, std::size_t> open_begin;  // key -> its begin in `out`
  for (const auto& w : writes) {
    const std::string_view key = w.row.key;
    if (w.kind == UploadJobWrite::Kind::state) {
      if (auto it = open_begin.find(key); it != open_begin.end()) {
        // A later state overwrites an earlier folded one, which gives the same end state as
        // running them one after the other.
        out[it->second].folded = w.state;
        continue;
      }
    } else {
      // Another kind of write closes the key's begin. Without this, a state write after an unsent
      // would be folded back to before it, and the unsent would then win although it came first.
      open_begin.erase(key);
    }
    // Taken before the push, so out.size() is the index this statement is about to get. A replace
    // opens folding just as a begin does.
    if (w.kind == UploadJobWrite::Kind::begin || w.kind == UploadJobWrite::Kind::replace) open_begin[key] = out.size();
    out.push_back({&w, std::nullopt});
  }
  return out;
}

// Used in both directions. `unknown` has no entry, so it can come out of a read but has no text to
// be written as.
constexpr StoredTexts<UploadJobState> kUploadJobStates[] = {
    {UploadJobState::uploading, "uploading"}, {UploadJobState::unsent, "unsent"},
    {UploadJobState::complete, "complete"},   {UploadJobState::skipped, "skipped"},
    {UploadJobState::failed, "failed"},
};

// The text a job state is written as; a state read from a text no build
// wrote is never written back.
std::string_view job_state_to_store(UploadJobState state) {
  return text_to_store(kUploadJobStates, state, "an upload job's state must be known to be written");
}

// The `attempts` column is read without a fallback, so the migration in open must have run first.
// `last_error` is not part of the row and stays in the table.
UploadJobRow decode_upload_job_row(const Row& r) {
  UploadJobRow j;
  j.id = r.i64("id");
  j.project_prefix = r.text("project_prefix");
  j.key = r.text("key");
  j.upload_id = r.text("upload_id");
  j.part_size = r.i64("part_size");
  j.total_size = r.i64("total_size");
  j.full_object_crc = r.opt_u32("full_object_crc");
  j.source_path = r.text("source_path");
  j.source_size = r.i64("source_size");
  j.source_mtime = r.i64("source_mtime");
  j.sts_expiry = r.opt_i64("sts_expiry");
  // A text outside the table gives `unknown` instead of failing the read, so the other jobs of a
  // listing still come through.
  j.state = value_of_stored_text(kUploadJobStates, r.text("state")).value_or(UploadJobState::unknown);
  j.attempts = r.i64("attempts");
  return j;
}

constexpr StoredTexts<UploadPartState> kUploadPartStates[] = {{UploadPartState::completed, "completed"}};

UploadPartRow decode_upload_part_row(const Row& r) {
  // The fields are filled by position, so their order has to follow the declaration of
  // UploadPartRow.
  return UploadPartRow{r.u32("part_number"), r.text("etag"), r.u32("crc32"), r.i64("size"),
                       value_of_stored_text(kUploadPartStates, r.text("state")).value_or(UploadPartState::unknown)};
}

// Takes a connection and not the pool, so that insert_upload_job and select_upload_jobs can do
// several steps on the one they hold.
std::optional<UploadJobRow> select_job_on(Connection& c, std::string_view key) {
  return util::with_context("select upload_job", [&]() -> std::optional<UploadJobRow> {
    auto q = c.query(kSelectJob, key);
    if (auto row = q.next()) return decode_upload_job_row(*row);
    return std::nullopt;
  });
}

std::int64_t require_existing_id(const UploadJobRow& row) {
  if (!row.id) throw util::Error("existing job missing id");
  return *row.id;
}

}  // namespace

std::string_view upload_job_state_text(UploadJobState state) {
  return stored_text_of(kUploadJobStates, state, "unknown");
}

ResumeStore ResumeStore::open(const std::string& db_path) {
  auto pool = open_store_pool(db_path, Synchronous::normal, 4);
  // Has to finish before the store is handed out, because the job decoder and jobs_pending both
  // rely on the `attempts` column.
  run_guarded_alters(*pool, kAlters, fatal_alter("upload_jobs migration failed"));
  return ResumeStore(std::move(pool));
}

std::optional<UploadJobRow> ResumeStore::select_upload_job(std::string_view key) const {
  return pool_->with([&](Connection& c) { return select_job_on(c, key); });
}

// The answer lines up with `keys` by index: a key without a row gives an empty entry, and a
// repeated key is answered each time. The lookups share one connection.
std::vector<std::optional<UploadJobRow>> ResumeStore::select_upload_jobs(const std::vector<std::string>& keys) const {
  return pool_->with([&](Connection& c) {
    std::vector<std::optional<UploadJobRow>> rows;
    rows.reserve(keys.size());
    for (const auto& k : keys) rows.push_back(select_job_on(c, k));
    return rows;
  });
}

std::int64_t ResumeStore::insert_upload_job(const UploadJobRow& job) const {
  // Converted before any query, so an unwritable state is refused even when the key already has a
  // row.
  const std::string_view state = job_state_to_store(job.state);
  return pool_->with([&](Connection& c) -> std::int64_t {
    // An existing row is answered as it stands: nothing of `job` is written to it, not even its
    // state or upload id. Callers who want the new values stored use a replace write.
    if (auto found = select_job_on(c, job.key)) return require_existing_id(*found);
    // One changed row means this call inserted it; zero means the key was taken between the lookup
    // above and this statement.
    bool inserted = util::with_context("insert upload_job", [&] {
      return c.execute(kInsertJob, job.project_prefix, job.key, job.upload_id, job.part_size, job.total_size,
                       job.full_object_crc, job.source_path, job.source_size, job.source_mtime, job.sts_expiry,
                       state) == 1;
    });
    // Valid only after a real insert and on this same connection. After a conflict it would still
    // hold the id of some earlier insert, which is why the other path looks the row up.
    if (inserted) return c.last_insert_rowid();
    // The second lookup finds the row that got in first, so both callers end with the same id. It
    // may be gone again by now, and that is reported as an error.
    auto winner = select_job_on(c, job.key);
    if (!winner) throw util::Error("existing job missing id");
    return require_existing_id(*winner);
  });
}

// Raises `attempts` along with the state, and jobs_pending stops offering the job once that count
// reaches MAX_RUN_ROUNDS. An absent error clears the stored one.
void ResumeStore::mark_job_unsent(std::int64_t id, const std::optional<std::string>& last_error) const {
  util::with_context("mark job unsent", [&] {
    pool_->with([&](Connection& c) {
      c.execute("UPDATE upload_jobs SET state = 'unsent', attempts = attempts + 1, last_error = ? WHERE id = ?",
                last_error, id);
    });
  });
}

// Changes the state alone: `attempts` and `last_error` stay, so this does not count as a failed
// round the way mark_job_unsent does.
void ResumeStore::update_upload_job_state(std::int64_t id, UploadJobState state) const {
  const std::string_view text = job_state_to_store(state);
  util::with_context("update job state", [&] {
    pool_->with([&](Connection& c) { c.execute("UPDATE upload_jobs SET state = ? WHERE id = ?", text, id); });
  });
}

void ResumeStore::update_full_crc(std::int64_t id, std::uint32_t crc) const {
  util::with_context("update full crc", [&] {
    pool_->with([&](Connection& c) { c.execute("UPDATE upload_jobs SET full_object_crc = ? WHERE id = ?", crc, id); });
  });
}

void ResumeStore::apply_upload_job_writes(const std::vector<UploadJobWrite>& writes) const {
  if (writes.empty()) return;
  // Refused before the transaction opens, so a refused batch writes nothing.
  for (const auto& w : writes) {
    // The row's own state is checked even where a folded state will replace it later. The results
    // are dropped, as the calls serve only for their refusal.
    if (w.kind == UploadJobWrite::Kind::begin || w.kind == UploadJobWrite::Kind::replace)
      job_state_to_store(w.row.state);
    if (w.kind == UploadJobWrite::Kind::state) job_state_to_store(w.state);
  }
  util::with_context("update upload_jobs", [&] {
    pool_->with([&](Connection& c) {
      // The writes take effect together at the commit, so a reader does not see half a batch. One
      // commit for many files also spares a disk sync per job.
      Transaction tx(c);
      for (const auto& [write, folded] : fold_job_writes(writes)) {
        const UploadJobWrite& w = *write;
        const UploadJobRow& j = w.row;
        switch (w.kind) {
          case UploadJobWrite::Kind::begin:
            // The last argument is the ?12 flag, 1 when a state was folded in. For a key already
            // stored as complete, a begin alone updates the CRC and leaves it complete, while a
            // begin followed by skipped makes it skipped. A new key takes the state passed here in
            // both cases.
            c.execute(kBeginJob, j.project_prefix, j.key, j.upload_id, j.part_size, j.total_size, j.full_object_crc,
                      j.source_path, j.source_size, j.source_mtime, j.sts_expiry,
                      job_state_to_store(folded.value_or(j.state)), std::int64_t{folded.has_value()});
            break;
          case UploadJobWrite::Kind::replace:
            // Needs no flag: a replace sets the state in any case, to the folded one if there is
            // one.
            c.execute(kReplaceJob, j.project_prefix, j.key, j.upload_id, j.part_size, j.total_size, j.full_object_crc,
                      j.source_path, j.source_size, j.source_mtime, j.sts_expiry,
                      job_state_to_store(folded.value_or(j.state)));
            break;
          case UploadJobWrite::Kind::state:
            // Goes by key, as the batch knows no row ids. A key without a row is passed over
            // without an error.
            c.execute("UPDATE upload_jobs SET state = ? WHERE key = ?", job_state_to_store(w.state), j.key);
            break;
          case UploadJobWrite::Kind::unsent:
            // The same change as mark_job_unsent, found by key. It is not folded, because the
            // raised attempt count has to happen in its place in the order.
            c.execute("UPDATE upload_jobs SET state = 'unsent', attempts = attempts + 1, last_error = ? WHERE key = ?",
                      w.last_error, j.key);
            break;
        }
      }
      tx.commit();
    });
  });
}

void ResumeStore::set_upload_id(std::int64_t id, const std::string& upload_id) const {
  util::with_context("set upload id", [&] {
    pool_->with([&](Connection& c) { c.execute("UPDATE upload_jobs SET upload_id = ? WHERE id = ?", upload_id, id); });
  });
}

void ResumeStore::delete_upload_job(std::int64_t id) const {
  util::with_context("delete job", [&] {
    pool_->with([&](Connection& c) { c.execute("DELETE FROM upload_jobs WHERE id = ?", id); });
  });
}

void ResumeStore::insert_upload_part(std::int64_t job_id, const UploadPartRow& p) const {
  // Checked before a connection is taken, so a part of unknown state does not reach the table.
  const std::string_view state =
      text_to_store(kUploadPartStates, p.state, "an upload part's state must be known to be written");
  util::with_context("insert upload_part", [&] {
    pool_->with([&](Connection& c) {
      // OR REPLACE removes a stored row that conflicts with the new one and inserts afresh, so
      // recording a part again takes the new etag and CRC instead of failing.
      c.execute(
          "INSERT OR REPLACE INTO upload_parts (job_id,part_number,etag,crc32,size,state)\n"
          "             VALUES (?,?,?,?,?,?)",
          job_id, p.part_number, p.etag, p.crc32, p.size, state);
    });
  });
}

std::vector<UploadPartRow> ResumeStore::select_upload_parts(std::int64_t job_id) const {
  return util::with_context("select upload_parts", [&] {
    return pool_->with([&](Connection& c) {
      std::vector<UploadPartRow> out;
      // Sorted by part number, so the order in which the parts finished does not matter to the
      // caller.
      auto q = c.query(
          "SELECT part_number,etag,crc32,size,state FROM upload_parts WHERE job_id = ? ORDER BY part_number", job_id);
      while (auto r = q.next()) out.push_back(decode_upload_part_row(*r));
      return out;
    });
  });
}

std::vector<UploadJobRow> ResumeStore::jobs_pending() const {
  return util::with_context("select pending upload_jobs", [&] {
    return pool_->with([&](Connection& c) {
      std::vector<UploadJobRow> out;
      // Names the settled states instead of the open ones, so a job whose stored text is not
      // recognised is still offered, with state `unknown`. A job at the attempt limit is left out
      // although its state stays unsent; no replace write resets that count.
      auto q = c.query("SELECT * FROM upload_jobs WHERE state NOT IN ('complete','failed','skipped') AND attempts < ?",
                       MAX_RUN_ROUNDS);
      while (auto r = q.next()) out.push_back(decode_upload_job_row(*r));
      return out;
    });
  });
}

std::vector<std::string> ResumeStore::select_completed_keys(std::string_view project_prefix) const {
  return util::with_context("select completed upload_jobs for prefix", [&] {
    return pool_->with([&](Connection& c) {
      std::vector<std::string> out;
      // Compares the stored project prefix as a whole, so projects below a longer prefix are not
      // included.
      auto q = c.query("SELECT key FROM upload_jobs WHERE project_prefix = ? AND state = 'complete'", project_prefix);
      while (auto r = q.next()) out.push_back(r->text("key"));
      return out;
    });
  });
}

std::int64_t ResumeStore::count_completed_under(std::string_view key_prefix) const {
  return util::with_context("count completed upload_jobs under a folder", [&] {
    return pool_->with([&](Connection& c) {
      auto q = c.query("SELECT COUNT(*) FROM upload_jobs WHERE state = 'complete' AND substr(key, 1, ?) = ?",
                       static_cast<std::int64_t>(key_prefix.size()), key_prefix);
      auto r = q.next();
      // COUNT(*) answers one row even when nothing matches, so the 0 after the colon is a mere
      // fallback.
      return r ? r->i64_at(0) : 0;
    });
  });
}

void ResumeStore::insert_roots(const std::vector<UploadRootRow>& roots) const {
  pool_->with([&](Connection& c) {
    // Held by pointer so that the transaction outlives this lambda. That lets begin, inserts and
    // commit each fail under their own context.
    auto tx = util::with_context("begin insert_roots", [&] { return std::make_unique<Transaction>(c); });
    util::with_context("insert upload_root", [&] {
      for (const auto& r : roots) {
        // OR IGNORE keeps a stored root that conflicts, with its old source path and size.
        // upsert_upload_roots is the variant that refreshes them.
        c.execute("INSERT OR IGNORE INTO upload_roots (project_prefix,source_path,rel,size) VALUES (?,?,?,?)",
                  r.project_prefix, r.source_path, r.rel, r.size);
      }
    });
    util::with_context("commit insert_roots", [&] { tx->commit(); });
  });
}

std::vector<UploadRootRow> ResumeStore::select_upload_roots() const {
  return util::with_context("select upload_roots", [&] {
    return pool_->with([&](Connection& c) {
      std::vector<UploadRootRow> out;
      // No ORDER BY, so callers must not rely on the order of the rows.
      auto q = c.query("SELECT project_prefix,source_path,rel,size FROM upload_roots");
      while (auto r = q.next()) {
        out.push_back(UploadRootRow{r->text("project_prefix"), r->text("source_path"), r->text("rel"), r->i64("size")});
      }
      return out;
    });
  });
}

void ResumeStore::delete_upload_roots(std::string_view project_prefix) const {
  util::with_context("delete upload_roots", [&] {
    pool_->with([&](Connection& c) { c.execute("DELETE FROM upload_roots WHERE project_prefix = ?", project_prefix); });
  });
}

void ResumeStore::upsert_upload_roots(const std::vector<UploadRootRow>& rows) const {
  pool_->with([&](Connection& c) {
    auto tx = util::with_context("begin insert_roots", [&] { return std::make_unique<Transaction>(c); });
    util::with_context("insert upload_root", [&] {
      // The pairs are views into `rows`, which outlives the set.
      std::set<std::pair<std::string_view, std::string_view>> seen;
      for (const auto& r : rows) {
        // Within one call the first row of a (project_prefix, rel) pair wins. If "a" comes with
        // size 5 and then with size 9, 5 is stored; without the check the second upsert would
        // overwrite it.
        if (!seen.emplace(r.project_prefix, r.rel).second) continue;
        c.execute(
            "INSERT INTO upload_roots (project_prefix,source_path,rel,size) VALUES (?,?,?,?) "
            "ON CONFLICT (project_prefix, rel) DO UPDATE SET source_path = excluded.source_path, size = excluded.size",
            r.project_prefix, r.source_path, r.rel, r.size);
      }
    });
    util::with_context("commit insert_roots", [&] { tx->commit(); });
  });
}

// The choice is made by a callback, which SQL cannot run, so the rows are read and tested here.
// `matches` runs inside the open transaction, and if it throws, the commit is not reached.
void ResumeStore::delete_upload_roots_where(std::string_view project_prefix,
                                            const std::function<bool(std::string_view rel)>& matches) const {
  util::with_context("delete upload_roots", [&] {
    pool_->with([&](Connection& c) {
      Transaction tx(c);
      // Ids are collected first and deleted after the block has closed the query, so no rows are
      // removed from under a running read.
      std::vector<std::int64_t> ids;
      {
        auto q = c.query("SELECT id, rel FROM upload_roots WHERE project_prefix = ?", project_prefix);
        while (auto r = q.next())
          if (matches(r->text("rel"))) ids.push_back(r->i64("id"));
      }
      for (auto id : ids) c.execute("DELETE FROM upload_roots WHERE id = ?", id);
      tx.commit();
    });
  });
}

void ResumeStore::set_aside_unfinished_jobs(const std::vector<std::string>& keys) const {
  if (keys.empty()) return;
  util::with_context("set aside upload_jobs", [&] {
    pool_->with([&](Connection& c) {
      Transaction tx(c);
      // Jobs that are complete or failed keep their state, as that result still counts. The others
      // become skipped, which takes them out of jobs_pending; keys without a row change nothing.
      for (const auto& k : keys)
        c.execute("UPDATE upload_jobs SET state = 'skipped' WHERE key = ? AND state NOT IN ('complete','failed')", k);
      tx.commit();
    });
  });
}

// ---- UploadEntry ----

namespace {

// Words the type for the error messages below. Objects are what is left after the other tests.
std::string json_kind(const util::Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "a sequence";
  return "a map";
}

std::string want_string(const util::Json& v, const char* field) {
  if (!v.is_string())
    throw util::Error(std::string("invalid type for `") + field + "`: " + json_kind(v) + ", expected a string");
  return v.get<std::string>();
}

// Null and a missing size mean the same, not known. 12 is accepted, while -1, 1.5 and "12" throw.
std::optional<std::uint64_t> want_size(const util::Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A Json value built from a signed integer is not flagged as unsigned even when it is 0 or more,
  // so it is tested separately before the cast.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  throw util::Error("invalid value for `size`: " + v.dump() + ", expected u64");
}

// Null is refused here, unlike for `size`: an entry without the flag has to leave it out.
bool want_bool(const util::Json& v) {
  if (!v.is_boolean()) throw util::Error("invalid type for `restat`: " + json_kind(v) + ", expected a boolean");
  return v.get<bool>();
}

}  // namespace

// Accepts two shapes, {"path": "/a/b", "rel": "b"} with optional size and restat, or the same
// fields by position as ["/a/b", "b", 12, true]. Unlisted object keys are ignored. An empty list
// gives an empty result.
std::vector<UploadEntry> deserialize_upload_entries(const util::Json& value) {
  if (!value.is_array()) throw util::Error("invalid type: " + json_kind(value) + ", expected a sequence");
  std::vector<UploadEntry> out;
  for (const auto& el : value) {
    UploadEntry e;
    if (el.is_object()) {
      // Presence has to be tested first, since indexing a const JSON object with a missing key is
      // not defined.
      if (!el.contains("path")) throw util::Error("missing field `path`");
      if (!el.contains("rel")) throw util::Error("missing field `rel`");
      e.path = want_string(el["path"], "path");
      e.rel = want_string(el["rel"], "rel");
      if (el.contains("size")) e.size = want_size(el["size"]);
      if (el.contains("restat")) e.restat = want_bool(el["restat"]);
    } else if (el.is_array()) {
      // Path and rel are required, size and restat may be left off from the end. To give restat
      // without a size, the third element has to be null.
      if (el.size() < 2 || el.size() > 4) {
        throw util::Error("invalid length " + std::to_string(el.size()) +
                          ", expected struct UploadEntry with 4 elements");
      }
      e.path = want_string(el[0], "path");
      e.rel = want_string(el[1], "rel");
      if (el.size() > 2) e.size = want_size(el[2]);
      if (el.size() > 3) e.restat = want_bool(el[3]);
    } else {
      throw util::Error("invalid type: " + json_kind(el) + ", expected struct UploadEntry");
    }
    out.push_back(std::move(e));
  }
  return out;
}

void ResumeStore::save_lease_token(std::string_view project_prefix, std::string_view token) const {
  util::with_context("save lease token", [&] {
    pool_->with([&](Connection& c) {
      // Saving again replaces a conflicting stored row, so a renewed token does not fail on the
      // old one.
      c.execute("INSERT OR REPLACE INTO upload_leases (project_prefix, lease_token) VALUES (?, ?)", project_prefix,
                token);
    });
  });
}

std::optional<std::string> ResumeStore::select_lease_token(std::string_view project_prefix) const {
  return util::with_context("select lease token", [&] {
    return pool_->with([&](Connection& c) -> std::optional<std::string> {
      auto q = c.query("SELECT lease_token FROM upload_leases WHERE project_prefix = ?", project_prefix);
      auto r = q.next();
      // No row means no lease is remembered for the project, which is kept apart from a stored
      // empty text.
      if (!r) return std::nullopt;
      return r->text("lease_token");
    });
  });
}

void ResumeStore::forget_lease_token(std::string_view project_prefix, std::string_view token) const {
  util::with_context("forget lease token", [&] {
    pool_->with([&](Connection& c) {
      // The token is part of the condition so that a late release cannot drop a newer lease: after
      // saving A and then B, forgetting A leaves B in place.
      c.execute("DELETE FROM upload_leases WHERE project_prefix = ? AND lease_token = ?", project_prefix, token);
    });
  });
}

}  // namespace pmf::state
