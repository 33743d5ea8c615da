/*
 * Keeps, per account, the set of folder keys in the scene_folders table. Recording adds to the
 * set, selecting reads it whole and forgetting removes one key; every statement is bound to the
 * owner's id, so one account's rows never show in or change another's. The table must exist first,
 * which apply_schema sees to.
 */
#include "state/scene_folders.hpp"

#include "state/pool.hpp"
#include "util/error.hpp"

namespace pmf::state {

void record_scene_folders(Pool& pool, std::int64_t owner_user_id, const std::set<std::string>& folder_keys) {
  // With nothing to record, this returns before a connection is asked of the pool.
  if (folder_keys.empty()) return;
  util::with_context("record scene folders", [&] {
    pool.with([&](Connection& c) {
      // The table's primary key is (owner_user_id, folder_key), so OR IGNORE turns a repeat into a
      // no-op: with "s/a/" stored, recording "s/a/" and "s/b/" adds one row.
      for (const auto& key : folder_keys)
        c.execute("INSERT OR IGNORE INTO scene_folders (owner_user_id, folder_key) VALUES (?, ?)", owner_user_id, key);
    });
  });
}

std::set<std::string> select_scene_folders(Pool& pool, std::int64_t owner_user_id) {
  return util::with_context("select scene folders", [&] {
    return pool.with([&](Connection& c) {
      std::set<std::string> out;
      // No ORDER BY is needed, since the std::set sorts the keys itself. An account with no rows
      // gets an empty set.
      auto q = c.query("SELECT folder_key FROM scene_folders WHERE owner_user_id = ?", owner_user_id);
      while (auto r = q.next()) out.insert(r->text_at(0));
      return out;
    });
  });
}

void forget_scene_folder(Pool& pool, std::int64_t owner_user_id, std::string_view folder_key) {
  util::with_context("forget scene folder", [&] {
    pool.with([&](Connection& c) {
      // The key is compared exactly, so it needs its trailing "/": "s/a" would leave a stored
      // "s/a/" in place. A key that is not stored deletes no row and is no error.
      c.execute("DELETE FROM scene_folders WHERE owner_user_id = ? AND folder_key = ?", owner_user_id, folder_key);
    });
  });
}

}  // namespace pmf::state
