#include "state/dcc_store.hpp"

#include <array>

#include "state/dcc_kind.hpp"
#include "state/pool.hpp"
#include "state/store_open.hpp"

namespace pmf::state {

namespace {

constexpr std::array<std::string_view, 6> kAlters = {
    "ALTER TABLE dcc_installations ADD COLUMN raw_version TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE dcc_installations ADD COLUMN last_seen_at INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE dcc_installations ADD COLUMN miss_count INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE dcc_installations ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE dcc_installations ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE dcc_installations ADD COLUMN managed INTEGER NOT NULL DEFAULT 1",
};

constexpr std::string_view kHideRawKeyed =
    "UPDATE dcc_installations SET hidden = 1, miss_count = ?\n"
    "         WHERE hidden = 0 AND pinned = 0 AND (\n"
    "           (dcc IN ('blender','houdini') AND version LIKE '%.%.%')\n"
    "           OR (dcc IN ('3dsmax','maya','cinema4d') AND version LIKE '%.%'))";

// The miss count at which a scan hides a row.
constexpr std::int64_t kHiddenMissCount = 2;

constexpr std::string_view kUpsert =
    "INSERT INTO dcc_installations\n"
    "             (dcc,version,install_path,executable,os,source_tier,renderers_json,active_renderer,is_supported,detected_at,\n"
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

template <class... Args>
void exec_in(Pool& pool, std::string_view context, std::string_view sql, const Args&... args) {
  with_context(context, [&] { pool.with([&](Connection& c) { c.execute(sql, args...); }); });
}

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
    d.is_supported = state::parse_dcc_version(*kind, d.raw_version);
  }
  return d;
}

std::vector<LedgerRow> collect_ledger_rows(Query& q) {
  std::vector<LedgerRow> out;
  while (auto r = q.next()) out.push_back(decode_ledger_row(*r));
  return out;
}

}  // namespace

LedgerRow decode_ledger_row(const Row& r) {
  return LedgerRow{r.i64("id"),
                   r.text("dcc"),
                   r.text("dcc_version"),
                   r.text("plugin_version"),
                   r.text("target_dir"),
                   r.opt_text("staging_path"),
                   r.opt_text("backup_path"),
                   r.text("state"),
                   r.opt_text("marker_json"),
                   r.opt_text("last_error")};
}

DccStore DccStore::open(const std::string& db_path) {
  auto pool = open_store_pool(db_path, Synchronous::full, 4);
  run_guarded_alters(*pool, kAlters, fatal_alter("dcc_installations migration failed"));
  with_context("hide raw-keyed legacy rows",
               [&] { pool->with([](Connection& c) { c.execute(kHideRawKeyed, kHiddenMissCount); }); });
  return DccStore(std::move(pool));
}

std::vector<DccInstallationRow> DccStore::list_dcc_installations() const {
  return with_context("list dcc installations", [&] {
    return pool_->with([&](Connection& c) {
      std::vector<DccInstallationRow> out;
      auto q = c.query("SELECT * FROM dcc_installations WHERE hidden = 0 ORDER BY dcc, version");
      while (auto r = q.next()) out.push_back(decode_installation(*r));
      return out;
    });
  });
}

void DccStore::upsert_dcc_installation(const DccInstallationRow& d, std::int64_t now, bool pinned) const {
  exec_in(*pool_, "upsert dcc installation", kUpsert, d.dcc, d.version, d.install_path, d.executable, d.os,
          d.source_tier, d.renderers_json, d.active_renderer, d.is_supported, now, d.raw_version, now, pinned);
}

void DccStore::set_managed(std::string_view dcc, const std::optional<std::string>& version, bool managed) const {
  if (version) {
    exec_in(*pool_, "set managed where (dcc, version)",
            "UPDATE dcc_installations SET managed = ? WHERE dcc = ? AND version = ?", managed, dcc, *version);
  } else {
    exec_in(*pool_, "set managed where (dcc)", "UPDATE dcc_installations SET managed = ? WHERE dcc = ?", managed,
            dcc);
  }
}

std::vector<LedgerRow> DccStore::ledger_pending_deferred() const {
  return with_context("pending deferred", [&] {
    return pool_->with([&](Connection& c) {
      auto q = c.query("SELECT * FROM plugin_install_ledger WHERE state='deferred'");
      return collect_ledger_rows(q);
    });
  });
}

std::optional<LedgerRow> DccStore::ledger_get(std::int64_t id) const {
  return with_context("ledger get", [&] {
    return pool_->with([&](Connection& c) -> std::optional<LedgerRow> {
      auto q = c.query("SELECT * FROM plugin_install_ledger WHERE id=?", id);
      if (auto r = q.next()) return decode_ledger_row(*r);
      return std::nullopt;
    });
  });
}

void DccStore::ledger_set_state(std::int64_t id, std::string_view state, const std::optional<std::string>& staging,
                                const std::optional<std::string>& backup, std::int64_t now) const {
  exec_in(*pool_, "ledger set state",
          "UPDATE plugin_install_ledger SET state=?,\n"
          "               staging_path=COALESCE(?, staging_path),\n"
          "               backup_path=COALESCE(?, backup_path),\n"
          "               updated_at=? WHERE id=?",
          state, staging, backup, now, id);
}

void DccStore::ledger_mark_failed(std::int64_t id, std::string_view error, std::int64_t now) const {
  exec_in(*pool_, "ledger mark failed",
          "UPDATE plugin_install_ledger SET state='failed', last_error=?, updated_at=? WHERE id=?", error, now, id);
}

void DccStore::ledger_mark_installed(std::int64_t id, std::string_view marker_json, std::int64_t now) const {
  exec_in(*pool_, "ledger mark installed",
          "UPDATE plugin_install_ledger SET state='installed', marker_json=?, updated_at=? WHERE id=?", marker_json,
          now, id);
}

}  // namespace pmf::state
