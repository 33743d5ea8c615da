// The staged install on real folders and a real database: the ledger's
// states, deferral, the shared 3ds Max row, checksums, failures and their
// clean-up, and the install lock.
#include "dcc/install/staged_install.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "bundle_fixture.hpp"
#include "command/cmd_error.hpp"
#include "dcc/companions.hpp"
#include "dcc/install/install_lock.hpp"
#include "dcc/install/pause_points.hpp"
#include "dcc/marker.hpp"
#include "dcc/marker_files.hpp"
#include "install_fixture.hpp"
#include "util/error.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::dcc;
using namespace pmf::dcc::install;
using Op = platform::FaultyFileSystem::Op;
using pmf::test::DccSandbox;
using pmf::test::make_tree;
using pmf::test::tree_of;
using Tree = std::map<std::string, std::string>;
namespace fs = std::filesystem;

namespace {

// Runs staged_plugin_install on sandbox folders and checks what it leaves behind: the plug-in
// folder with its companions, the ledger row, and the outcome or error. request describes an
// install of a saved bundle, install runs it, and failure turns an exception into its text.
// StepLog listens at the named points of an install, so a test can note the row's state there,
// swap a file or hold a thread in the middle. box.fs makes a chosen file operation fail. Where
// kOld is in place before a failing install, the same tree has to be there afterwards.
const Tree kOld = {{"pmf_plugin_info.json", R"({"plugin_version":"1.0"})"}, {"old.py", "old"}};
// Has no marker, because the install writes that file itself: an installed tree is this one plus
// pmf_plugin_info.json. No name is shared with kOld, so a mixture of old and new shows up in a
// comparison.
const Tree kNew = {{"__init__.py", "new"}, {"lib/x.py", "2"}};

// The points an install passes, in order, with the row's state at each.
class StepLog {
 public:
  // The observer is set by a free function and captures this, so the log has to outlive the
  // installs it watches, and a second log would replace the first. The store is held by reference
  // and must live as long.
  explicit StepLog(const state::DccStore& store) : store_(store) {
    set_install_step_observer([this](std::string_view p) {
      std::function<void(std::string_view)> hook;
      {
        // Held only for the copy. A hook may call follow, which takes the same mutex, and a
        // std::mutex must not be locked twice by one thread.
        std::lock_guard l(mu_);
        hook = hook_;
      }
      if (hook) hook(p);  // outside the lock: a hook may wait
      std::lock_guard l(mu_);
      std::string state;
      // The hook has already run at this point. One that calls follow at "planned" therefore gets
      // that same point logged as "planned=planned". The two points named here are logged without
      // a state even when a row is followed.
      if (id_ && p != "between renames" && p != "extracting")
        state = state::ledger_state_text(store_.ledger_get(*id_)->state);
      points_.push_back(std::string(p) + (state.empty() ? "" : "=" + state));
    });
  }
  // Takes the observer out, since it would otherwise keep a pointer to a destroyed log.
  ~StepLog() { set_install_step_observer({}); }
  // Until this is called, points are logged by name alone.
  void follow(std::int64_t id) {
    std::lock_guard l(mu_);
    id_ = id;
  }
  void on(std::function<void(std::string_view)> hook) {
    std::lock_guard l(mu_);
    hook_ = std::move(hook);
  }
  // Gives a copy, so a caller can search it while an install on another thread adds points.
  std::vector<std::string> points() {
    std::lock_guard l(mu_);
    return points_;
  }

