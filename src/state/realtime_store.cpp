/*
 * Keeps the live job rows, the reconcile cursor and the auto-download settings in SQLite, with
 * statements run on connections borrowed from the pool. Conflict clauses in the SQL settle most
 * races: a job row changes for a newer sequence number, the cursor moves forward, a pinned folder
 * name stays. The cursor also has an in-memory lock and a generation. A reconcile pass reads the
 * generation first and hands it back with its later writes, which are refused once an account
 * switch has raised it or waits for the lock. Copies of a store share the pool, that lock and the
 * choices counter through shared pointers.
 */
#include "state/realtime_store.hpp"

#include <array>
#include <cmath>

#include "state/app_settings.hpp"
#include "state/pool.hpp"
#include "state/store_open.hpp"
#include "util/warn_on_failure.hpp"

namespace pmf::state {

namespace {

// SQLite adds a NOT NULL column only with a non-null default, so rows from before the change read
// 'ticked' and 0. folder_name has no default and reads NULL there, which pin_autodl_folder_name
// takes as not pinned yet.
constexpr std::array<std::string_view, 3> kAlters = {
    "ALTER TABLE auto_download_jobs ADD COLUMN folder_name TEXT",
    "ALTER TABLE auto_download_config ADD COLUMN mode TEXT NOT NULL DEFAULT 'ticked'",
    "ALTER TABLE auto_download_jobs ADD COLUMN opted_out INTEGER NOT NULL DEFAULT 0",
};

// The strict comparison makes replays harmless: with sequence 7 stored, an event with 7 or 5
// changes no row and one with 8 overwrites. user_id is missing from the SET list, so a row keeps
// the user it was inserted with.
constexpr std::string_view kUpsertLiveJob =
    "INSERT INTO live_jobs\n"
    "             (backend_job_id,user_id,status,percent,frame,total_frames,message,last_applied_seq,ts,updated_at)\n"
    "             VALUES (?,?,?,?,?,?,?,?,?,?)\n"
    "             ON CONFLICT(backend_job_id) DO UPDATE SET\n"
    "               status=excluded.status, percent=excluded.percent, frame=excluded.frame,\n"
    "               total_frames=excluded.total_frames, message=excluded.message,\n"
    "               last_applied_seq=excluded.last_applied_seq, ts=excluded.ts, updated_at=excluded.updated_at\n"
    "             WHERE excluded.last_applied_seq > live_jobs.last_applied_seq";

// The connection goes back to the pool when f returns, so f must hand out plain values, not a
// query or row still tied to it. Calling this again inside f would borrow a second connection
// while the first is held.
template <class F>
auto on_pool(Pool& pool, std::string_view context, F&& f) {
  return util::with_context(context, [&] { return pool.with(std::forward<F>(f)); });
}

// The statement must bind one id and have its integer in the first column, which is read by
// position. No row gives nullopt, which callers can tell from a stored 0.
std::optional<std::int64_t> select_one_int(Pool& pool, std::string_view context, std::string_view sql,
                                           std::int64_t id) {
  return on_pool(pool, context, [&](Connection& c) -> std::optional<std::int64_t> {
    auto q = c.query(sql, id);
    if (auto r = q.next()) return r->i64_at(0);
    return std::nullopt;
  });
}

}  // namespace

// Columns are read by name, so SELECT * works whatever order the table has them in. The
// initializers, though, must follow the field order of LiveJobEvent.
LiveJobEvent decode_live_job_row(const Row& r) {
  return LiveJobEvent{
      r.i64("backend_job_id"), r.i64("user_id"),      r.text("status"),          r.f64("percent"), r.i64("frame"),
      r.i64("total_frames"),   r.opt_text("message"), r.i64("last_applied_seq"), r.i64("ts")};
}

RealtimeStore RealtimeStore::open(const std::string& db_path) {
  // The live stream's apply step commits here, and the page waits on it.
  auto pool = open_store_pool(db_path, Synchronous::normal, 4, true);
  // Must be done before a store is handed out: the auto-download statements below name these
  // columns and would fail without them.
  run_guarded_alters(*pool, kAlters, fatal_alter("realtime migration failed"));
  return RealtimeStore(std::move(pool));
}

namespace {

// Works on the caller's connection, so the single and the batch path share one guard, and the
// batch can keep it inside its own transaction. Infinities become 0.0 along with NaN.
bool upsert_live_job_on(Connection& c, const LiveJobEvent& j) {
  // SQLite binds NaN as NULL, which the NOT NULL column refuses.
  double percent = std::isfinite(j.percent) ? j.percent : 0.0;
  // ts is bound twice, the second time as updated_at, so the lists sorted by updated_at follow the
  // event's own time. A count of 0 means the sequence guard refused the event.
  return c.execute(kUpsertLiveJob, j.job_id, j.user_id, j.status.text, percent, j.frame, j.total_frames, j.message,
                   j.seq, j.ts, j.ts) > 0;
}

}  // namespace

bool RealtimeStore::upsert_live_job(const LiveJobEvent& j) const {
  return on_pool(*pool_, "apply live_job update", [&](Connection& c) { return upsert_live_job_on(c, j); });
}

// The result can be shorter than the input: if the third of five events throws, changed has two
// answers, failure is set and those two are still committed. A stop for an account switch also
// shortens it but leaves failure empty, so callers must compare sizes.
RealtimeStore::LandedJobs RealtimeStore::upsert_live_jobs(const std::vector<LiveJobEvent>& events) const {
  return on_pool(*pool_, "apply live_job update", [&](Connection& c) {
    LandedJobs out;
    out.changed.reserve(events.size());
    Transaction tx(c);
    for (const auto& e : events) {
      // As one by one: a switch that waits stops the list before the next.
      if (account_switch_waiting()) break;
      try {
        out.changed.push_back(upsert_live_job_on(c, e));
      } catch (...) {
        // The failed statement left the ones before it in the transaction.
        out.failure = std::current_exception();
        break;
      }
    }
    try {
      tx.commit();
    } catch (...) {
      // The commit may fail because of the earlier statement error, since SQLite rolls back the
      // whole transaction itself on some of them. The first error is the cause, so it is the one
      // thrown.
      if (out.failure) std::rethrow_exception(out.failure);
      throw;
    }
    return out;
  });
}

std::vector<LiveJobEvent> RealtimeStore::select_live_jobs(std::int64_t user_id) const {
  return on_pool(*pool_, "select live_jobs for user", [&](Connection& c) {
    std::vector<LiveJobEvent> out;
    auto q =
        c.query("SELECT * FROM live_jobs WHERE user_id = ? ORDER BY updated_at DESC, backend_job_id DESC", user_id);
    while (auto r = q.next()) out.push_back(decode_live_job_row(*r));
    return out;
  });
}

std::vector<LiveJobEvent> RealtimeStore::select_all_live_jobs() const {
  return on_pool(*pool_, "select live_jobs", [&](Connection& c) {
    std::vector<LiveJobEvent> out;
    auto q = c.query("SELECT * FROM live_jobs ORDER BY updated_at DESC, backend_job_id DESC");
    while (auto r = q.next()) out.push_back(decode_live_job_row(*r));
    return out;
  });
}

std::optional<LiveJobEvent> RealtimeStore::select_live_job(std::int64_t id) const {
  return on_pool(*pool_, "select live_job", [&](Connection& c) -> std::optional<LiveJobEvent> {
    auto q = c.query("SELECT * FROM live_jobs WHERE backend_job_id = ?", id);
    if (auto r = q.next()) return decode_live_job_row(*r);
    return std::nullopt;
  });
}

// The lock is released again on return; what the caller keeps is the number. Read it before
// fetching anything the generation is meant to guard, or a switch in between goes unnoticed.
std::uint64_t RealtimeStore::lock_realtime_cursor() const {
  std::lock_guard lock(cursor_->mu);
  return cursor_->generation;
}

std::optional<std::int64_t> RealtimeStore::select_realtime_cursor_if_set() const {
  return on_pool(*pool_, "select realtime_cursor", [&](Connection& c) -> std::optional<std::int64_t> {
    auto q = c.query("SELECT since_seq FROM realtime_cursor WHERE id = 1");
    if (auto r = q.next()) return r->i64("since_seq");
    return std::nullopt;
  });
}

// Merges "unset" and a stored 0; a caller that must tell them apart needs
// select_realtime_cursor_if_set.
std::int64_t RealtimeStore::select_realtime_cursor() const { return select_realtime_cursor_if_set().value_or(0); }

// The lock is held across the database write, so a reset cannot slip in between the check and the
// insert and have its deleted row written back. MAX keeps the cursor from moving back: with 40
// stored, 35 leaves 40 and 45 stores 45. True means the write was allowed, even if the value
// stayed.
bool RealtimeStore::advance_realtime_cursor(std::int64_t since_seq, std::uint64_t generation) const {
  std::lock_guard lock(cursor_->mu);
  // A waiting switch has not raised the generation yet, so the number alone would still match; the
  // second test makes the caller yield to it.
  if (cursor_->generation != generation || cursor_->switches_waiting.load() != 0) return false;
  on_pool(*pool_, "advance realtime_cursor", [&](Connection& c) {
    c.execute(
        "INSERT INTO realtime_cursor (id, since_seq) VALUES (1, ?)\n"
        "             ON CONFLICT(id) DO UPDATE SET since_seq = MAX(since_seq, excluded.since_seq)",
        since_seq);
  });
  return true;
}

// The mutex is not recursive: step must not call lock_realtime_cursor or
// reset_cursor_for_account_switch either. A switch has to wait until step returns, so long work
// belongs in several short steps.
bool RealtimeStore::with_cursor_generation(std::uint64_t generation, const std::function<void()>& step) const {
  std::lock_guard lock(cursor_->mu);
  if (cursor_->generation != generation || cursor_->switches_waiting.load() != 0) return false;
  step();
  return true;
}

std::optional<AutoDownloadConfig> RealtimeStore::select_auto_download_config() const {
  return on_pool(*pool_, "select auto_download_config", [&](Connection& c) -> std::optional<AutoDownloadConfig> {
    auto q = c.query("SELECT enabled, dest_folder, mode FROM auto_download_config WHERE id = 1");
    auto r = q.next();
    if (!r) return std::nullopt;
    AutoDownloadConfig cfg;
    cfg.enabled = r->boolean("enabled");
    cfg.dest_folder = r->opt_text("dest_folder");
    // Mode text that does not parse is read as ticked, the same mode a missing row gives, instead
    // of failing the read.
    cfg.mode = state::parse_auto_download_mode(r->text("mode")).value_or(state::AutoDownloadMode::ticked);
    return cfg;
  });
}

AutoDownloadConfig RealtimeStore::auto_download_config_or_default() const {
  return select_auto_download_config().value_or(AutoDownloadConfig{});
}

// mode is left out on purpose of both branches: a new row takes the column default 'ticked', an
// existing one keeps its mode.
void RealtimeStore::set_auto_download_config(bool enabled, const std::optional<std::string>& dest_folder) const {
  on_pool(*pool_, "set auto_download_config", [&](Connection& c) {
    c.execute(
        "INSERT INTO auto_download_config (id, enabled, dest_folder) VALUES (1, ?, ?)\n"
        "             ON CONFLICT(id) DO UPDATE SET enabled=excluded.enabled, dest_folder=excluded.dest_folder",
        enabled, dest_folder);
  });
  // Reached only if the write did not throw. A reader that takes the count before its select and
  // finds it unchanged later knows that no write was counted in between.
  choices_changes_->fetch_add(1);
}

// A job without a row counts as not opted in.
bool RealtimeStore::select_autodl_opted_in(std::int64_t id) const {
  auto v = select_one_int(*pool_, "select auto_download_jobs",
                          "SELECT opted_in FROM auto_download_jobs WHERE backend_job_id = ?", id);
  return v && *v != 0;
}

// Separate from opted_in: neither setter clears the other column, so both can be true for one job
// and the caller must decide which wins.
bool RealtimeStore::select_autodl_opted_out(std::int64_t id) const {
  auto v = select_one_int(*pool_, "select auto_download_jobs opted_out",
                          "SELECT opted_out FROM auto_download_jobs WHERE backend_job_id = ?", id);
  return v && *v != 0;
}

// Nullopt covers both a missing row and a row whose name was not pinned yet.
std::optional<std::string> RealtimeStore::select_autodl_folder_name(std::int64_t id) const {
  return on_pool(*pool_, "select auto_download_jobs folder_name", [&](Connection& c) -> std::optional<std::string> {
    auto q = c.query("SELECT folder_name FROM auto_download_jobs WHERE backend_job_id = ?", id);
    if (auto r = q.next()) return r->opt_text("folder_name");
    return std::nullopt;
  });
}

// A 0 is possible as well: rows first created by a choice or a pinned name carry 0 until a listing
// is stamped.
std::optional<std::int64_t> RealtimeStore::select_last_listed_at(std::int64_t id) const {
  return select_one_int(*pool_, "select last_listed_at",
                        "SELECT last_listed_at FROM auto_download_jobs WHERE backend_job_id = ?", id);
}

// A row created here starts as not opted in; on an existing one just the time changes, even to an
// earlier one, and the choices stay.
void RealtimeStore::stamp_last_listed_at(std::int64_t id, std::int64_t now) const {
  on_pool(*pool_, "set last_listed_at", [&](Connection& c) {
    c.execute(
        "INSERT INTO auto_download_jobs (backend_job_id, opted_in, last_listed_at) VALUES (?, 0, ?)\n"
        "             ON CONFLICT(backend_job_id) DO UPDATE SET last_listed_at=excluded.last_listed_at",
        id, now);
  });
}

// Check and stamp are one statement, so with a positive threshold two callers at the same time
// cannot both win. With 1000 stored and a threshold of 60, a claim at 1030 changes nothing and
// answers false, while one at 1060 stores 1060 and answers true. Without a row the insert succeeds
// and the claim is won whatever the threshold.
bool RealtimeStore::claim_relist_slot(std::int64_t id, std::int64_t now, std::int64_t threshold) const {
  return on_pool(*pool_, "claim relist slot", [&](Connection& c) {
    return c.execute(
               "INSERT INTO auto_download_jobs (backend_job_id, opted_in, last_listed_at) VALUES (?, 0, ?)\n"
               "             ON CONFLICT(backend_job_id) DO UPDATE SET last_listed_at = excluded.last_listed_at\n"
               "             WHERE excluded.last_listed_at - auto_download_jobs.last_listed_at >= ?",
               id, now, threshold) > 0;
  });
}

// The 0 for last_listed_at matters on insert only: it lets the first claim_relist_slot through at
// any ordinary clock time. On conflict the stored time is kept.
void RealtimeStore::set_autodl_opted_in(std::int64_t id, bool opted_in) const {
  on_pool(*pool_, "set auto_download_jobs opt-in", [&](Connection& c) {
    c.execute(
        "INSERT INTO auto_download_jobs (backend_job_id, opted_in, last_listed_at) VALUES (?, ?, 0)\n"
        "             ON CONFLICT(backend_job_id) DO UPDATE SET opted_in=excluded.opted_in",
        id, opted_in);
  });
  choices_changes_->fetch_add(1);
}

void RealtimeStore::set_autodl_opted_out(std::int64_t id, bool opted_out) const {
  on_pool(*pool_, "set auto_download_jobs opted_out", [&](Connection& c) {
    c.execute(
        "INSERT INTO auto_download_jobs (backend_job_id, opted_in, last_listed_at, opted_out)\n"
        "             VALUES (?, 0, 0, ?)\n"
        "             ON CONFLICT(backend_job_id) DO UPDATE SET opted_out=excluded.opted_out",
        id, opted_out);
  });
  choices_changes_->fetch_add(1);
}

std::string RealtimeStore::pin_autodl_folder_name(std::int64_t id, const std::string& folder_name) const {
  return on_pool(*pool_, "set auto_download_jobs folder_name", [&](Connection& c) {
    // The update runs even when a name is pinned, writing the old name back through COALESCE,
    // because RETURNING yields no row for a conflict that updates nothing.
    auto q = c.query(
        "INSERT INTO auto_download_jobs (backend_job_id, opted_in, last_listed_at, folder_name) VALUES (?, 0, 0, ?)\n"
        "             ON CONFLICT(backend_job_id) DO UPDATE SET\n"
        "               folder_name = COALESCE(auto_download_jobs.folder_name, excluded.folder_name)\n"
        "             RETURNING folder_name",
        id, folder_name);
    auto r = q.next();
    std::string out = r ? r->text_at(0) : folder_name;
    // SQLite ends an autocommit write when its statement finishes, so it is stepped to the end
    // before the name is answered.
    while (q.next()) {
    }
    return out;
  });
}

void RealtimeStore::set_auto_download_mode(bool enabled, const std::optional<std::string>& dest_folder,
                                           AutoDownloadMode mode, const AppSettingsStore& settings) const {
  pool_->with([&](Connection& c) {
    // IMMEDIATE takes the write lock up front, so the transaction does not meet a competing writer
    // halfway. It stands outside the try because a failed BEGIN leaves nothing to roll back.
    util::with_context("begin", [&] { c.exec_batch("BEGIN IMMEDIATE"); });
    try {
      util::with_context("set auto_download_config mode", [&] {
        c.execute(
            "INSERT INTO auto_download_config (id, enabled, dest_folder, mode) VALUES (1, ?, ?, ?)\n"
            "             ON CONFLICT(id) DO UPDATE SET mode=excluded.mode",
            enabled, dest_folder, auto_download_mode_text(mode));
      });
      util::with_context("upsert app_settings", [&] {
        c.execute(
            "INSERT INTO app_settings (key, value) VALUES (?, '1')\n"
            "             ON CONFLICT(key) DO UPDATE SET value = excluded.value",
            std::string_view("auto_download_mode_chosen"));
      });
      util::with_context("commit", [&] { c.exec_batch("COMMIT"); });
    } catch (...) {
      // SQLite may already have ended the transaction on the error, and a ROLLBACK without one is
      // itself an error. After a failed COMMIT it can still be open, and then it has to be undone
      // here.
      if (c.in_transaction()) {
        try {
          c.exec_batch("ROLLBACK");
        } catch (...) {
          // The failure that ended the transaction is the one thrown on.
        }
      }
      throw;
    }
  });
  settings.mode_chosen_cached().store(true);
  choices_changes_->fetch_add(1);
}

void RealtimeStore::reset_cursor_for_account_switch() const {
  // Declared before the lock guard, so the count is up while this thread still waits for the
  // mutex. Destruction runs in reverse: the mutex is released first, then the count drops, also
  // when the delete throws.
  struct Waiting {
    std::atomic<std::uint32_t>& n;
    explicit Waiting(std::atomic<std::uint32_t>& c) : n(c) { ++n; }
    ~Waiting() { --n; }
  } waiting(cursor_->switches_waiting);
  std::lock_guard lock(cursor_->mu);
  // Raised before the delete, so passes from before the switch are refused even if the delete
  // fails: one that read 3 finds 4 and its advance returns false.
  cursor_->generation += 1;
  on_pool(*pool_, "reset realtime_cursor", [&](Connection& c) { c.execute("DELETE FROM realtime_cursor"); });
}

void RealtimeStore::delete_other_users_live_jobs(std::int64_t user_id) const {
  on_pool(*pool_, "delete other users' live_jobs",
          [&](Connection& c) { c.execute("DELETE FROM live_jobs WHERE user_id != ?", user_id); });
}

void forget_other_users_live_jobs(const RealtimeStore& store, const AppSettingsStore& settings, std::int64_t user_id) {
  constexpr std::string_view kLogTarget = "pmf_desktop_lib::realtime::cmd";
  const std::string owner = std::to_string(user_id);
  // Stays false when no owner is stored or the read throws, so both cases lead to a reset.
  bool unchanged = false;
  try {
    auto stored = settings.get_app_setting("realtime_owner");
    unchanged = stored && *stored == owner;
  } catch (const std::exception&) {
    // Unreadable counts as another owner: the cursor is reset, which is safe.
  }
  // Runs even when the owner is unchanged, which clears rows an earlier failed delete left behind.
  // Its own failure does not hold up the cursor reset.
  util::warn_on_failure(kLogTarget, "could not drop other accounts' live_jobs rows",
                        [&] { store.delete_other_users_live_jobs(user_id); });
  if (unchanged) return;
  // A failed reset keeps the old owner, so the next profile answer resets again.
  if (!util::warn_on_failure(kLogTarget, "could not reset the realtime cursor",
                             [&] { store.reset_cursor_for_account_switch(); }))
    return;
  // Stored last as the mark that the reset is done. If this write fails, the next call finds the
  // old owner and resets once more.
  util::warn_on_failure(kLogTarget, "could not store the realtime owner",
                        [&] { settings.set_app_setting("realtime_owner", owner); });
}

}  // namespace pmf::state
