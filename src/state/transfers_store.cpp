/*
 * Keeps the history of transfers as rows of one table, from insert through progress to finish, and
 * answers queries over it. A row is open while finished_at is NULL; progress and pause updates
 * touch open rows alone, finish_transfer closes a row and reopen_transfer opens it again. Enum
 * values pass through the text tables on their way in and out, and the row reads share one column
 * list and one reader. Opening the store with history on first closes the rows an earlier run left
 * open, then prunes old ones.
 */
#include "state/transfers_store.hpp"

#include <array>

#include "state/download_store.hpp"
#include "state/pool.hpp"
#include "state/store_open.hpp"
#include "state/stored_text.hpp"
#include "util/error.hpp"

namespace pmf::state {

namespace {

// The position is the enum value: transfer_kind_str indexes with it and transfer_kind_from_str
// casts it back, so the order must match TransferKind. The texts are stored in rows, and changing
// one would orphan the rows that hold it.
constexpr std::array<std::string_view, 6> kKindTexts = {"upload", "plugin", "output", "folder", "autodl", "keys"};

// Every text a build wrote, the engines' outcomes and a plug-in row's steps.
constexpr StoredTexts<TransferState> kStateTexts[] = {
    {TransferState::running, "running"},
    {TransferState::complete, "complete"},
    {TransferState::partial, "partial"},
    {TransferState::failed, "failed"},
    {TransferState::sync_deferred, "sync-deferred"},
    {TransferState::interrupted, "interrupted"},
    {TransferState::received, "received"},
    {TransferState::uploading, "uploading"},
    {TransferState::creating, "creating"},
    {TransferState::packaged, "packaged"},
    {TransferState::submitted, "submitted"},
    {TransferState::retrying, "retrying"},
    {TransferState::cancelled, "cancelled"},
};

// A text the table lacks reads as unknown instead of failing, so one odd row does not spoil a
// whole list.
TransferState transfer_state_of(std::string_view text) {
  return value_of_stored_text(kStateTexts, text).value_or(TransferState::unknown);
}

// The way in is strict where the way out is lenient: unknown throws std::invalid_argument, so a
// row read with an odd state cannot have that state written back.
std::string_view stored_state(TransferState s) {
  return text_to_store(kStateTexts, s, "a transfer row's state must be known to be written");
}

// These run at each open, and run_guarded_alters skips the columns already there. Rows older than
// a column hold NULL in it, which is why the readers take these columns as optional.
constexpr std::array<std::string_view, 6> kAlters = {
    "ALTER TABLE transfers ADD COLUMN engine_id TEXT",   "ALTER TABLE transfers ADD COLUMN backend_job_id INTEGER",
    "ALTER TABLE transfers ADD COLUMN reason_code TEXT", "ALTER TABLE transfers ADD COLUMN updated_at INTEGER",
    "ALTER TABLE transfers ADD COLUMN owner_id TEXT",    "ALTER TABLE transfers ADD COLUMN reason_params TEXT",
};

// 7 days of 86400 seconds; the now given to prune_transfers must therefore be in seconds too.
constexpr std::int64_t kKeepFinishedSecs = 604800;
constexpr std::int64_t kKeepNewestRows = 200;

// read_transfer_row looks columns up by name, so the order is free, but a name it reads and this
// list lacks makes Row::index throw. entries_json is left out and fetched by queries of its own.
constexpr std::string_view kTransferColumns =
    "id, kind, engine_id, backend_job_id, job_id, label, prefix, dest, bytes_total, bytes_done, files_total, "
    "files_done, files_failed, state, paused, reason_code, reason_params, started_at, updated_at, finished_at, target, "
    "guide_seen";

// A plain cast would turn a stored -1 into 18446744073709551615; here it reads as 0.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }
// Negative values read as 0, while values above 32 bits keep just their low part: 4294967297 reads
// as 1.
std::uint32_t low_u32(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint32_t>(v); }

// The clause goes into the SQL as it stands, so it may hold fixed text and placeholders, with the
// values bound afterwards.
std::string select_rows(std::string_view where) {
  std::string sql = "SELECT ";
  sql += kTransferColumns;
  sql += " FROM transfers ";
  sql += where;
  return sql;
}

TransferRow read_transfer_row(const Row& r) {
  TransferRow t;
  t.id = r.i64("id");
  t.kind = r.text("kind");
  t.engine_id = r.opt_text("engine_id");
  t.backend_job_id = r.opt_i64("backend_job_id");
  // Rows written before backend_job_id existed carry the number in job_id alone.
  if (!t.backend_job_id) t.backend_job_id = r.opt_i64("job_id");
  t.label = r.opt_text("label");
  t.prefix = r.opt_text("prefix");
  t.dest = r.opt_text("dest");
  t.bytes_total = non_negative(r.i64("bytes_total"));
  t.bytes_done = non_negative(r.i64("bytes_done"));
  t.files_total = low_u32(r.i64("files_total"));
  t.files_done = low_u32(r.i64("files_done"));
  t.files_failed = low_u32(r.i64("files_failed"));
  t.state = transfer_state_of(r.text("state"));
  t.paused = r.i64("paused") != 0;
  t.reason_code = r.opt_text("reason_code");
  t.reason_params = r.opt_text("reason_params");
  t.started_at = r.i64("started_at");
  t.updated_at = r.opt_i64("updated_at");
  t.finished_at = r.opt_i64("finished_at");
  t.target = r.opt_text("target");
  t.guide_seen = r.i64("guide_seen") != 0;
  return t;
}

// Each row is copied into owned values before the next step, because a Row is valid only until
// then. No match gives an empty vector.
std::vector<TransferRow> read_all(Query& q) {
  std::vector<TransferRow> out;
  while (auto row = q.next()) out.push_back(read_transfer_row(*row));
  return out;
}

// "?,?,?" for n parameters.
std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

}  // namespace

// Unlike stored_state this does not throw, so it suits showing a state as well as comparing one.
std::string_view transfer_state_text(TransferState s) { return stored_text_of(kStateTexts, s, "unknown"); }

std::string_view transfer_kind_str(TransferKind k) { return kKindTexts[static_cast<std::size_t>(k)]; }

std::optional<TransferKind> transfer_kind_from_str(std::string_view s) {
  for (std::size_t i = 0; i < kKindTexts.size(); ++i)
    if (kKindTexts[i] == s) return static_cast<TransferKind>(i);
  return std::nullopt;
}

TransfersStore TransfersStore::open(const std::string& db_path, bool history_on, std::int64_t now) {
  auto pool = open_store_pool(db_path, Synchronous::normal, 2);
  // The columns must be in place before the cleanup below, which writes updated_at.
  run_guarded_alters(*pool, kAlters, fatal_alter("transfers migration failed"));
  TransfersStore store(std::move(pool), history_on);
  // Closing takes every open row for one left by an earlier run, so the store must be opened
  // before new transfers are recorded. Closing comes before pruning because pruning spares open
  // rows: once closed, the leftovers count towards its limits. With history off, both steps are
  // skipped and the rows stay as they were.
  if (history_on) {
    store.close_interrupted_transfers(now);
    store.prune_transfers(now);
  }
  return store;
}

// --- reads ---

std::optional<TransferRow> TransfersStore::find_transfer(TransferKind kind, const std::string& engine_id,
                                                         const std::optional<std::string>& owner,
                                                         bool open_or_interrupted_only) const {
  return util::with_context("find transfer", [&]() -> std::optional<TransferRow> {
    return pool_->with([&](Connection& c) -> std::optional<TransferRow> {
      // IS matches a missing owner with a NULL owner_id, where = would match nothing. Several rows
      // can share an engine id, and the highest id, the latest inserted, is taken.
      static const std::string sql =
          select_rows("WHERE kind = ? AND engine_id = ? AND owner_id IS ? ORDER BY id DESC LIMIT 1");
      auto q = c.query(sql, transfer_kind_str(kind), engine_id, owner);
      auto row = q.next();
      if (!row) return std::nullopt;
      TransferRow t = read_transfer_row(*row);
      // The check comes after the newest row is picked, so older rows are not considered: with row
      // 5 open and row 9 complete, the answer is none. Interrupted rows have finished_at set as
      // well, hence their exception.
      if (open_or_interrupted_only && t.finished_at && t.state != TransferState::interrupted) return std::nullopt;
      return t;
    });
  });
}

std::optional<TransferRow> TransfersStore::get_transfer(std::int64_t id) const {
  return util::with_context("get transfer", [&]() -> std::optional<TransferRow> {
    return pool_->with([&](Connection& c) -> std::optional<TransferRow> {
      static const std::string sql = select_rows("WHERE id = ?");
      auto q = c.query(sql, id);
      auto row = q.next();
      if (!row) return std::nullopt;
      return read_transfer_row(*row);
    });
  });
}

// Two levels of optional: the outer is empty when there is no such row, the inner when the row has
// no owner.
std::optional<std::optional<std::string>> TransfersStore::select_transfer_owner(std::int64_t id) const {
  return util::with_context("select transfer owner", [&]() -> std::optional<std::optional<std::string>> {
    return pool_->with([&](Connection& c) -> std::optional<std::optional<std::string>> {
      auto q = c.query("SELECT owner_id FROM transfers WHERE id = ?", id);
      auto row = q.next();
      if (!row) return std::nullopt;
      return row->opt_text("owner_id");
    });
  });
}

std::vector<TransferRow> TransfersStore::select_resumable_transfers(const std::string& owner,
                                                                    const std::vector<TransferKind>& kinds) const {
  return util::with_context("select resumable transfers", [&] {
    // The owner is compared with =, so rows without an owner are not found. Running rows are
    // included, since complete is the one state ruled out.
    std::string sql = select_rows("WHERE owner_id = ? AND state != 'complete' AND kind IN (");
    // With no kinds this yields "IN ()", which SQLite accepts and which matches nothing;
    // list_transfers instead drops the condition.
    sql += placeholders(kinds.size());
    sql += ") ORDER BY id DESC";
    return pool_->with([&](Connection& c) {
      auto q = c.query(sql, owner);
      // Parameter 1 is the owner, already bound by query, so the kinds start at 2.
      int i = 2;
      for (auto k : kinds) q.bind_text(i++, transfer_kind_str(k));
      return read_all(q);
    });
  });
}

std::vector<TransferRow> TransfersStore::list_transfers(const std::string& owner, const TransferListFilter& f) const {
  // The text grows in the order the values are bound below. With two kinds and a since, the owner
  // is 1, the kinds 2 and 3, since 4 and the limit 5; a new condition must take the same place in
  // both.
  std::string sql = select_rows("WHERE owner_id = ?");
  if (!f.kinds.empty()) sql += " AND kind IN (" + placeholders(f.kinds.size()) + ")";
  // Three cases: unset lists all rows, true the open ones, false the finished ones. The condition
  // binds no parameter, so the numbering does not shift.
  if (f.active) sql += *f.active ? " AND finished_at IS NULL" : " AND finished_at IS NOT NULL";
  if (f.since) sql += " AND COALESCE(updated_at, started_at) >= ?";
  // updated_at may be NULL in older rows, and started_at then gives their place. The id settles
  // equal times, so the order is stable.
  sql += "\n ORDER BY COALESCE(updated_at, started_at) DESC, id DESC LIMIT ?";
  return util::with_context("list transfers", [&] {
    return pool_->with([&](Connection& c) {
      // Each shape of filter makes its own SQL text and so its own entry in the connection's
      // statement cache; the values do not add to it.
      auto q = c.query(sql, owner);
      int i = 2;
      for (const auto& k : f.kinds) q.bind_text(i++, k);
      if (f.since) q.bind_i64(i++, *f.since);
      q.bind_i64(i, f.limit);
      return read_all(q);
    });
  });
}

std::optional<std::pair<std::string, std::optional<std::string>>> TransfersStore::select_transfer_entries(
    std::int64_t id, const std::string& owner) const {
  using Entries = std::optional<std::pair<std::string, std::optional<std::string>>>;
  return util::with_context("read transfer keys", [&] {
    return pool_->with([&](Connection& c) -> Entries {
      // The owner is part of the lookup, so another owner's row answers just like a missing one.
      auto q = c.query("SELECT kind, entries_json FROM transfers WHERE id = ? AND owner_id = ?", id, owner);
      if (auto r = q.next()) return std::pair(r->text("kind"), r->opt_text("entries_json"));
      return std::nullopt;
    });
  });
}

std::optional<std::string> TransfersStore::select_upload_entries(std::int64_t id, const std::string& owner) const {
  return util::with_context("read transfer omitted keys", [&] {
    return pool_->with([&](Connection& c) -> std::optional<std::string> {
      auto q =
          c.query("SELECT entries_json FROM transfers WHERE id = ? AND kind = 'upload' AND owner_id = ?", id, owner);
      // None can mean no such row, a row of another kind or owner, or an upload without stored
      // entries; the caller cannot tell them apart.
      if (auto r = q.next()) return r->opt_text("entries_json");
      return std::nullopt;
    });
  });
}

std::optional<std::string> TransfersStore::select_open_engine_id(std::int64_t id, const std::string& owner,
                                                                 const std::vector<std::string>& kinds) const {
  std::string sql =
      "SELECT engine_id FROM transfers\n             WHERE id = ? AND finished_at IS NULL AND owner_id = ? AND kind IN "
      "(";
  sql += placeholders(kinds.size());
  sql += ")";
  return util::with_context("select open transfer engine id", [&] {
    return pool_->with([&](Connection& c) -> std::optional<std::string> {
      auto q = c.query(sql, id, owner);
      // The id and owner take parameters 1 and 2, in the order the SQL names them.
      int i = 3;
      for (const auto& k : kinds) q.bind_text(i++, k);
      auto r = q.next();
      // A finished row gives none, as does an open row that has no engine id.
      return r ? r->opt_text("engine_id") : std::nullopt;
    });
  });
}

std::optional<std::int64_t> TransfersStore::find_upload_row(const std::string& engine_id,
                                                            const std::optional<std::string>& owner) const {
  return util::with_context("find upload row", [&] {
    return pool_->with([&](Connection& c) -> std::optional<std::int64_t> {
      // Looks rows up as find_transfer does, with uploads fixed as the kind: IS lets a missing
      // owner match, and the newest of several rows wins.
      auto q = c.query(
          "SELECT id FROM transfers WHERE kind = 'upload' AND engine_id = ? AND owner_id IS ? ORDER BY id DESC LIMIT 1",
          engine_id, owner);
      auto row = q.next();
      if (!row) return std::nullopt;
      return row->i64("id");
    });
  });
}

// --- writes ---

std::int64_t TransfersStore::insert_transfer(const NewTransferRow& r, std::int64_t now) const {
  // Converted before a connection is taken, so an unknown state throws without touching the
  // database. The other writers that take a state do the same.
  const std::string_view state = stored_state(r.state);
  return util::with_context("insert transfer", [&] {
    return pool_->with([&](Connection& c) {
      // The job id is bound twice, for backend_job_id and the older job_id, and now twice, for
      // started_at and updated_at. The done counts are not named and take the table's defaults.
      c.execute(
          "INSERT INTO transfers (kind, engine_id, backend_job_id, job_id, label, prefix, dest, bytes_total, "
          "files_total, state, started_at, updated_at, owner_id, entries_json) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          transfer_kind_str(r.kind), r.engine_id, r.job_id, r.job_id, r.label, r.prefix, r.dest, r.bytes_total,
          r.files_total, state, now, now, r.owner, r.entries_json);
      // The row id belongs to the connection, so it must be read inside the same pool call as the
      // INSERT.
      return c.last_insert_rowid();
    });
  });
}

void TransfersStore::reopen_transfer(std::int64_t id, TransferState state, const TransferTotals& t, std::int64_t now,
                                     Pause pause) const {
  const std::string_view text = stored_state(state);
  util::with_context("reopen transfer", [&] {
    pool_->with([&](Connection& c) {
      // Multiplying by 1 keeps the paused flag and by 0 clears it, with no need to read the row
      // first. Clearing finished_at is what lets progress and pause updates reach the row again;
      // the old reason and failure count go with it.
      c.execute(
          "UPDATE transfers SET state = ?, bytes_done = ?, bytes_total = ?, files_done = ?, files_total = ?, "
          "files_failed = 0, reason_code = NULL, reason_params = NULL, paused = paused * ?, finished_at = NULL, "
          "updated_at = ? WHERE id = ?",
          text, t.bytes_done, t.bytes_total, t.files_done, t.files_total, pause == Pause::keep ? 1 : 0, now, id);
    });
  });
}

void TransfersStore::repoint_transfer(std::int64_t id, const std::optional<std::string>& label,
                                      const std::optional<std::string>& prefix,
                                      const std::optional<std::string>& dest) const {
  util::with_context("repoint transfer", [&] {
    pool_->with([&](Connection& c) {
      // All three are overwritten, so an empty optional stores NULL and does not keep the old
      // value. updated_at stays, so the row keeps its place in the list.
      c.execute("UPDATE transfers SET label = ?, prefix = ?, dest = ? WHERE id = ?", label, prefix, dest, id);
    });
  });
}

void TransfersStore::update_transfer_progress(std::int64_t id, TransferState state, const TransferTotals& t,
                                              std::int64_t now) const {
  const std::string_view text = stored_state(state);
  util::with_context("update transfer progress", [&] {
    pool_->with([&](Connection& c) {
      // The finished_at condition makes a progress report that arrives after the finish do
      // nothing; otherwise it would put a closed row back to an earlier state.
      c.execute(
          "UPDATE transfers SET state = ?, bytes_done = ?, bytes_total = ?, files_done = ?, files_total = ?, "
          "updated_at = ? WHERE id = ? AND finished_at IS NULL",
          text, t.bytes_done, t.bytes_total, t.files_done, t.files_total, now, id);
    });
  });
}

void TransfersStore::finish_transfer(std::int64_t id, TransferState state, const TransferTotals& t,
                                     std::uint32_t files_failed, const TransferReason& reason,
                                     std::optional<std::int64_t> job_id, std::int64_t now) const {
  const std::string_view text = stored_state(state);
  util::with_context("finish transfer", [&] {
    pool_->with([&](Connection& c) {
      // COALESCE keeps the stored job ids when no job_id is given. A finish without a reason code
      // clears the old reason, and parameters without a code are dropped. There is no check for an
      // open row, so a second finish overwrites the first.
      c.execute(
          "UPDATE transfers SET state = ?, bytes_done = ?, bytes_total = ?, files_done = ?, files_total = ?, "
          "files_failed = ?, reason_code = ?, reason_params = ?, backend_job_id = COALESCE(?, backend_job_id), "
          "job_id = COALESCE(?, job_id), paused = 0, finished_at = ?, updated_at = ? WHERE id = ?",
          text, t.bytes_done, t.bytes_total, t.files_done, t.files_total, files_failed, reason.code,
          reason.code ? reason.params_json : std::nullopt, job_id, job_id, now, now, id);
    });
  });
}

void TransfersStore::set_transfer_paused(std::int64_t id, bool paused, std::int64_t now) const {
  util::with_context("set transfer paused", [&] {
    pool_->with([&](Connection& c) {
      // A finished row is left alone, which preserves the paused = 0 that finish_transfer wrote.
      c.execute("UPDATE transfers SET paused = ?, updated_at = ? WHERE id = ? AND finished_at IS NULL", paused, now,
                id);
    });
  });
}

void TransfersStore::set_transfer_target(std::int64_t id, const std::string& target) const {
  util::with_context("set transfer target", [&] {
    pool_->with([&](Connection& c) { c.execute("UPDATE transfers SET target = ? WHERE id = ?", target, id); });
  });
}

std::int64_t TransfersStore::set_transfer_guide_seen(std::int64_t id, const std::optional<std::string>& owner) const {
  return util::with_context("set transfer guide_seen", [&] {
    return pool_->with([&](Connection& c) {
      // Answers 1 when the row matches, even if the flag was already set, because SQLite counts
      // matched rows and not changed values. 0 means no such upload for this owner.
      return c.execute("UPDATE transfers SET guide_seen = 1 WHERE id = ? AND kind = 'upload' AND owner_id IS ?", id,
                       owner);
    });
  });
}

void TransfersStore::set_transfer_omitted(std::int64_t id, const std::string& entries_json) const {
  util::with_context("set transfer omitted keys", [&] {
    pool_->with([&](Connection& c) {
      // entries_json serves other kinds too; the kind condition keeps their lists from being
      // overwritten.
      c.execute("UPDATE transfers SET entries_json = ? WHERE id = ? AND kind = 'upload'", entries_json, id);
    });
  });
}

std::int64_t TransfersStore::delete_other_owners_transfers(const std::optional<std::string>& owner) const {
  return util::with_context("forget other owners' transfers", [&] {
    return pool_->with(
        [&](Connection& c) { return c.execute("DELETE FROM transfers WHERE owner_id IS NOT ?", owner); });
  });
}

namespace {

// The ids an UPDATE ... RETURNING id answered, every row read.
std::vector<std::int64_t> returned_ids(Query& q) {
  std::vector<std::int64_t> ids;
  while (auto r = q.next()) ids.push_back(r->i64_at(0));
  return ids;
}

// The kinds whose interrupted rows a take-up of this data folder takes up.
constexpr std::string_view kTakenUpKinds = "kind IN ('upload', 'output', 'folder', 'autodl', 'keys')";

}  // namespace

std::vector<std::int64_t> TransfersStore::set_interrupted_reason(const TransferReason& reason) const {
  return util::with_context("set interrupted transfers' reason", [&] {
    return pool_->with([&](Connection& c) {
      // A row that already carries a different reason keeps it. One with the same code is written
      // again, so its parameters are refreshed and its id is answered as well.
      static const std::string sql = "UPDATE transfers SET reason_code = ?, reason_params = ? WHERE state = ? AND " +
                                     std::string(kTakenUpKinds) +
                                     " AND (reason_code IS NULL OR reason_code = ?) RETURNING id";
      auto q = c.query(sql, reason.code, reason.params_json, stored_state(TransferState::interrupted), reason.code);
      return returned_ids(q);
    });
  });
}

std::vector<std::int64_t> TransfersStore::clear_interrupted_reason(std::string_view code) const {
  return util::with_context("clear interrupted transfers' reason", [&] {
    return pool_->with([&](Connection& c) {
      // Covers interrupted rows of any kind, and just those with this code, so other reasons
      // survive.
      auto q = c.query(
          "UPDATE transfers SET reason_code = NULL, reason_params = NULL WHERE state = ? AND reason_code = ? "
          "RETURNING id",
          stored_state(TransferState::interrupted), code);
      return returned_ids(q);
    });
  });
}

void TransfersStore::close_interrupted_transfers(std::int64_t now) const {
  util::with_context("close interrupted transfers", [&] {
    pool_->with([&](Connection& c) {
      // Both updates land together or not at all; a failure between them would otherwise leave
      // recounted rows still open.
      Transaction tx(c);
      // A download's row hears its progress every few seconds; its ledger
      // knows each file it made done up to the end: an open row counts from
      // the ledger, so the interrupted row tells what is on disk.
      const std::string_view done = download_file_state_text(DownloadFileState::done);
      // Totals can only grow, while done counts are replaced: a row saying 10 files with 9 done,
      // against a ledger of 12 with 7 done, ends as 7 of 12. The EXISTS condition spares downloads
      // without ledger rows, whose done counts would drop to 0.
      c.execute(
          "UPDATE transfers SET\n"
          "    files_total = MAX(files_total, (SELECT COUNT(*) FROM download_files f\n"
          "                                    WHERE f.job_id = transfers.engine_id)),\n"
          "    bytes_total = MAX(bytes_total, (SELECT SUM(f.expected_size) FROM download_files f\n"
          "                                    WHERE f.job_id = transfers.engine_id)),\n"
          "    files_done = (SELECT COUNT(*) FROM download_files f\n"
          "                  WHERE f.job_id = transfers.engine_id AND f.state = ?),\n"
          "    bytes_done = (SELECT COALESCE(SUM(f.expected_size), 0) FROM download_files f\n"
          "                  WHERE f.job_id = transfers.engine_id AND f.state = ?)\n"
          "  WHERE finished_at IS NULL AND kind IN (?, ?, ?, ?)\n"
          "    AND EXISTS (SELECT 1 FROM download_files f WHERE f.job_id = transfers.engine_id)",
          done, done, transfer_kind_str(TransferKind::output), transfer_kind_str(TransferKind::folder),
          transfer_kind_str(TransferKind::autodl), transfer_kind_str(TransferKind::keys));
      // Must follow the recount, which finds its rows by the same finished_at IS NULL that this
      // ends. It takes every kind, uploads included.
      c.execute(
          "UPDATE transfers SET state = ?, finished_at = ?, updated_at = ?\n"
          "             WHERE finished_at IS NULL",
          stored_state(TransferState::interrupted), now, now);
      tx.commit();
    });
  });
}

void TransfersStore::prune_transfers(std::int64_t now) const {
  util::with_context("prune transfers", [&] {
    pool_->with([&](Connection& c) {
      // A finished row must pass both limits to stay. With now at 1000000 the cutoff is 395200: a
      // row finished at 395199 goes, one finished at 395200 stays if it is among the 200 newest.
      // Open rows are not deleted but do take places among the 200, so 30 recent open rows leave
      // room for 170 finished ones.
      c.execute(
          "DELETE FROM transfers WHERE finished_at IS NOT NULL AND (finished_at < ? OR id NOT IN\n"
          "               (SELECT id FROM transfers ORDER BY COALESCE(updated_at, started_at) DESC, id DESC LIMIT ?))",
          now - kKeepFinishedSecs, kKeepNewestRows);
    });
  });
}

}  // namespace pmf::state
