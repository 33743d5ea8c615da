/*
 * Stores notification items in a database table, each tagged with the account that owns it, and
 * holds the current owner in memory. Inserting skips duplicates and trims the table in one
 * transaction; listing, counting and marking as read work on one owner's rows. The free functions
 * at the end connect the store with the settings: they keep the bell_owner row and, on an account
 * change, switch the in-memory owner before removing other accounts' items. Database work runs on
 * a connection lent by the pool, while the owner has its own mutex.
 */
#include "state/bell_store.hpp"

#include <algorithm>
#include <charconv>

#include "log/log.hpp"
#include "state/app_settings.hpp"
#include "state/pool.hpp"
#include "state/sqlite.hpp"
#include "state/store_open.hpp"
#include "util/error.hpp"
#include "util/unicode_trim.hpp"
#include "util/warn_on_failure.hpp"

namespace pmf::state {

namespace {
constexpr std::string_view kLogTarget = "pmf_desktop_lib::bell";

// Rows that existed before the column was added have a NULL owner. The "owner = ?" conditions
// below never match NULL, so such rows are neither listed nor counted.
constexpr std::array<std::string_view, 1> kAlters = {"ALTER TABLE bell_items ADD COLUMN owner INTEGER"};

// A row that breaks a uniqueness rule is skipped without an error; insert_bell_item notices this
// by the change count of 0. New items start unread.
constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO bell_items (kind, job_id, scene, text_key, params_json, at, read, dedup_key, owner)\n"
    "             VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?)";
// The limit covers the whole table, not each owner. The id breaks ties in time: with a limit of 2
// and rows (id 1, at 10), (id 2, at 10), (id 3, at 5), row 3 goes.
constexpr std::string_view kPrune =
    "DELETE FROM bell_items WHERE id NOT IN\n"
    "               (SELECT id FROM bell_items ORDER BY at DESC, id DESC LIMIT ?)";
constexpr std::string_view kSelect =
    "SELECT id, kind, job_id, scene, text_key, params_json, at, read\n"
    "             FROM bell_items WHERE owner = ? ORDER BY at DESC, id DESC LIMIT ?";
constexpr std::string_view kCountUnread = "SELECT COUNT(*) AS n FROM bell_items WHERE read = 0 AND owner = ?";
constexpr std::string_view kMarkAll = "UPDATE bell_items SET read = 1 WHERE read = 0 AND owner = ?";
constexpr std::string_view kMarkListed = "UPDATE bell_items SET read = 1 WHERE read = 0 AND owner = ? AND id IN (";

}  // namespace

std::optional<std::int64_t> parse_bell_owner(std::string_view text) {
  std::string t = util::trim_unicode_ws(text);
  std::string_view s = t;
  // from_chars takes a leading "-" but no "+", so one plus sign is removed by hand: "+5" gives 5
  // and "++5" gives none.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses overflow, trailing text such as "5x", and zero or negative numbers, so a parsed owner
  // is at least 1.
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// Copies of the store share one Owner object, so set_owner on one copy is seen by the others.
BellStore::BellStore(std::shared_ptr<Pool> pool) : pool_(std::move(pool)), owner_(std::make_shared<Owner>()) {}

BellStore BellStore::open(const std::string& db_path) {
  auto pool = state::open_store_pool(db_path, state::Synchronous::normal, 2);
  state::run_guarded_alters(*pool, kAlters, state::fatal_alter("bell migration failed"));
  return BellStore(std::move(pool));
}

std::optional<std::int64_t> BellStore::owner() const {
  std::lock_guard lock(owner_->mu);
  return owner_->id;
}

void BellStore::set_owner(std::optional<std::int64_t> owner) const {
  std::lock_guard lock(owner_->mu);
  owner_->id = owner;
}

void BellStore::restore_owner(const AppSettingsStore& settings) const {
  std::optional<std::int64_t> owner;
  try {
    if (auto v = settings.get_app_setting("bell_owner")) owner = parse_bell_owner(*v);
  } catch (const std::exception&) {
    // An unreadable owner shows nobody's items, which is what "none" means.
  }
  // Runs after a failed read too, so an owner set earlier does not stay in force.
  set_owner(owner);
}

bool BellStore::bell_dedup_exists(std::string_view key) const {
  return util::with_context("select bell_items dedup", [&] {
    return pool_->with([&](state::Connection& c) {
      return c.query("SELECT 1 FROM bell_items WHERE dedup_key = ?", key).next().has_value();
    });
  });
}

// Gives the new row's id, or none when the item was skipped as a duplicate. An unknown kind throws
// before the database is touched; `keep` is the number of rows left after pruning.
std::optional<std::int64_t> BellStore::insert_bell_item(const NewBellItem& item, std::int64_t keep) const {
  if (std::find(kBellKinds.begin(), kBellKinds.end(), item.kind) == kBellKinds.end())
    throw util::Error("bell: unknown kind " + item.kind);
  std::optional<std::string> params;
  if (!item.params.is_null()) params = item.params.dump();
  return pool_->with([&](state::Connection& c) -> std::optional<std::int64_t> {
    // The optional lets the transaction start inside the error-context lambda yet live on to the
    // commits below.
    std::optional<state::Transaction> tx;
    util::with_context("bell: begin", [&] { tx.emplace(c); });
    std::int64_t changed = util::with_context("insert bell_items", [&] {
      return c.execute(kInsert, item.kind, item.job_id, item.scene, item.text_key, params, item.at, item.dedup_key,
                       item.owner);
    });
    // Must return before last_insert_rowid, which would otherwise report the id of some earlier
    // insert on this connection.
    if (changed == 0) {
      util::with_context("bell: commit", [&] { tx->commit(); });
      return std::nullopt;
    }
    const std::int64_t id = c.last_insert_rowid();
    // Shares the insert's transaction, so the new row and the trimming take effect together or not
    // at all.
    util::with_context("prune bell_items", [&] { c.execute(kPrune, keep); });
    util::with_context("bell: commit", [&] { tx->commit(); });
    return id;
  });
}

void BellStore::retire_bell_dedup_key(std::string_view key) const {
  util::with_context("retire bell_items dedup_key", [&] {
    pool_->with([&](state::Connection& c) {
      // Appending the row's id frees the key for a new item and keeps the retired one distinct:
      // key "k" on row 12 becomes "k:12".
      c.execute("UPDATE bell_items SET dedup_key = dedup_key || ':' || id WHERE dedup_key = ?", key);
    });
  });
}

void BellStore::enrich_bell_item(std::int64_t id, const std::optional<std::string>& scene,
                                 const std::string& params) const {
  util::with_context("enrich bell_items", [&] {
    pool_->with([&](state::Connection& c) {
      // A missing scene keeps the stored one, whereas the parameters are replaced every time.
      c.execute("UPDATE bell_items SET scene = COALESCE(?, scene), params_json = ? WHERE id = ?", scene, params, id);
    });
  });
}

std::vector<BellRow> BellStore::select_bell_items(std::int64_t owner, std::int64_t limit) const {
  return util::with_context("select bell_items", [&] {
    return pool_->with([&](state::Connection& c) {
      std::vector<BellRow> rows;
      auto q = c.query(kSelect, owner, limit);
      while (auto r = q.next()) {
        // The values are positional, so their order must follow the fields of BellRow.
        rows.push_back(BellRow{r->i64("id"), r->text("kind"), r->opt_i64("job_id"), r->opt_text("scene"),
                               r->text("text_key"), r->opt_text("params_json"), r->i64("at"), r->i64("read") != 0});
      }
      return rows;
    });
  });
}

std::int64_t BellStore::count_unread_bell_items(std::int64_t owner) const {
  return util::with_context("count unread bell_items", [&] {
    return pool_->with([&](state::Connection& c) {
      auto q = c.query(kCountUnread, owner);
      auto r = q.next();
      return r ? r->i64("n") : 0;
    });
  });
}

std::int64_t BellStore::mark_all_bell_items_read(std::int64_t owner) const {
  return util::with_context("mark all bell_items read", [&] {
    return pool_->with([&](state::Connection& c) { return c.execute(kMarkAll, owner); });
  });
}

// Gives the number of rows that changed; items already read or owned by another account do not
// count, even when their ids are listed.
std::int64_t BellStore::mark_bell_items_read(std::int64_t owner, const std::vector<std::int64_t>& ids) const {
  return util::with_context("mark bell_items read", [&] {
    std::string sql(kMarkListed);
    // Adds one placeholder per id, so three ids end in "(?,?,?)". An empty list gives "IN ()",
    // which SQLite accepts and which matches nothing.
    for (std::size_t i = 0; i < ids.size(); ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
    return pool_->with([&](state::Connection& c) {
      {
        auto q = c.query(sql, owner);
        // Parameter 1 is the owner, bound by query(), so the ids start at 2.
        int at = 2;
        for (std::int64_t id : ids) q.bind_i64(at++, id);
        q.run();
      }
      // Read after the inner block has ended the query, but on the same connection, because the
      // change count belongs to the connection.
      return c.changes();
    });
  });
}

std::int64_t BellStore::forget_other_owners(std::optional<std::int64_t> owner) const {
  return util::with_context("delete other owners' bell_items", [&] {
    return pool_->with([&](state::Connection& c) {
      // The NULL test is needed because "NULL != ?" is not true in SQL, so rows without an owner
      // would stay behind.
      if (owner) return c.execute("DELETE FROM bell_items WHERE owner IS NULL OR owner != ?", *owner);
      return c.execute("DELETE FROM bell_items");
    });
  });
}

void store_bell_owner(const AppSettingsStore& settings, std::optional<std::int64_t> id) {
  util::warn_on_failure(kLogTarget, "bell: could not store the owner",
                        [&] { settings.set_app_setting("bell_owner", id ? std::to_string(*id) : std::string()); });
}

void read_bell_owner(const BellStore& bell, const AppSettingsStore& settings) {
  bell.set_owner(std::nullopt);
  if (!read_ui_v2_flag(settings).value_or(false)) return;
  util::warn_on_failure(kLogTarget, "bell: owner unreadable (showing nothing)", [&] {
    auto v = settings.get_app_setting("bell_owner");
    if (v && parse_bell_owner(*v)) store_bell_owner(settings, std::nullopt);
  });
}

void forget_other_bell_owners(const BellStore& bell, const AppSettingsStore& settings,
                              std::optional<std::int64_t> account_id) {
  // Zero and negative ids count as no account, in line with what parse_bell_owner accepts.
  std::optional<std::int64_t> id = (account_id && *account_id > 0) ? account_id : std::nullopt;
  // Set first, so the in-memory owner is right even when the flag is off or the deletion below
  // fails.
  bell.set_owner(id);
  // The flag as stored now: the profile's, or the previous one when storing it failed.
  if (!read_ui_v2_flag(settings).value_or(false)) return;
  util::warn_on_failure(kLogTarget, "bell: could not forget other owners", [&] {
    std::int64_t rows = bell.forget_other_owners(id);
    if (rows > 0)
      log::info(kLogTarget, "bell: another account's items forgotten", {log::num("rows", static_cast<double>(rows))});
  });
  // Also runs after a failed deletion, since that failure is logged and not thrown.
  store_bell_owner(settings, id);
}

}  // namespace pmf::state
