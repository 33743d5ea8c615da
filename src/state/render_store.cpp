/*
 * Stores queued render submissions and the plug-in posts still in flight, in two SQLite tables
 * reached through one shared pool. Opening the store migrates the tables and runs a repair before
 * a caller gets it. A post is recorded with inflight_begin, which remembers the highest queue
 * rowid of that moment, so copies queued afterwards can be told from older ones of the same sid.
 * Queue rows start from insert_render_job and are settled by mark_submitted or
 * mark_failed_permanent, while a counter shared by copies of the store tells watchers that
 * submitted rows may have changed. Reads go through two decoders that tolerate missing later
 * columns and mark unreadable owners.
 */
#include "state/render_store.hpp"

#include <array>
#include <stdexcept>

#include "log/log.hpp"
#include "state/pool.hpp"
#include "state/render_registries.hpp"
#include "state/store_open.hpp"
#include "state/stored_text.hpp"

namespace pmf::state {

namespace {

// These columns are nullable and have no default, so rows stored before them read NULL. A NULL
// owner means unstamped, which is why the account query falls back to the space prefix for such
// rows.
constexpr std::array<std::string_view, 6> kAlters = {
    "ALTER TABLE render_submission_jobs ADD COLUMN owner_user_id INTEGER",
    "ALTER TABLE render_submission_jobs ADD COLUMN last_error_code TEXT",
    "ALTER TABLE plugin_submit_inflight ADD COLUMN owner_user_id INTEGER",
    "ALTER TABLE plugin_submit_inflight ADD COLUMN owner_space_prefix TEXT",
    "ALTER TABLE plugin_submit_inflight ADD COLUMN queue_mark INTEGER",
    "ALTER TABLE plugin_submit_inflight ADD COLUMN last_error_code TEXT",
};

// A backend job id proves the job was made, so it outweighs the failed state. Running it again at
// the next open changes nothing, because repaired rows no longer match. The row keeps its
// last_error.
constexpr std::string_view kRepairRefusedWithJob =
    "UPDATE render_submission_jobs SET state='submitted'\n"
    "         WHERE state='failed_permanent' AND backend_job_id IS NOT NULL";

constexpr std::string_view kLogTarget = "pmf_desktop_lib::state::render_store";

// Runs one statement on a pooled connection and drops the number of rows changed. Callers built on
// it therefore give no sign when their WHERE clause matched nothing; writes whose count matters
// call execute themselves.
template <class... Args>
void exec_in(Pool& pool, std::string_view context, std::string_view sql, const Args&... args) {
  util::with_context(context, [&] { pool.with([&](Connection& c) { c.execute(sql, args...); }); });
}

// Reads an optional column that may be missing from a damaged or old file.
template <class F>
auto try_read(F&& f, std::string& err) -> std::optional<decltype(f())> {
  // For a nullable column the result is an optional inside an optional: an empty outer one means
  // the read threw, an empty inner one means the column holds NULL. Callers that must tell the two
  // apart test the outer one first.
  try {
    return f();
  } catch (const std::exception& e) {
    err = util::error_chain_text(e);
    return std::nullopt;
  }
}

}  // namespace

namespace {

// `unknown` is left out on purpose: writing it finds no text, and reading a text that is not
// listed gives no value. A new state needs an entry here, or its rows would read back as unknown.
constexpr StoredTexts<RenderJobState> kRenderJobStates[] = {
    {RenderJobState::pending, "pending"},
    {RenderJobState::submitted, "submitted"},
    {RenderJobState::failed_permanent, "failed_permanent"},
};

// An unlisted text becomes `unknown` instead of an exception, so one odd row does not make a whole
// listing fail.
RenderJobState render_job_state_of(std::string_view text) {
  return value_of_stored_text(kRenderJobStates, text).value_or(RenderJobState::unknown);
}

}  // namespace

std::string_view render_job_state_text(RenderJobState s) { return stored_text_of(kRenderJobStates, s, "unknown"); }

// The base columns are read directly, and a failure there ends the decode and with it the listing
// under way. The two columns added by migration go through try_read, so their absence costs the
// field and not the row.
RenderJobRow decode_render_job_row(const Row& r) {
  RenderJobRow j;
  j.job_id = r.text("job_id");
  j.idempotency_key = r.text("idempotency_key");
  j.dcc = r.text("dcc");
  j.space_prefix = r.text("space_prefix");
  j.payload_json = r.text("payload_json");
  j.package_job_id = r.opt_text("package_job_id");
  j.state = render_job_state_of(r.text("state"));
  j.backend_job_id = r.opt_i64("backend_job_id");
  j.attempts = r.i64("attempts");
  j.last_error = r.opt_text("last_error");
  j.created_at = r.i64("created_at");
  // Without the column (a file the migration has not reached) the row has no code.
  std::string code_err;
  // value_or flattens the nested optional: a failed read and a stored NULL both end as no code.
  // The error text is dropped, since nothing depends on telling them apart here.
  j.last_error_code = try_read([&] { return r.opt_text("last_error_code"); }, code_err).value_or(std::nullopt);
  std::string err;
  auto owner = try_read([&] { return r.opt_i64("owner_user_id"); }, err);
  // Tests the outer optional, so a NULL owner takes this branch and stays absent, meaning
  // unstamped. An unreadable owner gets the sentinel instead; leaving it absent would make the row
  // look free for anyone to take.
  if (owner) {
    j.owner_user_id = *owner;
  } else {
    log::warn(kLogTarget, "render queue row: owner unreadable — kept, never driven", {log::display("error", err)});
    j.owner_user_id = kUnreadableOwner;
  }
  return j;
}

InflightSubmitRow decode_inflight_row(const Row& r) {
  InflightSubmitRow s;
  s.sid = r.text("sid");
  s.scene_name = r.text("scene_name");
  s.client_id = r.opt_text("client_id");
  std::string derived_err;
  // An unreadable flag reads as false, so the row is then handled as one whose sid was not
  // derived.
  s.sid_derived = try_read([&] { return r.boolean("sid_derived"); }, derived_err).value_or(false);
  s.attempts = r.i64("attempts");
  s.last_error = r.opt_text("last_error");
  std::string code_err;
  s.last_error_code = try_read([&] { return r.opt_text("last_error_code"); }, code_err).value_or(std::nullopt);
  s.created_at = r.i64("created_at");
  std::string user_err, prefix_err;
  auto user = try_read([&] { return r.opt_i64("owner_user_id"); }, user_err);
  auto prefix = try_read([&] { return r.opt_text("owner_space_prefix"); }, prefix_err);
  // One unreadable column spoils the whole owner, even if the other was read. Half an owner could
  // match the wrong account, so the pair is replaced by the sentinel and an empty prefix.
  if (!user || !prefix) {
    log::warn(kLogTarget, "in-flight row: owner unreadable — kept, never driven",
              {log::display("prefix_err", prefix ? std::string() : prefix_err),
               log::display("user_id_err", user ? std::string() : user_err)});
    s.owner = InflightOwner{kUnreadableOwner, ""};
  } else if (*user || *prefix) {
    // One of the two columns is enough to count as stamped. After inflight_begin by user 7 the
    // prefix is still NULL, which gives {7, ""}; with both columns NULL the owner stays absent.
    s.owner = InflightOwner{*user, prefix->value_or("")};
  }
  return s;
}

// Copies of a store share the pool, the registries and the submitted counter through their shared
// pointers. A second store built from the same pool gets its own registries and counter, so it
// would not notice the first one's changes.
RenderJobStore::RenderJobStore(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)), registries_(std::make_shared<RenderRegistries>()) {}

