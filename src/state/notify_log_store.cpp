/*
 * Keeps a counter per day and key in notify_log, with reading, incrementing and pruning each done
 * as one statement on a pooled connection. The key argument is stored in the column named kind.
 */
#include "state/notify_log_store.hpp"

#include "state/pool.hpp"
#include "state/sqlite.hpp"
#include "state/store_open.hpp"
#include "util/error.hpp"

namespace pmf::state {

namespace {
// The upsert makes the first bump and later ones a single atomic statement, so concurrent bumps
// lose no count. It relies on a unique constraint over (day, kind).
constexpr std::string_view kBump =
    "INSERT INTO notify_log (day, kind, count) VALUES (?, ?, 1)\n"
    "             ON CONFLICT(day, kind) DO UPDATE SET count = count + 1";
}

NotifyLogStore NotifyLogStore::open(const std::string& db_path) {
  return NotifyLogStore(state::open_store_pool(db_path, state::Synchronous::normal, 2));
}

std::optional<std::int64_t> NotifyLogStore::count_notify_log(std::string_view day, std::string_view key) const {
  return util::with_context("select notify_log", [&] {
    return pool_->with([&](state::Connection& c) -> std::optional<std::int64_t> {
      auto q = c.query("SELECT count FROM notify_log WHERE day = ? AND kind = ?", day, key);
      if (auto r = q.next()) return r->i64("count");
      return std::nullopt;
    });
  });
}

void NotifyLogStore::bump_notify_log(std::string_view day, std::string_view key) const {
  util::with_context("upsert notify_log",
                     [&] { pool_->with([&](state::Connection& c) { c.execute(kBump, day, key); }); });
}

// With "-30 days", rows dated exactly 30 days ago stay, as the comparison is strict. Days compare
// as text, which needs the YYYY-MM-DD form.
std::int64_t NotifyLogStore::prune_notify_log(std::string_view modifier) const {
  return util::with_context("prune notify_log", [&] {
    return pool_->with(
        [&](state::Connection& c) { return c.execute("DELETE FROM notify_log WHERE day < date('now', ?)", modifier); });
  });
}

}  // namespace pmf::state