 private:
  const state::DccStore& store_;
  std::mutex mu_;
  std::optional<std::int64_t> id_;
  std::function<void(std::string_view)> hook_;
  std::vector<std::string> points_;
};

class StagedInstall : public pmf::test::InstallTest {
 protected:
  PluginTarget target(DccKind k, const std::string& v) {
    return plugin_target_dirs(box.host(), k, v, "windows", "1.5");
  }
  // Leaves the running flag, the support window, the confirmation and the limits at their
  // defaults, which let an install go straight through. A test changes the one it is about. The
  // plug-in version must be the one target uses.
  StagedInstallRequest request(DccKind k, const std::string& v, const pmf::test::Bundle& b) {
    StagedInstallRequest r;
    r.expected_sha256 = b.sha256;
    r.dcc_version = v;
    r.plugin_version = "1.5";
    r.archive = b.path;
    r.kind = k;
    r.target = target(k, v);
    return r;
  }
  InstallOutcome install(const StagedInstallRequest& r) { return staged_plugin_install(box.host(), store, r); }
  // Gives the text of the whole error chain, the same text the ledger keeps as last_error. An
  // install that succeeds gives an empty string, so a comparison with an expected message fails as
  // it should.
  std::string failure(const StagedInstallRequest& r) {
    try {
      install(r);
    } catch (const std::exception& e) {
      return error_chain_text(e);
    }
    return "";
  }
  std::int64_t rows() const { return scalar("SELECT COUNT(*) FROM plugin_install_ledger"); }
  // For tests with a single row: the id is read without a filter.
  state::LedgerRow only_row() const { return row(scalar("SELECT id FROM plugin_install_ledger")); }
  pmf::test::Bundle blender_bundle(const Tree& t = kNew) { return pmf::test::save_bundle(box, pmf::test::zip_of(t)); }
};

}  // namespace

TEST_F(StagedInstall, OutsideTheWindowNeedsConfirmationBeforeAnything) {
  auto r = request(DccKind::blender, "3.6", blender_bundle());
  r.in_support_window = false;
  try {
    install(r);
    FAIL() << "no refusal";
  } catch (const command::CmdError& e) {
    EXPECT_EQ(e.code, pmf::command::Code::dcc_needs_confirm);
    EXPECT_EQ(e.message, "version 3.6 is not on the farm support matrix — explicit confirmation required");
    EXPECT_FALSE(e.params);
  }
  EXPECT_EQ(rows(), 0);
  // Even the folder above the plug-in's must not exist, so the refusal comes before the first
  // write to disk as well as before the first row.
  EXPECT_FALSE(fs::exists(r.target.plugin_dir.parent_path()));
  // The version is still outside the window. The confirmation alone lets the same request through.
  r.confirm = true;
  EXPECT_EQ(install(r), InstallOutcome::installed);
}

TEST_F(StagedInstall, AFreshInstallAndAnUpdateRecordEveryStep) {
  StepLog log(store);
  auto r = request(DccKind::blender, "4.2", blender_bundle());
  const fs::path t = r.target.plugin_dir;
  log.on([&](std::string_view p) {
    // The row's id is not known before the install creates it, and "planned" is the first point at
    // which it can be read.
    if (p == "planned") log.follow(scalar("SELECT id FROM plugin_install_ledger"));
  });
  EXPECT_EQ(install(r), InstallOutcome::installed);
  // With no old folder to move away, the row goes from staged to swapped and never shows swapping.
  // The new folder is in place one point before the row says so, which is the gap recovery has to
  // allow for. The bundle's two files give two "extracting" points.
  EXPECT_EQ(log.points(),
            (std::vector<std::string>{"planned=planned", "downloaded=downloaded", "extracting", "extracting",
                                      "staged=staged", "swapped into place=staged", "swapped=swapped",
                                      "pointers=swapped", "backup removed=swapped", "installed=installed"}));
  auto fresh = only_row();
  EXPECT_EQ(fresh.backup_path, std::nullopt);
  // The ledger keeps the marker exactly as written to disk, byte for byte.
  EXPECT_EQ(fresh.marker_json, DccSandbox::read(t / "pmf_plugin_info.json"));
  const auto m = parse_plugin_marker(*fresh.marker_json).value();
  EXPECT_EQ(m.plugin_version, "1.5");
  EXPECT_EQ(m.dcc, "blender");
  EXPECT_EQ(m.dcc_version, "4.2");
  EXPECT_EQ(m.checksum, r.expected_sha256);
  // The marker records every file the bundle placed, with its checksum.
  EXPECT_EQ(read_marker_files(*fresh.marker_json).files,
            (MarkerFiles{{"__init__.py", sha256_hex("new")}, {"lib/x.py", sha256_hex("2")}}));
  Tree want = kNew;
  want["pmf_plugin_info.json"] = *fresh.marker_json;
  EXPECT_EQ(tree_of(t), want);

  // The same version again: an update over it, reusing the row.
  const auto created = scalar("SELECT created_at FROM plugin_install_ledger");
  // The clock moves so that a created_at kept from the first install can be told from one written
  // again, and so that updated_at has something to show.
  box.clock->advance(std::chrono::seconds(60));
  EXPECT_EQ(install(r), InstallOutcome::installed);
  const auto points = log.points();
  // The log still holds the first install's points, but that list had no "swapping". It can only
  // come from this second install, which had an old folder to move away.
  EXPECT_NE(std::find(points.begin(), points.end(), "swapping=swapping"), points.end());
  const auto again = only_row();
  EXPECT_EQ(again.id, fresh.id);
  EXPECT_EQ(scalar("SELECT created_at FROM plugin_install_ledger"), created);
  EXPECT_EQ(scalar("SELECT updated_at FROM plugin_install_ledger"), box.clock->unix_now());
  ASSERT_TRUE(again.backup_path);
  EXPECT_FALSE(fs::exists(*again.backup_path));  // removed, still named
  EXPECT_EQ(again.marker_json, DccSandbox::read(t / "pmf_plugin_info.json"));
}