RenderJobStore RenderJobStore::open(const std::string& db_path) {
  auto pool = open_store_pool(db_path, Synchronous::full, 4);
  // Rethrows with the statement as context, so an alter failure that reaches this handler ends the
  // open and the message names the column that could not be added.
  run_guarded_alters(*pool, kAlters, [](std::string_view stmt, const std::exception&) {
    util::rethrow_with_context(std::string(stmt));
  });
  // Runs before the store object exists, so no caller can read the rows in their unrepaired state.
  // This is also why the submitted counter need not move for it.
  util::with_context("a refused row that carries a job id reads as that job",
                     [&] { pool->with([](Connection& c) { c.execute(kRepairRefusedWithJob); }); });
  return RenderJobStore(std::move(pool));
}

std::optional<RenderJobRow> RenderJobStore::select_render_job(std::string_view job_id) const {
  return util::with_context("select render job", [&] {
    return pool_->with([&](Connection& c) -> std::optional<RenderJobRow> {
      auto q = c.query("SELECT * FROM render_submission_jobs WHERE job_id = ?", job_id);
      if (auto r = q.next()) return decode_render_job_row(*r);
      return std::nullopt;
    });
  });
}

std::int64_t RenderJobStore::insert_render_job(const RenderJobRow& j) const {
  // Without this check render_job_state_text would answer "unknown" and that word would be stored,
  // a row that neither the pending nor the submitted queries would ever pick up.
  if (j.state == RenderJobState::unknown)
    throw std::invalid_argument("enqueue render job: no stored text for 'unknown'");
  // The conflict clause covers the idempotency key alone, so a repeated enqueue leaves the first
  // row as it was and answers 0. A breach of any other constraint still throws.
  auto written = util::with_context("enqueue render job", [&] {
    return pool_->with([&](Connection& c) {
      return c.execute(
          "INSERT INTO render_submission_jobs (job_id, idempotency_key, dcc, space_prefix, payload_json,\n"
          "  package_job_id, state, backend_job_id, attempts, last_error, created_at, updated_at, owner_user_id,\n"
          "  last_error_code)\n"
          "  VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?, ?)\n"
          "  ON CONFLICT(idempotency_key) DO NOTHING",
          j.job_id, j.idempotency_key, j.dcc, j.space_prefix, j.payload_json, j.package_job_id,
          render_job_state_text(j.state), j.backend_job_id, j.attempts, j.last_error, j.owner_user_id,
          j.last_error_code);
    });
  });
  // Moves after the write, so a watcher that sees the new count can already read the row. It goes
  // by the state passed in and not by `written`, so a taken key moves it as well; a watcher then
  // rereads an unchanged set.
  if (j.state == RenderJobState::submitted) submitted_changes_->fetch_add(1);
  return written;
}

