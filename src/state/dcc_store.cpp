/*
 * Keeps two SQLite tables behind one connection pool: the cache of detected programs and the
 * ledger of plug-in installs. A scan upserts what it finds and then calls mark_unseen with the
 * same time, which ages and finally hides rows the scan did not touch. An install takes its row
 * from ledger_create, moves it along by id and ends it as installed, failed or deferred; a row
 * left in another state is what recovery picks up. An uninstall works by folder instead: begin
 * marks the rows, then either undo restores them or finish closes them. SQL literals and the state
 * table spell the same texts, so both must change together.
 */
#include "state/dcc_store.hpp"

#include <array>
#include <stdexcept>

#include "state/dcc_kind.hpp"
#include "state/pool.hpp"
#include "state/store_open.hpp"
#include "state/stored_text.hpp"

namespace pmf::state {

namespace {

// The defaults decide how rows older than these columns behave: they stay visible, unpinned and
// managed, and a last_seen_at of 0 makes the next mark_unseen count a miss unless the scan upserts
// them first.
constexpr std::array<std::string_view, 6> kAlters = {
    "ALTER TABLE dcc_installations ADD COLUMN raw_version TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE dcc_installations ADD COLUMN last_seen_at INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE dcc_installations ADD COLUMN miss_count INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE dcc_installations ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE dcc_installations ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE dcc_installations ADD COLUMN managed INTEGER NOT NULL DEFAULT 1",
};

// Version keys are expected with one dot for blender and houdini and none for the others. So
// blender "4.2.1" and maya "2024.1" are hidden, while "4.2" and "2024" stay. Setting miss_count to
// the threshold keeps it in step with hidden, and the hidden = 0 test makes a repeat at the next
// open change nothing more.
constexpr std::string_view kHideRawKeyed =
    "UPDATE dcc_installations SET hidden = 1, miss_count = ?\n"
    "         WHERE hidden = 0 AND pinned = 0 AND (\n"
    "           (dcc IN ('blender','houdini') AND version LIKE '%.%.%')\n"
    "           OR (dcc IN ('3dsmax','maya','cinema4d') AND version LIKE '%.%'))";

// The miss count at which a scan hides a row.
constexpr std::int64_t kHiddenMissCount = 2;

// A row found again is revived: its misses go back to 0 and it is shown. MAX makes a pin sticky,
// so a later scan passing pinned = 0 cannot remove it. managed is left out of the update on
// purpose of the conflict path: a rescan keeps the stored flag, and only a new row starts at 1.
constexpr std::string_view kUpsert =
    "INSERT INTO dcc_installations\n"
    "             "
    "(dcc,version,install_path,executable,os,source_tier,renderers_json,active_renderer,is_supported,detected_at,\n"
    "              raw_version,last_seen_at,miss_count,hidden,pinned,managed)\n"
    "             VALUES (?,?,?,?,?,?,?,?,?,?, ?,?,0,0,?,1)\n"
    "             ON CONFLICT(dcc,version,install_path) DO UPDATE SET\n"
    "               executable=excluded.executable,\n"
    "               os=excluded.os,\n"
    "               source_tier=excluded.source_tier,\n"
    "               renderers_json=excluded.renderers_json,\n"
    "               active_renderer=excluded.active_renderer,\n"
    "               is_supported=excluded.is_supported,\n"
    "               detected_at=excluded.detected_at,\n"
    "               raw_version=excluded.raw_version,\n"
    "               last_seen_at=excluded.last_seen_at,\n"
    "               miss_count=0,\n"
    "               hidden=0,\n"
    "               pinned=MAX(dcc_installations.pinned, excluded.pinned)";

// Answers the count that execute reports, which the set_managed and ledger methods pass on as rows
// changed. The context names the operation if the call fails.
template <class... Args>
std::int64_t exec_in(Pool& pool, std::string_view context, std::string_view sql, const Args&... args) {
  return util::with_context(context, [&] { return pool.with([&](Connection& c) { return c.execute(sql, args...); }); });
}

template <class... Args>
std::vector<LedgerRow> ledger_rows_in(Pool& pool, std::string_view context, std::string_view sql, const Args&... args);

// The named column must be among those the statement selects. Values are gathered into owned
// strings before the connection goes back to the pool.
template <class... Args>
std::vector<std::string> texts_in(Pool& pool, std::string_view context, std::string_view sql, std::string_view column,
                                  const Args&... args) {
  return util::with_context(context, [&] {
    return pool.with([&](Connection& c) {
      std::vector<std::string> out;
      auto q = c.query(sql, args...);
      while (auto r = q.next()) out.push_back(r->text(column));
      return out;
    });
  });
}

// Column names must match the table, since rows arrive from SELECT *. miss_count and detected_at
// are not carried into the struct, so callers see only the resulting hidden flag.
DccInstallationRow decode_installation(const Row& r) {
  DccInstallationRow d;
  d.dcc = r.text("dcc");
  d.version = r.text("version");
  d.install_path = r.text("install_path");
  d.executable = r.opt_text("executable");
  d.os = r.text("os");
  d.source_tier = r.text("source_tier");
  d.renderers_json = r.text("renderers_json");
  d.active_renderer = r.opt_text("active_renderer");
  d.is_supported = r.boolean("is_supported");
  d.raw_version = r.text("raw_version");
  d.last_seen_at = r.i64("last_seen_at");
  d.hidden = r.boolean("hidden");
  d.pinned = r.boolean("pinned");
  d.managed = r.boolean("managed");
  // The running build's support windows decide, not the scan that stored it.
  if (auto kind = state::dcc_from_token(d.dcc); kind && !d.raw_version.empty()) {
    // Only the returned row changes, not the stored flag. A row with an unknown dcc token or no
    // raw_version text cannot be judged again and keeps what the scan stored.
    d.is_supported = state::parse_dcc_version(*kind, d.raw_version);
  }
  return d;
}

// Reads the query to its end, so it must run while the connection that made the query is still
// held.
std::vector<LedgerRow> collect_ledger_rows(Query& q) {
  std::vector<LedgerRow> out;
  while (auto r = q.next()) out.push_back(decode_ledger_row(*r));
  return out;
}

template <class... Args>
std::vector<LedgerRow> ledger_rows_in(Pool& pool, std::string_view context, std::string_view sql, const Args&... args) {
  return util::with_context(context, [&] {
    return pool.with([&](Connection& c) {
      auto q = c.query(sql, args...);
      return collect_ledger_rows(q);
    });
  });
}

// LedgerState::unknown is left out deliberately: it has no text to store, and a text missing from
// this table reads back as unknown.
constexpr StoredTexts<LedgerState> kLedgerStates[] = {
    {LedgerState::planned, "planned"},
    {LedgerState::downloaded, "downloaded"},
    {LedgerState::staged, "staged"},
    {LedgerState::swapping, "swapping"},
    {LedgerState::swapped, "swapped"},
    {LedgerState::installed, "installed"},
    {LedgerState::failed, "failed"},
    {LedgerState::deferred, "deferred"},
    {LedgerState::uninstalling, "uninstalling"},
    {LedgerState::uninstalled, "uninstalled"},
};

// An unrecognised text becomes a value rather than an error, so one odd row does not stop a whole
// listing or recovery from being read.
LedgerState ledger_state_of(std::string_view text) {
  return value_of_stored_text(kLedgerStates, text).value_or(LedgerState::unknown);
}

}  // namespace

std::string_view ledger_state_text(LedgerState s) { return stored_text_of(kLedgerStates, s, "unknown"); }

// The values are matched to LedgerRow by position, so this order must follow the struct's fields.
// Swapping two neighbours such as dcc_version and plugin_version would still compile, as both are
// strings.
LedgerRow decode_ledger_row(const Row& r) {
  return LedgerRow{r.i64("id"),
                   r.text("dcc"),
                   r.text("dcc_version"),
                   r.text("plugin_version"),
                   r.text("target_dir"),
                   r.opt_text("staging_path"),
                   r.opt_text("backup_path"),
                   ledger_state_of(r.text("state")),
                   r.opt_text("marker_json"),
                   r.opt_text("last_error")};
}

// The order matters: the hiding statement reads hidden and pinned and writes miss_count, columns
// that an older table gets only from the alters before it.
DccStore DccStore::open(const std::string& db_path) {
  auto pool = open_store_pool(db_path, Synchronous::full, 4);
  run_guarded_alters(*pool, kAlters, fatal_alter("dcc_installations migration failed"));
  util::with_context("hide raw-keyed legacy rows",
                     [&] { pool->with([](Connection& c) { c.execute(kHideRawKeyed, kHiddenMissCount); }); });
  return DccStore(std::move(pool));
}

// Hidden rows are filtered here and not deleted, so a later upsert can bring them back. Rows
// sharing dcc and version, installed in different folders, have no fixed order among themselves.
std::vector<DccInstallationRow> DccStore::list_dcc_installations() const {
  return util::with_context("list dcc installations", [&] {
    return pool_->with([&](Connection& c) {
      std::vector<DccInstallationRow> out;
      auto q = c.query("SELECT * FROM dcc_installations WHERE hidden = 0 ORDER BY dcc, version");
      while (auto r = q.next()) out.push_back(decode_installation(*r));
      return out;
    });
  });
}

// now is bound twice, as detected_at and as last_seen_at. It must equal the scan_time later given
// to mark_unseen, which compares for inequality and not for age. The pinned argument counts, not
// d.pinned; d.hidden, d.managed and d.last_seen_at are ignored as well.
void DccStore::upsert_dcc_installation(const DccInstallationRow& d, std::int64_t now, bool pinned) const {
  exec_in(*pool_, "upsert dcc installation", kUpsert, d.dcc, d.version, d.install_path, d.executable, d.os,
          d.source_tier, d.renderers_json, d.active_renderer, d.is_supported, now, d.raw_version, now, pinned);
}

// Without a version the change covers every row of the dcc, hidden ones included, so that they
// carry the right flag if a scan revives them.
std::int64_t DccStore::set_managed(std::string_view dcc, const std::optional<std::string>& version,
                                   bool managed) const {
  if (version) {
    return exec_in(*pool_, "set managed where (dcc, version)",
                   "UPDATE dcc_installations SET managed = ? WHERE dcc = ? AND version = ?", managed, dcc, *version);
  }
  return exec_in(*pool_, "set managed where (dcc)", "UPDATE dcc_installations SET managed = ? WHERE dcc = ?", managed,
                 dcc);
}

// These three columns are the upsert's conflict key, so the answer is 1 when the row exists and 0
// when it does not.
std::int64_t DccStore::set_managed_row(std::string_view dcc, std::string_view version, std::string_view install_path,
                                       bool managed) const {
  return exec_in(*pool_, "set managed",
                 "UPDATE dcc_installations SET managed = ? WHERE dcc = ? AND version = ? AND install_path = ?", managed,
                 dcc, version, install_path);
}

// A visible, unpinned row absent from two scans running goes from 0 to 1 and stays shown, then
// from 1 to 2 and is hidden. Being seen in between resets the count through the upsert.
std::int64_t DccStore::mark_unseen(std::int64_t scan_time) const {
  return pool_->with([&](Connection& c) {
    // Held by pointer so that it can be opened inside its own error context and still live until
    // the commit below.
    auto tx = util::with_context("mark_unseen begin", [&] { return std::make_unique<Transaction>(c); });
    util::with_context("mark_unseen increment", [&] {
      c.execute(
          "UPDATE dcc_installations SET miss_count = miss_count + 1\n"
          "             WHERE pinned = 0 AND hidden = 0 AND last_seen_at <> ?",
          scan_time);
    });
    // Must follow the increment, or a row would be hidden one scan later than the threshold says.
    // The count covers rows hidden by this call, because those hidden before are filtered out.
    const std::int64_t hidden = util::with_context("mark_unseen hide", [&] {
      return c.execute(
          "UPDATE dcc_installations SET hidden = 1\n"
          "             WHERE pinned = 0 AND hidden = 0 AND miss_count >= ?",
          kHiddenMissCount);
    });
    util::with_context("mark_unseen commit", [&] { tx->commit(); });
    return hidden;
  });
}

std::vector<LedgerRow> DccStore::ledger_pending_deferred() const {
  return ledger_rows_in(*pool_, "pending deferred", "SELECT * FROM plugin_install_ledger WHERE state='deferred'");
}

// A repeat install reuses the row with its id and created_at, so the key never has two rows.
// Clearing the old paths matters because ledger_set_state keeps whatever is stored when it is
// given none.
std::int64_t DccStore::ledger_create(std::string_view dcc, std::string_view dcc_version,
                                     std::string_view plugin_version, std::string_view target_dir,
                                     std::int64_t now) const {
  exec_in(*pool_, "ledger create",
          "INSERT INTO plugin_install_ledger (dcc,dcc_version,plugin_version,target_dir,state,created_at,updated_at)\n"
          "             VALUES (?,?,?,?, 'planned', ?, ?)\n"
          "             ON CONFLICT(dcc,dcc_version,target_dir) DO UPDATE SET\n"
          "               plugin_version=excluded.plugin_version, state='planned',\n"
          "               staging_path=NULL, backup_path=NULL, marker_json=NULL, last_error=NULL,\n"
          "               updated_at=excluded.updated_at",
          dcc, dcc_version, plugin_version, target_dir, now, now);
  // The id is looked up by key because the conflict path updates an existing row, and the last
  // inserted rowid would not name that one.
  return util::with_context("ledger create fetch id", [&] {
    return pool_->with([&](Connection& c) {
      auto q = c.query("SELECT id FROM plugin_install_ledger WHERE dcc=? AND dcc_version=? AND target_dir=?", dcc,
                       dcc_version, target_dir);
      auto r = q.next();
      if (!r) throw util::Error("no ledger row after the insert");
      return r->i64("id");
    });
  });
}

// Timestamps can tie, so the higher id wins. A folder can hold several rows, as the ledger's key
// also includes dcc and dcc_version.
std::optional<LedgerRow> DccStore::ledger_latest_for_target(std::string_view target_dir) const {
  auto rows = ledger_rows_in(*pool_, "ledger latest for target",
                             "SELECT * FROM plugin_install_ledger WHERE target_dir=? ORDER BY updated_at DESC, id DESC "
                             "LIMIT 1",
                             target_dir);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// Leaves the state alone, unlike ledger_mark_failed, but moves updated_at, which can make this row
// the latest of its folder.
void DccStore::ledger_note_error(std::int64_t id, std::string_view note, std::int64_t now) const {
  exec_in(*pool_, "ledger note error", "UPDATE plugin_install_ledger SET last_error=?, updated_at=? WHERE id=?", note,
          now, id);
}

// DISTINCT is needed because rows of different dcc versions may share a folder.
std::vector<std::string> DccStore::ledger_target_dirs() const {
  return texts_in(*pool_, "ledger target dirs", "SELECT DISTINCT target_dir FROM plugin_install_ledger", "target_dir");
}

// Lists the settled states and takes everything else, so a text this build cannot read is also
// returned for recovery instead of being passed over.
std::vector<LedgerRow> DccStore::ledger_recover_incomplete() const {
  return ledger_rows_in(
      *pool_, "recover incomplete",
      "SELECT * FROM plugin_install_ledger WHERE state NOT IN ('installed','failed','deferred','uninstalled')");
}

// Takes rows in every state, including installed ones, whose backup path ledger_mark_installed
// leaves in place. Two rows may name the same path, and it is then listed twice.
std::vector<std::string> DccStore::ledger_backup_paths(std::string_view target_dir) const {
  return texts_in(*pool_, "ledger backup paths",
                  "SELECT backup_path FROM plugin_install_ledger WHERE target_dir=? AND backup_path IS NOT NULL",
                  "backup_path", target_dir);
}

// The state test makes a second call answer 0 and keeps the time of the first. plugin_version and
// marker_json stay on the row.
std::int64_t DccStore::ledger_mark_uninstalled(std::int64_t now, std::string_view target_dir) const {
  return exec_in(*pool_, "ledger mark uninstalled",
                 "UPDATE plugin_install_ledger SET state='uninstalled', staging_path=NULL,\n"
                 "               backup_path=NULL, last_error=NULL, updated_at=?\n"
                 "             WHERE target_dir=? AND state<>'uninstalled'",
                 now, target_dir);
}

std::vector<LedgerRow> DccStore::ledger_rows_for_target(std::string_view target_dir) const {
  return ledger_rows_in(*pool_, "ledger rows for target",
                        "SELECT * FROM plugin_install_ledger WHERE target_dir=? ORDER BY id", target_dir);
}

// The stamps must be read before the update overwrites state and updated_at. Both statements use
// the same condition inside one transaction, so the stamps describe the rows that get marked.
std::vector<LedgerStamp> DccStore::ledger_begin_uninstall(std::string_view target_dir, std::int64_t now) const {
  return util::with_context("ledger begin uninstall", [&] {
    return pool_->with([&](Connection& c) {
      Transaction tx(c);
      std::vector<LedgerStamp> out;
      {
        // The inner block ends the query before the update runs on the same connection.
        auto q = c.query(
            "SELECT id, state, updated_at FROM plugin_install_ledger WHERE target_dir=? AND "
            "state<>'uninstalled' ORDER BY id",
            target_dir);
        while (auto r = q.next()) out.push_back({r->i64("id"), r->text("state"), r->i64("updated_at")});
      }
      c.execute(
          "UPDATE plugin_install_ledger SET state='uninstalling', updated_at=?\n"
          "             WHERE target_dir=? AND state<>'uninstalled'",
          now, target_dir);
      tx.commit();
      return out;
    });
  });
}

// A row installed at 100 and marked at 500 returns to 'installed' with time 100, so
// ledger_latest_for_target orders the folder as before. The state test skips a row that has
// meanwhile left 'uninstalling', such as one replanned by ledger_create.
void DccStore::ledger_undo_uninstall(const std::vector<LedgerStamp>& stamps) const {
  util::with_context("ledger undo uninstall", [&] {
    pool_->with([&](Connection& c) {
      Transaction tx(c);
      for (const auto& s : stamps)
        c.execute("UPDATE plugin_install_ledger SET state=?, updated_at=? WHERE id=? AND state='uninstalling'", s.state,
                  s.updated_at, s.id);
      tx.commit();
    });
  });
}

std::pair<std::int64_t, std::int64_t> DccStore::ledger_finish_uninstall(
    std::int64_t now, std::string_view target_dir, std::string_view dcc,
    const std::optional<std::string>& version) const {
  return pool_->with([&](Connection& c) {
    Transaction tx(c);
    const std::int64_t rows = util::with_context("ledger mark uninstalled", [&] {
      return c.execute(
          "UPDATE plugin_install_ledger SET state='uninstalled', staging_path=NULL,\n"
          "               backup_path=NULL, last_error=NULL, updated_at=?\n"
          "             WHERE target_dir=? AND state<>'uninstalled'",
          now, target_dir);
    });
    // Selected by dcc and version and not by folder, so other installations of the same version
    // lose the flag too.
    const std::int64_t unmanaged =
        version ? util::with_context("set managed where (dcc, version)",
                                     [&] {
                                       return c.execute(
                                           "UPDATE dcc_installations SET managed = ? WHERE dcc = ? AND version = ?",
                                           false, dcc, *version);
                                     })
                : util::with_context("set managed where (dcc)", [&] {
                    return c.execute("UPDATE dcc_installations SET managed = ? WHERE dcc = ?", false, dcc);
                  });
    // One commit covers both tables, so the ledger cannot read 'uninstalled' while the
    // installations still read managed.
    tx.commit();
    return std::pair{rows, unmanaged};
  });
}

std::optional<LedgerRow> DccStore::ledger_get(std::int64_t id) const {
  auto rows = ledger_rows_in(*pool_, "ledger get", "SELECT * FROM plugin_install_ledger WHERE id=?", id);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// An absent path means keep, not clear: COALESCE falls back to the stored value. Paths are emptied
// only by ledger_create and the uninstall statements.
void DccStore::ledger_set_state(std::int64_t id, LedgerState state, const std::optional<std::string>& staging,
                                const std::optional<std::string>& backup, std::int64_t now) const {
  // Checked before any write, since ledger_state_text would otherwise supply "unknown" as the text
  // to store.
  if (state == LedgerState::unknown) throw std::invalid_argument("ledger set state: no stored text for 'unknown'");
  exec_in(*pool_, "ledger set state",
          "UPDATE plugin_install_ledger SET state=?,\n"
          "               staging_path=COALESCE(?, staging_path),\n"
          "               backup_path=COALESCE(?, backup_path),\n"
          "               updated_at=? WHERE id=?",
          ledger_state_text(state), staging, backup, now, id);
}

// Keeps the staging and backup paths, so what the failed install left behind can still be found
// from the row.
void DccStore::ledger_mark_failed(std::int64_t id, std::string_view error, std::int64_t now) const {
  exec_in(*pool_, "ledger mark failed",
          "UPDATE plugin_install_ledger SET state='failed', last_error=?, updated_at=? WHERE id=?", error, now, id);
}

// Changes neither the paths nor last_error; an earlier note stays on the row until something
// clears it.
void DccStore::ledger_mark_installed(std::int64_t id, std::string_view marker_json, std::int64_t now) const {
  exec_in(*pool_, "ledger mark installed",
          "UPDATE plugin_install_ledger SET state='installed', marker_json=?, updated_at=? WHERE id=?", marker_json,
          now, id);
}

// The rows stay 'failed' and updated_at is not moved, so clearing a message does not change which
// row is the folder's latest.
std::int64_t DccStore::ledger_clear_failed_errors(std::string_view target_dir) const {
  return exec_in(
      *pool_, "ledger clear failed",
      "UPDATE plugin_install_ledger SET last_error=NULL WHERE target_dir=? AND state='failed' AND last_error "
      "IS NOT NULL",
      target_dir);
}

}  // namespace pmf::state
