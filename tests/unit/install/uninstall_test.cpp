// The plug-in uninstall.
#include "dcc/install/uninstall.hpp"

#include <gtest/gtest.h>

#include <future>

#include "dcc/companions.hpp"
#include "install_fixture.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::dcc;
using namespace pmf::dcc::install;
using Op = platform::FaultyFileSystem::Op;
using pmf::test::InstallTest;
using pmf::test::make_tree;
namespace fs = std::filesystem;

namespace {

// Each test starts with two Maya rows and one Blender row, all managed. A shared Maya target can
// thus be told from a per-version one by how many rows an uninstall releases.
struct Uninstall : InstallTest {
  void SetUp() override {
    for (const char* v : {"2024", "2025"}) {
      state::DccInstallationRow r;
      r.dcc = "maya";
      r.version = v;
      r.install_path = std::string("/apps/Maya") + v;
      r.os = "windows";
      r.source_tier = "registry";
      store.upsert_dcc_installation(r, 1, false);
    }
    state::DccInstallationRow b;
    b.dcc = "blender";
    b.version = "4.2";
    b.install_path = "/apps/b";
    b.os = "windows";
    b.source_tier = "registry";
    store.upsert_dcc_installation(b, 1, false);
  }
  PluginTarget target(DccKind k, const std::string& v) {
    return plugin_target_dirs(box.host(), k, v, "windows", "1.0");
  }
  // Resolves the target anew for each call. Tests that already hold a target call uninstall_plugin
  // directly.
  UninstallReport run(DccKind k, const std::string& v) {
    return uninstall_plugin(box.host(), store, k, v, target(k, v));
  }
  // Adds up the flags, so the result is the number of rows of that program still managed.
  std::int64_t managed(const std::string& dcc) {
    return scalar("SELECT SUM(managed) FROM dcc_installations WHERE dcc = '" + dcc + "'");
  }
};

}  // namespace

TEST_F(Uninstall, NothingEverInstalled) {
  const auto r = run(DccKind::blender, "4.2");
  // Values stand in the order of the debug text below. Missing files are no error: nothing is
  // removed, yet the Blender row is still released, which gives the final 1.
  EXPECT_EQ(r, (UninstallReport{false, 0, false, false, 0, 0, 1}));
  EXPECT_EQ(managed("blender"), 0);
  EXPECT_EQ(managed("maya"), 2);
  EXPECT_EQ(
      debug_text(r),
      "UninstallReport { plugin_dir_removed: false, pointers_removed: 0, staged_removed: false, marker_removed: false, "
      "backups_removed: 0, ledger_rows: 0, unmanaged_rows: 1 }");
}

TEST_F(Uninstall, EverythingOfASharedTargetGoes) {
  const auto t = target(DccKind::maya, "2024");
  const auto dir = platform::path_text(t.plugin_dir);
  // From here on the test builds everything an install can leave behind: folder, pointer,
  // half-filled staging folder, deferred marker, backup and ledger rows.
  make_tree(box, t.plugin_dir, {{"pmf_plugin_info.json", "{}"}, {"scripts/a.mel", "x"}});
  box.file(t.pointers[0].path, t.pointers[0].text);
  const auto staging = companion_path(t.plugin_dir, kStagingSuffix);
  box.dir(staging / "half");
  box.file(companion_path(t.plugin_dir, kDeferredSuffix),
           nlohmann::json{{"staging", staging.string()}, {"target", dir}}.dump());
  const auto backup = companion_path(t.plugin_dir, kBackupSuffix);
  box.dir(backup);
  const auto parent = t.plugin_dir.parent_path();
  // Has the right name for a backup of this target but the wrong parent folder.
  const auto foreign = box.dir("elsewhere/.PloverManticSubmit-maya.backup");
  // Two rows name the real backup, one names the target's parent and one the foreign folder. All
  // four record the same plug-in folder.
  for (const auto& [version, b] : std::vector<std::pair<std::string, std::string>>{{"2024", backup.string()},
                                                                                   {"2025", backup.string()},
                                                                                   {"2023", parent.string()},
                                                                                   {"2022", foreign.string()}}) {
    const auto id = store.ledger_create("maya", version, "1.0", dir, 1);
    store.ledger_set_state(id, state::LedgerState::installed, std::nullopt, b, 2);
  }
  const auto r = run(DccKind::maya, "2024");
  // One pointer, one backup although two rows name it, four ledger rows because they are matched
  // by folder and not by version, and two installation rows, as 2022 and 2023 have none.
  EXPECT_EQ(r, (UninstallReport{true, 1, true, true, 1, 4, 2}));
  EXPECT_FALSE(fs::exists(t.plugin_dir));
  EXPECT_FALSE(fs::exists(t.pointers[0].path));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_TRUE(fs::exists(parent));   // a recorded parent of the target stays
  EXPECT_TRUE(fs::exists(foreign));  // so does a backup-named folder elsewhere
  // Ledger rows are kept as history: their state changes and the recorded paths and error are
  // cleared.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM plugin_install_ledger WHERE state = 'uninstalled' AND backup_path IS NULL "
                   "AND staging_path IS NULL AND last_error IS NULL"),
            4);
  // The repeat run below reports 2 again, so unmanaged_rows counts the rows matched and not the
  // rows changed.
  EXPECT_EQ(managed("maya"), 0);  // every version of a shared folder
  // Again: nothing left.
  EXPECT_EQ(run(DccKind::maya, "2024"), (UninstallReport{false, 0, false, false, 0, 0, 2}));
}