std::vector<RenderJobRow> RenderJobStore::select_pending_render_jobs() const {
  return util::with_context("select pending render jobs", [&] {
    return pool_->with([&](Connection& c) {
      std::vector<RenderJobRow> out;
      // Rows are never deleted, so rowid is insertion order: created_at is
      // always 0 and job_id is a random key.
      auto q = c.query("SELECT * FROM render_submission_jobs WHERE state = 'pending' ORDER BY created_at, rowid");
      while (auto r = q.next()) out.push_back(decode_render_job_row(*r));
      return out;
    });
  });
}

std::vector<RenderJobRow> RenderJobStore::select_account_render_jobs(std::optional<std::int64_t> user_id,
                                                                     std::string_view space_prefix,
                                                                     std::int64_t limit) const {
  return util::with_context("select the account's recent render jobs", [&] {
    return pool_->with([&](Connection& c) {
      std::vector<RenderJobRow> out;
      // An absent user id binds NULL, and a comparison with NULL is not true, so only the prefix
      // branch can match then. With user 7 and prefix "a/", a row of owner 7 matches, an unstamped
      // row under "a/" matches, and a row of owner 9 under "a/" does not. SQLite takes a negative
      // limit as no limit.
      auto q = c.query(
          "SELECT * FROM render_submission_jobs\n"
          "         WHERE (owner_user_id IS NOT NULL AND owner_user_id = ?)\n"
          "            OR (owner_user_id IS NULL AND space_prefix <> '' AND space_prefix = ?)\n"
          "         ORDER BY rowid DESC LIMIT ?",
          user_id, space_prefix, limit);
      while (auto r = q.next()) out.push_back(decode_render_job_row(*r));
      return out;
    });
  });
}

// Leaves `attempts` alone, because a note is not a failed try. The code is cleared so that the
// code of an earlier failure does not stand beside the new text.
void RenderJobStore::note_pending_render_job(std::string_view job_id, std::string_view note) const {
  exec_in(*pool_, "note owner mismatch",
          "UPDATE render_submission_jobs SET last_error=?, last_error_code=NULL WHERE job_id=? AND state='pending'",
          note, job_id);
}

// Shared body of the two public lookups below, which differ in the context that an error carries.
// Newest copy first, by rowid.
std::vector<RenderJobRow> RenderJobStore::by_package(std::string_view context, std::string_view package_job_id) const {
  return util::with_context(context, [&] {
    return pool_->with([&](Connection& c) {
      std::vector<RenderJobRow> out;
      auto q =
          c.query("SELECT * FROM render_submission_jobs WHERE package_job_id = ? ORDER BY rowid DESC", package_job_id);
      while (auto r = q.next()) out.push_back(decode_render_job_row(*r));
      return out;
    });
  });
}

std::vector<RenderJobRow> RenderJobStore::select_render_jobs_by_package(std::string_view package_job_id) const {
  return by_package("select render jobs by package_job_id", package_job_id);
}

