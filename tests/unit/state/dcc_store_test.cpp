/*
 * Checks which DCC versions and tokens are accepted, and how installations and the plugin install
 * ledger are stored and read back. Each store test runs on a new database, and some state is
 * written and read with plain SQL through the store's own pool. Times are passed in as small
 * numbers, so the stamps can be compared exactly.
 */
#include "state/dcc_store.hpp"

#include <gtest/gtest.h>

#include "db_test_util.hpp"
#include "state/dcc_kind.hpp"
#include "state/pool.hpp"

using namespace pmf;
using namespace pmf::state;
using pmf::testing::scalar;
using pmf::testing::TempDir;

namespace {

// An empty raw version is the default; listing then keeps the stored is_supported instead of
// working it out anew.
DccInstallationRow inst(std::string dcc, std::string version, std::string path, std::string raw = "") {
  DccInstallationRow r;
  r.dcc = std::move(dcc);
  r.version = std::move(version);
  r.install_path = std::move(path);
  r.os = "windows";
  r.source_tier = "registry";
  r.raw_version = std::move(raw);
  return r;
}

struct DccStoreTest : ::testing::Test {
  TempDir dir;
  // Declared after dir, so it is destroyed first and the database is closed before its folder is
  // removed.
  DccStore store = DccStore::open(dir.file("resume.sqlite3"));
};

}  // namespace

TEST(DccVersions, SupportWindows) {
  using state::DccKind;
  struct Case {
    DccKind kind;
    const char* text;
    bool inside;
  };
  // The edges show the rules: Maya runs from 2022 to 2027 and takes exactly four digits for the
  // year, so 202 and 20245 fail. Minor numbers compare as numbers: Houdini 21.9 is inside, 21.10
  // outside, because 10 is above 9. Blender needs a numeric minor, so 4 and 4.x fail. Spaces
  // around the text pass for Cinema 4D, but a leading one fails for Maya.
  const Case cases[] = {
      {DccKind::maya, "2022", true},         {DccKind::maya, "2027.3", true},
      {DccKind::maya, "2021", false},        {DccKind::maya, "2028", false},
      {DccKind::maya, "202", false},         {DccKind::maya, "20245", false},
      {DccKind::maya, " 2024", false},       {DccKind::max3ds, "2023", true},
      {DccKind::max3ds, "2022", false},      {DccKind::max3ds, "2026 Update 1", true},
      {DccKind::blender, "4.2", true},       {DccKind::blender, "4.5.3", true},
      {DccKind::blender, "5.0", true},       {DccKind::blender, "5.2.1", true},
      {DccKind::blender, "4.1", false},      {DccKind::blender, "4", false},
      {DccKind::blender, "4.x", false},      {DccKind::blender, "5.3", false},
      {DccKind::houdini, "19.5.805", true},  {DccKind::houdini, "20", true},
      {DccKind::houdini, "21.9", true},      {DccKind::houdini, "19.0", false},
      {DccKind::houdini, "21.10", false},    {DccKind::houdini, "22.0", false},
      {DccKind::cinema4d, "2024.2.1", true}, {DccKind::cinema4d, "2023", true},
      {DccKind::cinema4d, "R26", false},     {DccKind::cinema4d, "26.107", false},
      {DccKind::cinema4d, " 2027.9 ", true}, {DccKind::cinema4d, "2028", false},
  };
  for (const auto& k : cases) EXPECT_EQ(state::parse_dcc_version(k.kind, k.text), k.inside) << k.text;
  EXPECT_EQ(state::dcc_from_token("cinema4d"), DccKind::cinema4d);
  // A token has to match exactly; case, spaces and short forms are not forgiven.
  for (auto* t : {"Cinema4D", "c4d", "cinema 4d", " maya", "Maya", ""}) EXPECT_FALSE(state::dcc_from_token(t)) << t;
}

TEST_F(DccStoreTest, UpsertLifecyclePinnedOnlyGoesUpManagedSurvives) {
  store.upsert_dcc_installation(inst("maya", "2024", "/m"), 100, /*pinned=*/true);
  {
    auto c = store.pool().acquire();
    // Sets what the next sighting has to clear, hidden and miss_count, and what it has to leave,
    // managed.
    c->execute("UPDATE dcc_installations SET hidden = 1, miss_count = 2, managed = 0");
  }
  auto seen = inst("maya", "2024", "/m");
  seen.executable = "/m/bin/maya";
  store.upsert_dcc_installation(seen, 200, /*pinned=*/false);
  auto rows = store.list_dcc_installations();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].pinned);
  EXPECT_FALSE(rows[0].hidden);
  EXPECT_FALSE(rows[0].managed);
  EXPECT_EQ(rows[0].executable, "/m/bin/maya");
  EXPECT_EQ(rows[0].last_seen_at, 200);
  auto c = store.pool().acquire();
  // One number checks two columns: 200 means miss_count 0 and detected_at 200, the time of the
  // second upsert. A miss_count still at 2 would give 2200.
  EXPECT_EQ(scalar(*c, "SELECT miss_count * 1000 + detected_at FROM dcc_installations"), 200);

  store.upsert_dcc_installation(inst("blender", "4.2", "/b"), 300, false);
  // 10 stands for managed 1, the value of a new row, and pinned 0.
  EXPECT_EQ(scalar(*c, "SELECT managed * 10 + pinned FROM dcc_installations WHERE dcc = 'blender'"), 10);
}

