#pragma once
// Thin RAII layer over the sqlite3 C API. A Connection owns one database
// handle and a cache of prepared statements; a Query borrows one cached
// statement, binds positional parameters and steps it; a Row reads columns
// by name. Outside values only ever reach SQL as bound parameters.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "util/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace pmf::state {

// A failure reported by SQLite; the text is the library's message.
class DbError : public util::Error {
 public:
  DbError(int code, std::string text) : util::Error(std::move(text)), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

enum class Synchronous { normal, full };

struct ConnectOptions {
  std::string path;
  Synchronous synchronous = Synchronous::normal;
  int busy_timeout_ms = 30'000;
  bool create_if_missing = true;
  bool foreign_keys = true;
};

class Connection;

// The current row of a stepping Query. Valid until the next step.
class Row {
 public:
  // Throws when the statement has no column of that name.
  int index(std::string_view column) const;
  bool is_null(std::string_view column) const;
  std::int64_t i64(std::string_view column) const;
  double f64(std::string_view column) const;
  std::string text(std::string_view column) const;
  bool boolean(std::string_view column) const { return i64(column) != 0; }
  // Low 32 bits of the stored integer (u32 values are stored widened).
  std::uint32_t u32(std::string_view column) const { return static_cast<std::uint32_t>(i64(column)); }
  std::optional<std::int64_t> opt_i64(std::string_view column) const;
  std::optional<std::uint32_t> opt_u32(std::string_view column) const;
  std::optional<std::string> opt_text(std::string_view column) const;

  // Reads by position (for statements whose columns are fixed).
  std::int64_t i64_at(int i) const;
  std::string text_at(int i) const;
  bool null_at(int i) const;
  int column_count() const;

 private:
  friend class Query;
  explicit Row(sqlite3_stmt* s) : s_(s) {}
  sqlite3_stmt* s_;
};

// One statement execution. Releasing it resets the statement and hands it
// back to its connection's cache.
class Query {
 public:
  Query(Query&& o) noexcept;
  Query& operator=(Query&&) = delete;
  Query(const Query&) = delete;
  ~Query();

  // Steps once: a row, or none when the statement is done.
  std::optional<Row> next();
  // Steps to the end, ignoring rows.
  void run();

  void bind_null(int i);
  void bind_i64(int i, std::int64_t v);
  void bind_f64(int i, double v);
  void bind_text(int i, std::string_view v);

 private:
  friend class Connection;
  // in_use: the cache slot's flag, or null for a one-off statement.
  Query(Connection* c, sqlite3_stmt* s, bool* in_use) : conn_(c), s_(s), in_use_(in_use) {}
  Connection* conn_;
  sqlite3_stmt* s_;
  bool* in_use_;
  bool done_ = false;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
void bind_one(Query& q, int i, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullopt_t>) {
    q.bind_null(i);
  } else if constexpr (is_optional<U>::value) {
    if (v)
      bind_one(q, i, *v);
    else
      q.bind_null(i);
  } else if constexpr (std::is_same_v<U, bool>) {
    q.bind_i64(i, v ? 1 : 0);
  } else if constexpr (std::is_same_v<U, std::uint32_t>) {
    q.bind_i64(i, static_cast<std::int64_t>(v));  // widened without sign
  } else if constexpr (std::is_integral_v<U>) {
    static_assert(std::is_signed_v<U>, "bind signed integers or u32 only");
    q.bind_i64(i, static_cast<std::int64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    q.bind_f64(i, static_cast<double>(v));
  } else {
    q.bind_text(i, std::string_view(v));
  }
}
}  // namespace detail

class Connection {
 public:
  // Opens the file with the options (busy time-out, foreign keys,
  // synchronous mode). Throws DbError.
  static std::unique_ptr<Connection> open(const ConnectOptions& opts);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a script of several statements (no parameters).
  void exec_batch(std::string_view sql);

  // Prepares (or takes from the cache) and binds the parameters in order.
  template <class... Args>
  Query query(std::string_view sql, const Args&... args) {
    Query q = prepare(sql);
    int i = 1;
    (detail::bind_one(q, i++, args), ...);
    return q;
  }
  // Runs a statement to its end; answers the number of changed rows.
  template <class... Args>
  std::int64_t execute(std::string_view sql, const Args&... args) {
    query(sql, args...).run();
    return changes();
  }

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  friend class Query;
  Query prepare(std::string_view sql);
  [[noreturn]] void fail(int rc) const;

  sqlite3* db_;
  struct Cached {
    sqlite3_stmt* stmt;
    bool in_use;
  };
  std::unordered_map<std::string, Cached> cache_;
};

// BEGIN IMMEDIATE .. COMMIT on one connection; rolled back when it is
// destroyed without commit.
class Transaction {
 public:
  explicit Transaction(Connection& c);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& c_;
  bool open_ = true;
};

}  // namespace pmf::state