std::vector<RenderJobRow> RenderJobStore::select_submission_copies(std::string_view package_job_id) const {
  return by_package("select the copies of a submission", package_job_id);
}

// An absent result and an empty list mean different things: absent says there is no marked
// in-flight row to judge by, empty says the post is known but has queued no copy yet.
std::optional<std::vector<RenderJobRow>> RenderJobStore::select_copies_of_inflight_post(std::string_view sid) const {
  return util::with_context("select the copies of the in-flight post", [&] {
    return pool_->with([&](Connection& c) -> std::optional<std::vector<RenderJobRow>> {
      {
        // The inner block ends this query before the next one starts on the same connection. Its
        // row is tested for existence only; the join below reads the mark itself.
        auto mark =
            c.query("SELECT queue_mark FROM plugin_submit_inflight WHERE sid = ? AND queue_mark IS NOT NULL", sid);
        if (!mark.next()) return std::nullopt;
      }
      std::vector<RenderJobRow> out;
      // With a mark of 12, copies of the sid at rowids 9 and 14 give just the one at 14: the copy
      // at 9 was queued by an earlier post under the same sid.
      auto q = c.query(
          "SELECT j.* FROM render_submission_jobs j JOIN plugin_submit_inflight i ON i.sid = j.package_job_id\n"
          "         WHERE i.sid = ? AND j.rowid > i.queue_mark ORDER BY j.rowid DESC",
          sid);
      while (auto r = q.next()) out.push_back(decode_render_job_row(*r));
      return out;
    });
  });
}

// Unlike the failure writers, this has no condition on the state. A job that exists at the backend
// settles the row even if it was marked failed before. `attempts` is kept.
void RenderJobStore::mark_submitted(std::string_view job_id, std::int64_t backend_job_id) const {
  exec_in(*pool_, "mark submitted",
          // The job is made: the failures of the tries before it are over.
          "UPDATE render_submission_jobs SET state='submitted', backend_job_id=?, last_error=NULL, "
          "last_error_code=NULL, updated_at=0 WHERE job_id=?",
          backend_job_id, job_id);
  // Reached only if the update did not throw, and after it, so a reader who sees the new count
  // also finds the row submitted.
  submitted_changes_->fetch_add(1);
}

// The condition on 'pending' keeps a late failure report from putting an error on a row that has
// been submitted meanwhile.
void RenderJobStore::set_render_job_error(std::string_view job_id, std::string_view error,
                                          std::string_view code) const {
  exec_in(*pool_, "set render job error",
          "UPDATE render_submission_jobs SET last_error=?, last_error_code=?, attempts=attempts+1 "
          "WHERE job_id=? AND state='pending'",
          error, code, job_id);
}

// Counts the last try and takes the row out of select_pending_render_jobs in the same statement. A
// row that is already submitted is left as it is.
void RenderJobStore::mark_failed_permanent(std::string_view job_id, std::string_view error,
                                           std::string_view code) const {
  exec_in(*pool_, "mark failed_permanent",
          "UPDATE render_submission_jobs SET state='failed_permanent', last_error=?, last_error_code=?, "
          "attempts=attempts+1 WHERE job_id=? AND state='pending'",
          error, code, job_id);
}

bool RenderJobStore::is_backend_job_submitted(std::int64_t backend_job_id) const {
  // Backend ids start at 1 for this store, in line with the `> 0` condition of the two set queries
  // below, so smaller values are answered without a query.
  if (backend_job_id < 1) return false;
  return util::with_context("select render job by backend_job_id", [&] {
    return pool_->with([&](Connection& c) {
      auto q = c.query("SELECT 1 FROM render_submission_jobs WHERE backend_job_id = ? AND state = 'submitted' LIMIT 1",
                       backend_job_id);
      return q.next().has_value();
    });
  });
}

std::set<std::int64_t> RenderJobStore::select_submitted_backend_ids() const {
  return util::with_context("select submitted backend ids", [&] {
    return pool_->with([&](Connection& c) {
      std::set<std::int64_t> out;
      // `backend_job_id > 0` also drops NULL, which the decoding to a plain integer could not
      // represent. The set folds rows that share a backend id.
      auto q = c.query(
          "SELECT backend_job_id FROM render_submission_jobs\n"
          "             WHERE state = 'submitted' AND backend_job_id > 0");
      while (auto r = q.next()) out.insert(r->i64("backend_job_id"));
      return out;
    });
  });
}

