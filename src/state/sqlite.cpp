/*
 * Runs SQL on one sqlite3 handle and turns the library's result codes into DbError. A Connection
 * opens and configures the handle, then prepares statements; a Query steps one of them, and a Row
 * reads straight from the statement its Query stands on. Query and Connection share the cache
 * slot's in_use flag: prepare sets it and the Query's destructor clears it, so a Query must be
 * gone before its Connection. Transaction works through exec_batch on the same handle.
 */
#include "state/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>

namespace pmf::state {

namespace {

// The handle's message is the more specific one; with no handle to ask, the code's general text
// stands in.
std::string message_of(sqlite3* db, int rc) {
  if (db) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

// SQLite makes a new file readable by everyone (and its -wal and -shm after
// it): an empty file of the user's alone, made first, is a new database the
// others follow. A failure here is left to the open to tell.
void create_owner_only(const std::string& path) {
  // O_EXCL makes the call fail when the path exists, so a present database keeps its content and
  // mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

// ---- Row ----

int Row::index(std::string_view column) const {
  int n = sqlite3_column_count(s_);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(s_, i);
    // The match is exact, case included, and the first of two equal names wins.
    if (name && column == name) return i;
  }
  throw util::Error("no column found for name: " + std::string(column));
}

bool Row::is_null(std::string_view column) const { return sqlite3_column_type(s_, index(column)) == SQLITE_NULL; }

// SQLite reads NULL as 0 here; where the difference matters, use opt_i64 or is_null.
std::int64_t Row::i64(std::string_view column) const { return sqlite3_column_int64(s_, index(column)); }

double Row::f64(std::string_view column) const { return sqlite3_column_double(s_, index(column)); }

std::string Row::text(std::string_view column) const { return text_at(index(column)); }

std::optional<std::int64_t> Row::opt_i64(std::string_view column) const {
  int i = index(column);
  if (sqlite3_column_type(s_, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(s_, i);
}

std::optional<std::uint32_t> Row::opt_u32(std::string_view column) const {
  auto v = opt_i64(column);
  if (!v) return std::nullopt;
  // Keeps the low 32 bits: a stored 4294967295 comes back whole, and -1 reads as that same value.
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::string> Row::opt_text(std::string_view column) const {
  int i = index(column);
  if (sqlite3_column_type(s_, i) == SQLITE_NULL) return std::nullopt;
  return text_at(i);
}

std::int64_t Row::i64_at(int i) const { return sqlite3_column_int64(s_, i); }

std::string Row::text_at(int i) const {
  // The text call comes first because it may convert the value to UTF-8, and the byte count must
  // be that of the converted text. Taking the length from SQLite also keeps embedded zero bytes.
  const unsigned char* p = sqlite3_column_text(s_, i);
  int n = sqlite3_column_bytes(s_, i);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

bool Row::null_at(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }

int Row::column_count() const { return sqlite3_column_count(s_); }

// ---- Query ----

Query::Query(Query&& o) noexcept : conn_(o.conn_), s_(o.s_), in_use_(o.in_use_), done_(o.done_) { o.s_ = nullptr; }

Query::~Query() {
  // A moved-from Query holds no statement and must not release the slot its successor now uses.
  if (!s_) return;
  if (in_use_) {
    // A reset leaves the bindings in place, so they are cleared apart; the next user of the cached
    // statement then starts with none.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(s_);
  }
}

std::optional<Row> Query::next() {
  // Stepping a finished statement again would restart it, and an INSERT would run twice.
  if (done_) return std::nullopt;
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return Row(s_);
  done_ = true;
  if (rc == SQLITE_DONE) return std::nullopt;
  conn_->fail(rc);
}

void Query::run() {
  while (next()) {
  }
}

void Query::bind_null(int i) {
  int rc = sqlite3_bind_null(s_, i);
  if (rc != SQLITE_OK) conn_->fail(rc);
}

void Query::bind_i64(int i, std::int64_t v) {
  int rc = sqlite3_bind_int64(s_, i, v);
  if (rc != SQLITE_OK) conn_->fail(rc);
}

void Query::bind_f64(int i, double v) {
  int rc = sqlite3_bind_double(s_, i, v);
  if (rc != SQLITE_OK) conn_->fail(rc);
}

void Query::bind_text(int i, std::string_view v) {
  // SQLITE_TRANSIENT has SQLite copy the bytes, so the caller's text may go away before the first
  // step.
  int rc = sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) conn_->fail(rc);
}

// ---- Connection ----

std::unique_ptr<Connection> Connection::open(const ConnectOptions& opts) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own locking of the handle: only one thread at a time may use a
  // Connection.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (opts.create_if_missing) {
    flags |= SQLITE_OPEN_CREATE;
    create_owner_only(opts.path);
  }
  int rc = sqlite3_open_v2(opts.path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which owns the message; the text is copied before
    // the close frees it.
    std::string msg = message_of(db, rc);
    sqlite3_close_v2(db);
    throw DbError(rc, msg);
  }
  // From here the Connection owns the handle, so a throw from the setup script closes it too.
  std::unique_ptr<Connection> c(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, opts.busy_timeout_ms);
  std::string setup;
  if (opts.foreign_keys) setup += "PRAGMA foreign_keys = ON;";
  setup += opts.synchronous == Synchronous::full ? "PRAGMA synchronous = FULL;" : "PRAGMA synchronous = NORMAL;";
  // 512 KiB of pages a connection instead of SQLite's 2 MiB: the stores'
  // pools hold many connections, whose caches grew the resident set with
  // the database (0.25 MiB every 50 submissions) while the system's page
  // cache holds the file anyway; the workers' reads and writes measured the
  // same.
  setup += "PRAGMA cache_size = -512;";
  // Also proves the file is a database before the handle is handed out.
  c->exec_batch(setup);
  return c;
}

Connection::~Connection() {
  // Statements go before the handle, since SQLite keeps a closed handle alive while any of its
  // statements remain.
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  sqlite3_close_v2(db_);
}

void Connection::fail(int rc) const { throw DbError(rc, message_of(db_, rc)); }

void Connection::exec_batch(std::string_view sql) {
  // sqlite3_exec wants a terminated string, which a view does not promise.
  std::string owned(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw DbError(rc, msg);
  }
}

Query Connection::prepare(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Query(this, it->second.stmt, &it->second.in_use);
  }
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, &tail);
  if (rc != SQLITE_OK) fail(rc);
  // SQLite answers OK with no statement when the text is blank or just a comment.
  if (!s) throw DbError(SQLITE_MISUSE, "empty statement");
  if (it != cache_.end()) return Query(this, s, nullptr);  // same text busy: one-off
  // An unordered_map keeps its elements in place as it grows, so the Query's pointer to in_use
  // stays valid.
  auto [slot, _] = cache_.emplace(std::string(sql), Cached{s, true});
  return Query(this, s, &slot->second.in_use);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction ----

Transaction::Transaction(Connection& c) : c_(c) { c_.exec_batch("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  // SQLite ends the transaction by itself after some errors, and a ROLLBACK would then fail.
  if (open_ && c_.in_transaction()) {
    try {
      c_.exec_batch("ROLLBACK");
    } catch (...) {
      // A destructor cannot report a failed rollback.
    }
  }
}

void Transaction::commit() {
  // A COMMIT that throws leaves open_ set, so the destructor still rolls back.
  c_.exec_batch("COMMIT");
  open_ = false;
}

}  // namespace pmf::state