TEST_F(StagedInstall, ARunningDccDefersTheSwapAndADirectInstallFinishesIt) {
  auto b = pmf::test::save_bundle(box, pmf::test::zip_of(kNew, "PloverManticSubmit-maya"));
  auto r = request(DccKind::maya, "2024", b);
  const fs::path t = r.target.plugin_dir;
  make_tree(box, t, kOld);
  r.dcc_running = true;
  // Deferral does all the work up to the swap: the new files are staged complete with their
  // marker, and only the live folder is left alone.
  EXPECT_EQ(install(r), InstallOutcome::deferred);
  EXPECT_EQ(tree_of(t), kOld);
  const auto row = only_row();
  EXPECT_EQ(row.state, state::LedgerState::deferred);
  EXPECT_EQ(row.dcc_version, "*");  // Maya's folder serves every version
  ASSERT_TRUE(row.staging_path);
  const fs::path s = *row.staging_path;
  EXPECT_EQ(s, companion_path(t, kStagingSuffix));
  const Tree staged = tree_of(s);
  EXPECT_EQ(staged.at("__init__.py"), "new");
  // The row stands for every version, so the marker is the place that still tells which one the
  // install was made for.
  EXPECT_EQ(parse_plugin_marker(staged.at("pmf_plugin_info.json"))->dcc_version, "2024");
  const fs::path m = companion_path(t, kDeferredSuffix);
  // Compared as raw text, which also fixes the order of the keys. The paths go in unescaped, so
  // this holds while the sandbox's paths have no character that JSON escapes.
  EXPECT_EQ(DccSandbox::read(m), R"({"staging":")" + s.string() + R"(","target":")" + t.string() + R"("})");
  // The pointer is written at deferral already, ahead of the swap.
  EXPECT_EQ(DccSandbox::read(r.target.pointers.at(0).path), r.target.pointers.at(0).text);

  r.dcc_running = false;
  // A full install of the same request replaces the waiting one, so neither the deferral file nor
  // the staged folder may be left to be finished later.
  EXPECT_EQ(install(r), InstallOutcome::installed);
  EXPECT_FALSE(fs::exists(m));
  EXPECT_FALSE(fs::exists(s));
  EXPECT_EQ(tree_of(t).at("__init__.py"), "new");
}

