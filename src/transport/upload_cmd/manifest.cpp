/*
 * Keeps two tables of the resume store in step with upload runs: picked files in upload_roots and
 * job states in upload_jobs. Each function works on one pooled connection and in one transaction,
 * so its changes land together at the commit. The two that take keys return before touching the
 * store when the list is empty.
 */
#include "transport/upload_cmd/manifest.hpp"

#include <set>
#include <unordered_set>

#include "state/pool.hpp"
#include "state/sqlite.hpp"
#include "transport/upload_cmd/keys.hpp"
#include "util/error.hpp"

namespace pmf::transport::upload_cmd {

void upsert_manifest_rows(const state::ResumeStore& store, const std::vector<state::UploadRootRow>& rows) {
  store.pool().with([&](state::Connection& c) {
    auto tx = with_context("begin insert_roots", [&] { return std::make_unique<state::Transaction>(c); });
    with_context("insert upload_root", [&] {
      // Holds views into rows, which outlive it. Without this check a later duplicate would take
      // the conflict branch and overwrite the first: of two rows for "a.png", only the first
      // reaches the table.
      std::set<std::pair<std::string_view, std::string_view>> seen;
      for (const auto& r : rows) {
        if (!seen.emplace(r.project_prefix, r.rel).second) continue;
        c.execute(
            "INSERT INTO upload_roots (project_prefix,source_path,rel,size) VALUES (?,?,?,?) "
            "ON CONFLICT (project_prefix, rel) DO UPDATE SET source_path = excluded.source_path, size = excluded.size",
            r.project_prefix, r.source_path, r.rel, r.size);
      }
    });
    with_context("commit insert_roots", [&] { tx->commit(); });
  });
}

void delete_manifest_rows_for_keys(const state::ResumeStore& store, const std::string& project_prefix,
                                   const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  std::unordered_set<std::string_view> wanted(keys.begin(), keys.end());
  with_context("delete upload_roots", [&] {
    store.pool().with([&](state::Connection& c) {
      state::Transaction tx(c);
      // The key is computed from the row and is no column here, so matching happens in code. The
      // ids are gathered first, and the inner block ends the query before the deletes begin.
      std::vector<std::int64_t> ids;
      {
        auto q = c.query("SELECT id, rel FROM upload_roots WHERE project_prefix = ?", project_prefix);
        while (auto r = q.next()) {
          // A row for which no key can be formed is left in place.
          auto key = manifest_row_key(project_prefix, r->text("rel"));
          if (key && wanted.count(*key)) ids.push_back(r->i64("id"));
        }
      }
      for (auto id : ids) c.execute("DELETE FROM upload_roots WHERE id = ?", id);
      tx.commit();
    });
  });
}

void set_aside_unfinished_jobs(const state::ResumeStore& store, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  with_context("set aside upload_jobs", [&] {
    store.pool().with([&](state::Connection& c) {
      state::Transaction tx(c);
      // A key without a ledger row updates nothing, and rows already complete or failed keep their
      // state.
      for (const auto& k : keys)
        c.execute("UPDATE upload_jobs SET state = 'skipped' WHERE key = ? AND state NOT IN ('complete','failed')", k);
      tx.commit();
    });
  });
}

}  // namespace pmf::transport::upload_cmd