std::set<std::int64_t> RenderJobStore::select_submitted_backend_ids_of(std::int64_t user_id) const {
  return util::with_context("select the account's submitted backend ids", [&] {
    return pool_->with([&](Connection& c) {
      std::set<std::int64_t> out;
      // Unstamped rows do not match here, since NULL equals no user id. There is no fallback to
      // the space prefix as in select_account_render_jobs.
      auto q = c.query(
          "SELECT backend_job_id FROM render_submission_jobs\n"
          "             WHERE state = 'submitted' AND backend_job_id > 0 AND owner_user_id = ?",
          user_id);
      while (auto r = q.next()) out.insert(r->i64("backend_job_id"));
      return out;
    });
  });
}

std::optional<InflightSubmitRow> RenderJobStore::inflight_get(std::string_view sid) const {
  return util::with_context("inflight get", [&] {
    return pool_->with([&](Connection& c) -> std::optional<InflightSubmitRow> {
      auto q = c.query("SELECT * FROM plugin_submit_inflight WHERE sid=?", sid);
      if (auto r = q.next()) return decode_inflight_row(*r);
      return std::nullopt;
    });
  });
}

void RenderJobStore::inflight_note_error(std::string_view sid, std::string_view error,
                                         const std::optional<std::string>& code, std::int64_t now) const {
  // An absent code is written as NULL and so removes the code of an earlier error. `attempts` does
  // not change; inflight_bump counts the tries.
  exec_in(*pool_, "inflight note error",
          "UPDATE plugin_submit_inflight SET last_error=?, last_error_code=?, updated_at=? WHERE sid=?", error, code,
          now, sid);
}

void RenderJobStore::inflight_unbump(std::string_view sid, std::int64_t now) const {
  // Takes back one inflight_bump but stops at 1, the count inflight_begin stores for the first
  // try: 3 becomes 2, and 1 stays 1.
  exec_in(*pool_, "inflight unbump",
          "UPDATE plugin_submit_inflight SET attempts=MAX(1, attempts-1), updated_at=? WHERE sid=?", now, sid);
}

namespace {

// Overwrites a known sid only when the stored row is unowned, owned by the
// poster, derived, or its owner's copy shows the old attempt settled.
constexpr std::string_view kInflightBegin =
    "INSERT INTO plugin_submit_inflight\n"
    "  (sid, scene_name, client_id, sid_derived, attempts, last_error, created_at, updated_at,\n"
    "   owner_user_id, owner_space_prefix, queue_mark)\n"
    "VALUES (?1, ?2, ?3, ?4, 1, NULL, ?5, ?6, ?7, NULL,\n"
    "        (SELECT COALESCE(MAX(rowid), 0) FROM render_submission_jobs))\n"
    "ON CONFLICT(sid) DO UPDATE SET\n"
    "  attempts = 1, last_error = NULL, last_error_code = NULL, scene_name = excluded.scene_name,\n"
    "  client_id = excluded.client_id, sid_derived = excluded.sid_derived, created_at = excluded.created_at,\n"
    "  updated_at = excluded.updated_at,\n"
    "  owner_user_id = excluded.owner_user_id, owner_space_prefix = NULL, queue_mark = excluded.queue_mark\n"
    "WHERE plugin_submit_inflight.owner_user_id IS NULL\n"
    "   OR plugin_submit_inflight.owner_user_id = excluded.owner_user_id\n"
    "   OR excluded.sid_derived = 1\n"
    "   OR EXISTS (SELECT 1 FROM render_submission_jobs j\n"
    "              WHERE j.package_job_id = plugin_submit_inflight.sid\n"
    "                AND j.backend_job_id IS NOT NULL\n"
    "                AND j.owner_user_id = plugin_submit_inflight.owner_user_id)\n"
    "   OR (EXISTS (SELECT 1 FROM render_submission_jobs j\n"
    "               WHERE j.package_job_id = plugin_submit_inflight.sid\n"
    "                 AND j.owner_user_id = plugin_submit_inflight.owner_user_id\n"
    "                 AND j.rowid > COALESCE(plugin_submit_inflight.queue_mark, 0))\n"
    "       AND NOT EXISTS (SELECT 1 FROM render_submission_jobs j\n"
    "                       WHERE j.package_job_id = plugin_submit_inflight.sid\n"
    "                         AND j.owner_user_id = plugin_submit_inflight.owner_user_id\n"
    "                         AND j.state = 'pending' AND j.backend_job_id IS NULL))";

// The prefix being NULL marks a row that has not been claimed, so a second claim answers 0 even
// for the same user. An absent user id can claim only a row without an owner, because comparing
// with NULL is not true.
constexpr std::string_view kInflightClaim =
    "UPDATE plugin_submit_inflight SET owner_user_id=?, owner_space_prefix=?\n"
    "             WHERE sid=? AND owner_space_prefix IS NULL AND (owner_user_id IS NULL OR owner_user_id=?)";

}  // namespace