TEST_F(DccStoreTest, ListHidesOrdersAsTextAndRefreshesSupport) {
  auto a = inst("blender", "4.2", "/b42", "4.2.1");
  auto b = inst("blender", "4.10", "/b410", "");
  b.is_supported = true;  // no raw version: the stored value stands
  auto m = inst("maya", "2030", "/m", "2030");
  m.is_supported = true;  // outside the window: recomputed
  auto u = inst("unknown", "1", "/u", "1");
  u.is_supported = true;  // unknown token keeps the stored value
  for (auto& r : {a, b, m, u}) store.upsert_dcc_installation(r, 1, false);
  store.upsert_dcc_installation(inst("houdini", "20.0", "/h"), 1, false);
  store.pool().acquire()->execute("UPDATE dcc_installations SET hidden = 1 WHERE dcc = 'houdini'");

  auto rows = store.list_dcc_installations();
  std::vector<std::string> order;
  for (auto& r : rows) order.push_back(r.dcc + " " + r.version + " " + (r.is_supported ? "yes" : "no"));
  // Versions sort as text, so 4.10 comes before 4.2, as '1' is less than '2'. Houdini is missing
  // because it is hidden.
  EXPECT_EQ(order, (std::vector<std::string>{"blender 4.10 yes", "blender 4.2 yes", "maya 2030 no", "unknown 1 yes"}));
}

TEST_F(DccStoreTest, SetManagedPerVersionOrPerDcc) {
  store.upsert_dcc_installation(inst("maya", "2024", "/a"), 1, false);
  store.upsert_dcc_installation(inst("maya", "2024", "/b"), 1, false);
  store.upsert_dcc_installation(inst("maya", "2025", "/c"), 1, false);
  store.set_managed("maya", std::string("2024"), false);
  auto c = store.pool().acquire();
  {
    auto q = c->query("SELECT group_concat(managed, '') FROM (SELECT managed FROM dcc_installations ORDER BY id)");
    // Read in id order: both 2024 rows are off whatever their path, and 2025 is still on.
    EXPECT_EQ(q.next()->text_at(0), "001");
  }
  store.set_managed("maya", std::nullopt, false);
  EXPECT_EQ(scalar(*c, "SELECT SUM(managed) FROM dcc_installations"), 0);
}

TEST_F(DccStoreTest, LedgerTransitions) {
  {
    auto c = store.pool().acquire();
    // The rows get ids 1 to 3. The state deferred-ish is no known one and shows that pending
    // deferred rows are found by an exact match.
    c->execute(
        "INSERT INTO plugin_install_ledger (dcc, dcc_version, plugin_version, target_dir, state) VALUES "
        "('maya','2024','1.0','/t1','planned'), ('maya','2025','1.0','/t2','deferred'),"
        "('blender','4.2','1.0','/t3','deferred-ish')");
  }
  store.ledger_set_state(1, LedgerState::staged, std::string("/t1.staging"), std::nullopt, 10);
  // A nullopt path leaves the stored one alone, so the staging path from the step before is still
  // there; a given path replaces it.
  store.ledger_set_state(1, LedgerState::swapping, std::nullopt, std::string("/t1.backup"), 11);
  auto row = store.ledger_get(1);
  EXPECT_EQ(row->state, LedgerState::swapping);
  EXPECT_EQ(row->staging_path, "/t1.staging");
  EXPECT_EQ(row->backup_path, "/t1.backup");
  store.ledger_set_state(1, LedgerState::swapped, std::string("/t1.staging2"), std::nullopt, 12);
  EXPECT_EQ(store.ledger_get(1)->staging_path, "/t1.staging2");

  store.ledger_mark_failed(1, "disk full", 13);
  store.ledger_mark_installed(1, R"({"v":"1.0"})", 14);
  row = store.ledger_get(1);
  EXPECT_EQ(row->state, LedgerState::installed);
  EXPECT_EQ(row->marker_json, R"({"v":"1.0"})");
  EXPECT_EQ(row->last_error, "disk full");  // kept by mark installed
  EXPECT_EQ(scalar(*store.pool().acquire(), "SELECT updated_at FROM plugin_install_ledger WHERE id = 1"), 14);

  auto deferred = store.ledger_pending_deferred();
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0].target_dir, "/t2");
  EXPECT_FALSE(store.ledger_get(99));
}