TEST_F(StagedInstall, ThreeDsMaxSharesOneRowAndWorksInItsWorkFolder) {
  auto b = pmf::test::save_bundle(box, pmf::test::zip_of(kNew, "PloverManticSubmit.bundle"));
  auto r = request(DccKind::max3ds, "2024", b);
  make_tree(box, r.target.plugin_dir, kOld);
  r.dcc_running = true;
  EXPECT_EQ(install(r), InstallOutcome::deferred);
  const auto deferred = only_row();
  // For 3ds Max the staged folder lies in the work folder instead of beside the plug-in. The
  // backup checked further down follows the same rule.
  EXPECT_EQ(fs::path(*deferred.staging_path).parent_path(), *r.target.work_dir);
  EXPECT_TRUE(fs::exists(companion_path(r.target.plugin_dir, kDeferredSuffix)));  // beside the folder

  auto r2 = request(DccKind::max3ds, "2025", b);
  StepLog log(store);
  std::optional<std::string> backup_seen;
  log.on([&](std::string_view p) {
    // Between the renames the old plug-in is no longer in its place and the new one is not there
    // yet. The row has to name the backup by now, because it is the record of where the old
    // plug-in went. The name is taken here for that reason.
    if (p == "between renames") backup_seen = only_row().backup_path;
  });
  EXPECT_EQ(install(r2), InstallOutcome::installed);
  EXPECT_EQ(rows(), 1);
  const auto row = only_row();
  // Version 2025 takes over the row that 2024 left deferred, as both use one folder. Only the
  // marker changes to 2025.
  EXPECT_EQ(row.id, deferred.id);
  EXPECT_EQ(row.dcc_version, "*");
  ASSERT_TRUE(backup_seen);
  EXPECT_EQ(fs::path(*backup_seen).parent_path(), *r.target.work_dir);
  EXPECT_EQ(parse_plugin_marker(*row.marker_json)->dcc_version, "2025");
}