TEST_F(Uninstall, DeferredMarkersThatNameOtherFolders) {
  const auto t = target(DccKind::blender, "4.2");
  const auto m = companion_path(t.plugin_dir, kDeferredSuffix);
  make_tree(box, t.plugin_dir, {{"keep-if-named", "x"}});
  const auto container = t.plugin_dir.parent_path();
  // Near misses of the staging name: this one lacks the leading dot, the next has a different
  // ending.
  const auto no_dot = box.dir(container / "pmf.staging");
  const auto wrong_suffix = box.dir(container / ".pmf.stage");
  for (const fs::path& named : {t.plugin_dir, container, no_dot, wrong_suffix}) {
    // Written anew in each round, because every run removes the marker even when it refuses the
    // folder named in it.
    box.file(m, nlohmann::json{{"staging", named.string()}, {"target", t.plugin_dir.string()}}.dump());
    auto r = uninstall_plugin(box.host(), store, DccKind::blender, "4.2", t);
    EXPECT_TRUE(r.marker_removed) << named;
    EXPECT_FALSE(r.staged_removed) << named;
    // The plug-in folder is left out of this check since the uninstall removes it anyway, as the
    // target and not as a staged folder.
    if (named != t.plugin_dir) {
      EXPECT_TRUE(fs::exists(named)) << named;
    }
    // Puts back what the run just removed, so the next round starts from the same state.
    make_tree(box, t.plugin_dir, {{"keep-if-named", "x"}});
  }
  // A marker that cannot be parsed is deleted too, but it leads to no staged folder.
  box.file(m, "not a marker");
  auto r = uninstall_plugin(box.host(), store, DccKind::blender, "4.2", t);
  EXPECT_TRUE(r.marker_removed);
  EXPECT_FALSE(r.staged_removed);
  EXPECT_FALSE(fs::exists(m));
}

TEST_F(Uninstall, APointerThatCannotGoStopsBeforeTheFolder) {
  const auto t = target(DccKind::houdini, "20.5");
  make_tree(box, t.plugin_dir, {{"a", "1"}});
  box.file(t.pointers[0].path, "{}");
  const auto id = store.ledger_create("houdini", "20.5", "1.0", platform::path_text(t.plugin_dir), 1);
  store.ledger_mark_installed(id, "{}", 2);
  // Makes only the removal of this one file fail, with the error for a busy file.
  box.fs->fail(Op::remove_file, t.pointers[0].path, EBUSY);
  try {
    uninstall_plugin(box.host(), store, DccKind::houdini, "20.5", t);
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_EQ(error_chain_text(e), "remove pointer " + t.pointers[0].path.string() + ": Device or resource busy");
  }
  // Pointers go before the folder, so a failure here leaves a pointer that still leads to an
  // existing plug-in.
  EXPECT_TRUE(fs::exists(t.plugin_dir));
  // The ledger is not updated until the files are gone, so it still says installed after the
  // failure.
  EXPECT_EQ(store.ledger_get(id)->state, state::LedgerState::installed);
}

TEST_F(Uninstall, MaxSweepsLegacyLoadersEvenWithoutAFolder) {
  const auto base = box.folder(platform::KnownFolderId::local_app_data) / "Autodesk/3dsMax/2024 - 64bit/ENU/scripts";
  const auto loader = box.file(base / "startup/pmf.ms");
  // Run first as a control: the loader must survive an uninstall of another kind.
  run(DccKind::blender, "4.2");
  EXPECT_TRUE(fs::exists(loader));  // other kinds never sweep
  const auto t = target(DccKind::max3ds, "2024");
  // Max keeps its companions in the work folder and not beside the bundle, so the check on backup
  // paths has to accept that place as well.
  const auto backup_in_work = *t.work_dir / ".PloverManticSubmit.bundle.backup";
  box.dir(backup_in_work);
  // The row is recorded under version "*", yet the run for 2024 finds it, since its backup is
  // counted below.
  const auto id = store.ledger_create("3dsmax", "*", "1.0", platform::path_text(t.plugin_dir), 1);
  store.ledger_set_state(id, state::LedgerState::installed, std::nullopt, backup_in_work.string(), 2);
  const auto r = run(DccKind::max3ds, "2024");
  // No bundle folder was made, and the sweep and the backup removal still take place.
  EXPECT_FALSE(r.plugin_dir_removed);
  EXPECT_EQ(r.backups_removed, 1u);  // a companion in the target's work folder
  EXPECT_FALSE(fs::exists(loader));
}

TEST_F(Uninstall, TwoAtOnceRunOneAfterTheOther) {
  const auto t = target(DccKind::blender, "4.2");
  make_tree(box, t.plugin_dir, {{"a", "1"}});
  const auto id = store.ledger_create("blender", "4.2", "1.0", platform::path_text(t.plugin_dir), 1);
  store.ledger_mark_installed(id, "{}", 2);
  auto a = std::async(std::launch::async, [&] { return run(DccKind::blender, "4.2"); });
  auto b = std::async(std::launch::async, [&] { return run(DccKind::blender, "4.2"); });
  const auto ra = a.get(), rb = b.get();
  // Either run may come first, so only the sum is fixed. Overlapping runs could both count the
  // same row and give 2.
  EXPECT_EQ(ra.ledger_rows + rb.ledger_rows, 1u);
  // Exactly one run finds the folder; the other comes after it and reports nothing removed.
  EXPECT_NE(ra.plugin_dir_removed, rb.plugin_dir_removed);
}