// Call this before the post queues its copies, since the mark is the highest rowid at this moment
// (0 for an empty queue). Say the stored row has owner 7 and mark 10, and user 9 posts the same
// underived sid. If owner 7's copy at rowid 12 has failed for good, the row is overwritten and the
// answer is 1; if that copy is still pending without a job id, nothing changes and the answer is
// 0.
std::int64_t RenderJobStore::inflight_begin(std::string_view sid, std::string_view scene_name,
                                            const std::optional<std::string>& client_id, bool sid_derived,
                                            std::int64_t created_at, std::int64_t updated_at,
                                            std::optional<std::int64_t> owner_user_id) const {
  return util::with_context("inflight begin", [&] {
    return pool_->with([&](Connection& c) {
      // The order of the arguments must match ?1 to ?7 in kInflightBegin. The owner prefix is not
      // among them: it is reset to NULL, so inflight_claim can stamp the row afterwards.
      return c.execute(kInflightBegin, sid, scene_name, client_id, sid_derived, created_at, updated_at, owner_user_id);
    });
  });
}

std::int64_t RenderJobStore::inflight_claim(std::optional<std::int64_t> user_id, std::string_view space_prefix,
                                            std::string_view sid) const {
  return util::with_context("inflight claim", [&] {
    // The user id is bound twice, first as the value to store and last as the owner to compare
    // with.
    return pool_->with([&](Connection& c) { return c.execute(kInflightClaim, user_id, space_prefix, sid, user_id); });
  });
}

// The update and the read are separate uses of the pool, so the answer is the count at the time of
// the read. For a missing sid the update changes nothing and the read finds no row.
std::optional<std::int64_t> RenderJobStore::inflight_bump(std::string_view sid, std::int64_t now) const {
  util::with_context("inflight bump", [&] {
    pool_->with([&](Connection& c) {
      c.execute("UPDATE plugin_submit_inflight SET attempts=attempts+1, updated_at=? WHERE sid=?", now, sid);
    });
  });
  return util::with_context("inflight bump fetch", [&] {
    return pool_->with([&](Connection& c) -> std::optional<std::int64_t> {
      auto q = c.query("SELECT attempts FROM plugin_submit_inflight WHERE sid=?", sid);
      if (auto r = q.next()) return r->i64("attempts");
      return std::nullopt;
    });
  });
}

// Removes the in-flight row and with it the queue mark, so select_copies_of_inflight_post has no
// answer for the sid afterwards. The queued copies themselves stay. Answers 0 if the row was
// already gone.
std::int64_t RenderJobStore::inflight_finish(std::string_view sid) const {
  return util::with_context("inflight finish", [&] {
    return pool_->with([&](Connection& c) { return c.execute("DELETE FROM plugin_submit_inflight WHERE sid=?", sid); });
  });
}

std::vector<InflightSubmitRow> RenderJobStore::inflight_pending() const {
  return util::with_context("inflight pending", [&] {
    return pool_->with([&](Connection& c) {
      std::vector<InflightSubmitRow> out;
      // Takes rows of whatever owner, including those decoded with the unreadable-owner sentinel,
      // so the caller has to compare owners before acting on one. Ordering by sid as well keeps
      // rows of equal created_at in a fixed order.
      auto q = c.query("SELECT * FROM plugin_submit_inflight ORDER BY created_at, sid");
      while (auto r = q.next()) out.push_back(decode_inflight_row(*r));
      return out;
    });
  });
}

std::optional<RenderJobRow> RenderJobStore::select_render_job_by_package(std::string_view package_job_id) const {
  return util::with_context("select render job by package_job_id", [&] {
    return pool_->with([&](Connection& c) -> std::optional<RenderJobRow> {
      // The same order as by_package, cut to its first row: the newest copy, whatever its state.
      auto q = c.query("SELECT * FROM render_submission_jobs WHERE package_job_id = ? ORDER BY rowid DESC LIMIT 1",
                       package_job_id);
      if (auto r = q.next()) return decode_render_job_row(*r);
      return std::nullopt;
    });
  });
}

}  // namespace pmf::state