TEST_F(StagedInstall, ChecksumsAreComparedWithoutLetterCase) {
  auto b = blender_bundle();
  auto r = request(DccKind::blender, "4.2", b);
  // toupper is undefined for negative values, hence the detour through unsigned char.
  for (char& c : r.expected_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(install(r), InstallOutcome::installed);
  // The marker gets the checksum as computed, in lower case, and not the spelling of the request.
  EXPECT_EQ(read_plugin_marker(box.host().files(), r.target.plugin_dir)->checksum, b.sha256);

  make_tree(box, r.target.plugin_dir, kOld);
  // make_tree writes over the installed plug-in and removes nothing, so the new files are deleted
  // by hand to leave exactly kOld.
  fs::remove(r.target.plugin_dir / "__init__.py");
  fs::remove_all(r.target.plugin_dir / "lib");
  const std::string other(64, 'a');
  r.expected_sha256 = other;
  EXPECT_EQ(failure(r), "dcc.bundle-damaged: checksum mismatch: expected " + other + ", got " + b.sha256);
  const auto row = only_row();
  // The row that said installed now says failed, although the old plug-in is still there and
  // whole: the state tells about the last attempt.
  EXPECT_EQ(row.state, state::LedgerState::failed);
  EXPECT_EQ(row.last_error, "dcc.bundle-damaged: checksum mismatch: expected " + other + ", got " + b.sha256);
  EXPECT_FALSE(fs::exists(companion_path(r.target.plugin_dir, kStagingSuffix)));
  EXPECT_EQ(tree_of(r.target.plugin_dir), kOld);
}

TEST_F(StagedInstall, TheBytesHashedAreTheBytesUnpacked) {
  StepLog log(store);
  auto b = blender_bundle();
  const std::string swapped_in = pmf::test::zip_of({{"__init__.py", "not what was checked"}});
  log.on([&](std::string_view p) {
    if (p == "downloaded") {  // after the checksum: the file on disk is replaced
      // The rename puts another file under the name and leaves the bytes of the first one alone,
      // so an install that already has it open can read on. Writing into the file would change
      // those bytes too and test something else.
      const auto other = box.file(b.path.string() + ".other", swapped_in);
      fs::rename(other, b.path);
    }
  });
  auto r = request(DccKind::blender, "4.2", b);
  EXPECT_EQ(install(r), InstallOutcome::installed);
  EXPECT_EQ(tree_of(r.target.plugin_dir).at("__init__.py"), "new");
}

TEST_F(StagedInstall, AFailedExtractionLeavesNoStagingFolder) {
  // Each fails after a first file is written: a bad CRC, and a path longer
  // than the file system takes (every part of it a name it holds).
  auto bad_crc = pmf::test::ZipCraft::Header("second.py", "2");
  // The content is "2", whose CRC-32 is not 7, so the mismatch appears only once the entry has
  // been unpacked.
  bad_crc.crc = 7;
  std::string deep;
  // Twenty parts of 251 characters with their slashes make 5020, more than the 4096 Linux takes
  // for a path, while each name of 250 stays under the usual limit of 255.
  for (int i = 0; i < 20; ++i) deep += std::string(250, 'd') + "/";
  const struct {
    const char* what;
    pmf::test::ZipCraft::Header second;
    const char* error_part;
  } cases[] = {
      {"bad CRC", bad_crc, "CRC"},
      {"path too long", pmf::test::ZipCraft::Header(deep + "x.py", "2"), "File name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pmf::test::ZipCraft z;
    z.entry(pmf::test::ZipCraft::Header("first.py", "1"));
    z.entry(c.second);
    auto r = request(DccKind::blender, "4.2", pmf::test::save_bundle(box, z.finish()));
    // Both cases use the same folder and row, so each starts again from exactly kOld.
    fs::remove_all(r.target.plugin_dir);
    make_tree(box, r.target.plugin_dir, kOld);
    const std::string err = failure(r);
    EXPECT_NE(err.find(c.error_part), std::string::npos) << err;
    const auto row = only_row();
    EXPECT_EQ(row.state, state::LedgerState::failed);
    EXPECT_EQ(row.last_error, err);
    EXPECT_EQ(tree_of(r.target.plugin_dir), kOld);
    // "pmf" is the plug-in folder itself. With nothing beside it, neither a staged folder nor a
    // backup has been left.
    EXPECT_EQ(pmf::test::folder_names(r.target.plugin_dir.parent_path()), std::vector<std::string>{"pmf"});
  }
}

TEST_F(StagedInstall, ABundleThatExpandsTooFarIsRefusedAndTheOldPluginStays) {
  pmf::test::ZipCraft z;
  // Zeros pack down to very little, so the archive is small while its header declares 16 << 20 =
  // 16777216 bytes. The limit below is half that, 8388608, and the refusal quotes both numbers.
  z.entry(pmf::test::ZipCraft::deflated_header("zeros.bin", std::string(16 << 20, '\0')));
  auto r = request(DccKind::blender, "4.2", pmf::test::save_bundle(box, z.finish()));
  r.limits = ExtractLimits{8 << 20, 100};
  make_tree(box, r.target.plugin_dir, kOld);
  try {
    install(r);
    FAIL() << "no refusal";
  } catch (const command::CmdError& e) {
    EXPECT_EQ(e.code, pmf::command::Code::dcc_bundle_too_large);
    EXPECT_EQ(e.message,
              "the plug-in bundle declares 16777216 bytes, more than the limit of 8388608 bytes — it was "
              "refused and nothing of it was installed");
  }
  EXPECT_EQ(tree_of(r.target.plugin_dir), kOld);
  EXPECT_EQ(pmf::test::folder_names(r.target.plugin_dir.parent_path()), std::vector<std::string>{"pmf"});
  // The refusal comes after the row was made, so it is recorded as a failed install, unlike the
  // missing confirmation, which leaves no row.
  EXPECT_EQ(only_row().state, state::LedgerState::failed);
}

// A file where a folder of the plug-in's path goes: only moving that file
// helps, so the refusal names it instead of asking to try again.
TEST_F(StagedInstall, AFileWhereAFolderOfThePluginGoesIsNamed) {
  struct Case {
    const char* where;
    const char* version;
    int up;  // levels above the plug-in folder
  };
  for (const Case c : {Case{"its parent", "4.2", 1}, Case{"a folder further up", "4.1", 2}}) {
    auto r = request(DccKind::blender, c.version, blender_bundle());
    fs::path file = r.target.plugin_dir;
    // With up = 1 the file takes the place of the plug-in folder's parent, with 2 that of the
    // folder above it.
    for (int i = 0; i < c.up; ++i) file = file.parent_path();
    fs::create_directories(file.parent_path());
    { std::ofstream(file) << "a file of the user's"; }
    try {
      install(r);
      FAIL() << c.where << ": no refusal";
    } catch (const command::CmdError& e) {
      EXPECT_EQ(e.code, pmf::command::Code::dcc_file_in_the_way) << c.where << ": " << e.what();
      // The path given is that of the file itself, however far above the plug-in folder it lies.
      EXPECT_EQ(e.params, (util::Json{{"path", platform::path_text(file)}})) << c.where;
    }
    // The install must not move or change the file to make room. It is read back in full and then
    // removed by the test.
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a file of the user's") << c.where;
    fs::remove(file);
  }
}

TEST_F(StagedInstall, APointerThatCannotBeWrittenBringsThePreviousPluginBack) {
  auto b = pmf::test::save_bundle(box, pmf::test::zip_of(kNew, "PloverManticSubmit-maya"));
  auto r = request(DccKind::maya, "2024", b);
  make_tree(box, r.target.plugin_dir, kOld);
  const fs::path pointer = r.target.pointers.at(0).path;
  // Pointers are written after the swap, so at this failure the new plug-in is already live.
  // Getting kOld back means undoing a swap that had worked.
  box.fs->fail(Op::write_atomic, pointer, EACCES);
  const std::string err = failure(r);
  // A folder that refuses the write: the page names it for the user to act on.
  EXPECT_EQ(err, "dcc.folder-denied: write pointer " + pointer.string() + ": Permission denied");
  EXPECT_EQ(tree_of(r.target.plugin_dir), kOld);
  EXPECT_EQ(only_row().state, state::LedgerState::failed);
  EXPECT_EQ(only_row().last_error, err);
  // The backup was moved back into place, so nothing remains under its name.
  EXPECT_FALSE(fs::exists(backup_folder_for(r.target.plugin_dir, std::nullopt)));
}

TEST_F(StagedInstall, AStaleBackupGoesBeforeTheSwapOrTheSwapDoesNotStart) {
  auto r = request(DccKind::blender, "4.2", blender_bundle());
  const fs::path t = r.target.plugin_dir, b = backup_folder_for(t, std::nullopt);
  make_tree(box, t, kOld);
  make_tree(box, b, {{"stale.py", "from an install long ago"}});

  // It cannot be moved aside: the live folder stays, nothing is recorded as swapping.
  box.fs->fail(Op::rename, b, EBUSY);
  EXPECT_EQ(failure(r), "dcc.install-failed: backup " + t.string() + " -> " + b.string() + ": Device or resource busy");
  EXPECT_EQ(tree_of(t), kOld);
  // The folder at the backup's name is not from this install. If the row named it, undoing the
  // install could put those stale files over the live plug-in.
  EXPECT_EQ(only_row().backup_path, std::nullopt);

  // It goes; then the live folder cannot be moved: the live folder stays and
  // the stale backup is never put over it.
  box.fs->clear();
  // Now the stale backup can go, and it is the live folder's own rename that fails. Both failures
  // are worded as the backup step and differ only in the system's reason.
  box.fs->fail(Op::rename, t, EXDEV);
  EXPECT_EQ(failure(r),
            "dcc.install-failed: backup " + t.string() + " -> " + b.string() + ": Invalid cross-device link");
  EXPECT_EQ(tree_of(t), kOld);
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(only_row().state, state::LedgerState::failed);
}

TEST_F(StagedInstall, AFailedSecondRenameRestoresThePlugin) {
  auto r = request(DccKind::blender, "4.2", blender_bundle());
  const fs::path t = r.target.plugin_dir, s = companion_path(t, kStagingSuffix);
  make_tree(box, t, kOld);
  // The live folder has been moved to the backup by the time this rename fails, so the old plug-in
  // must be brought back. Here the error code comes from the system's reason, a full disk.
  box.fs->fail(Op::rename, s, ENOSPC);
  EXPECT_EQ(failure(r), "dcc.disk-full: swap " + s.string() + " -> " + t.string() + ": No space left on device");
  EXPECT_EQ(tree_of(t), kOld);
  EXPECT_FALSE(fs::exists(s));
}

TEST_F(StagedInstall, ASecondInstallOfTheFolderWaitsForTheFirst) {
  StepLog log(store);
  auto r = request(DccKind::blender, "4.2", blender_bundle());
  std::promise<void> first_parked, second_started, release;
  auto released = release.get_future().share();
  std::atomic<int> planned{0};
  log.on([&](std::string_view p) {
    if (p == "planned") ++planned;
    // Only the first install may stop here. By the time the second reaches "staged", planned is 2;
    // without this check it would call set_value again, which throws.
    if (p == "staged" && planned == 1) {
      first_parked.set_value();
      // Waits until the other thread is about to install, so that both are under way while this
      // one holds the lock. The release then comes from the test.
      second_started.get_future().wait();
      released.wait();
    }
  });
  auto first = std::async(std::launch::async, [&] { return install(r); });
  auto second = std::async(std::launch::async, [&] {
    second_started.set_value();
    return install(r);
  });
  // The first holds the folder's lock while it waits, so the second has not
  // made or reset its row: the row still says what the first did.
  first_parked.get_future().wait();
  EXPECT_EQ(only_row().state, state::LedgerState::staged);
  // The second install has been started but has not passed "planned", which shows that it waits
  // before touching the row.
  EXPECT_EQ(planned, 1);
  release.set_value();
  EXPECT_EQ(first.get(), InstallOutcome::installed);
  EXPECT_EQ(second.get(), InstallOutcome::installed);
  const auto points = log.points();
  // follow was not called, so the points are bare names. The second search starts at the first
  // "installed": a later "planned" proves that one install ended before the other began.
  const auto first_done = std::find(points.begin(), points.end(), "installed");
  const auto second_planned = std::find(first_done, points.end(), "planned");
  EXPECT_NE(second_planned, points.end());
}

TEST_F(StagedInstall, LinksAtTheCompanionNamesGoAsLinks) {
  // A link at a companion's name is a leftover like any other: it goes, as
  // a link; where it points is never entered, and a dangling one breaks nothing.
  for (const auto suffix : {kStagingSuffix, kBackupSuffix, kTrashSuffix}) {
    for (const bool dangling : {true, false}) {
      SCOPED_TRACE(std::string(suffix) + (dangling ? " dangling" : " to a folder"));
      auto r = request(DccKind::blender, "4.2", blender_bundle());
      const fs::path t = r.target.plugin_dir, link = companion_path(t, suffix), elsewhere = box.path("elsewhere");
      // All six cases use one folder, so the previous plug-in goes first. The link's target goes
      // too: left over from the case before, it would keep the next link from dangling.
      fs::remove_all(t.parent_path());
      fs::remove_all(elsewhere);
      make_tree(box, t, kOld);
      if (!dangling) make_tree(box, elsewhere, {{"mine.txt", "the user's"}});
      fs::create_directory_symlink(elsewhere, link);
      // The outer check turns an exception into a failure of this case alone, and the remaining
      // cases still run.
      EXPECT_NO_THROW(EXPECT_EQ(install(r), InstallOutcome::installed));
      Tree now = tree_of(t);
      // The marker is written by the install and is no part of kNew, so it is taken out before the
      // comparison.
      now.erase("pmf_plugin_info.json");
      EXPECT_EQ(now, kNew);
      EXPECT_EQ(pmf::test::folder_names(t.parent_path()), std::vector<std::string>{"pmf"});
      if (!dangling) {
        // Had the install followed the link while deleting, the user's file would be gone.
        EXPECT_EQ(tree_of(elsewhere), (Tree{{"mine.txt", "the user's"}}));
      }
    }
  }
}
