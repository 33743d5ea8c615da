// The open-folder command against the headless desktop's opener, the
// recovery task beside a page install, and the scratch-folder name rules.
#include <gtest/gtest.h>

#include <future>

#include "bundle_fixture.hpp"
#include "command/cmd_error.hpp"
#include "dcc/companions.hpp"
#include "dcc/install/auto_manage.hpp"
#include "dcc/install/open_folder.hpp"
#include "dcc/install/pause_points.hpp"
#include "dcc/install/scratch_rules.hpp"
#include "dcc/install/staged_install.hpp"
#include "headless_desktop.hpp"
#include "install_fixture.hpp"

using namespace pmf;
using namespace pmf::dcc;
using namespace pmf::dcc::install;
using pmf::test::DccSandbox;
using pmf::test::make_tree;
using pmf::test::tree_of;
namespace fs = std::filesystem;

namespace {

// Drives the open-folder command against a headless desktop that records what it was asked to
// open, with no ledger or farm involved.
class OpenFolder : public ::testing::Test {
 protected:
  std::string open(const std::string& dcc, const std::string& version) {
    return dcc_open_plugin_folder(desktop, box.host(), dcc, version);
  }
  // Returns the refusal for inspection. If the folder opens after all, the test is marked failed
  // and an internal error is returned, so the caller's own comparison fails as well instead of
  // passing by accident.
  command::CmdError refusal(const std::string& dcc, const std::string& version) {
    try {
      (void)open(dcc, version);
    } catch (const command::CmdError& e) {
      return e;
    }
    ADD_FAILURE() << "opened";
    return command::CmdError(pmf::command::Code::internal, "");
  }
  // Keeps the opener calls that carry a path, in call order, and drops other kinds.
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    for (const auto& c : desktop.opener_calls())
      if (c.kind == shell::HeadlessDesktop::OpenerCall::Kind::path) out.push_back(c.target);
    return out;
  }
  fs::path blender() const { return plugin_target_dirs(box.host(), DccKind::blender, "4.2", "windows", "").plugin_dir; }

  DccSandbox box;
  shell::HeadlessDesktop desktop;
};

}  // namespace

TEST_F(OpenFolder, TheNearestExistingFolderOpens) {
  const fs::path t = blender();
  auto e = refusal("blender", "4.2");
  EXPECT_EQ(e.code, pmf::command::Code::dcc_folder_missing);
  EXPECT_EQ(e.message, t.parent_path().string() + " does not exist yet — install the plugin first");
  EXPECT_FALSE(fs::exists(t.parent_path()));  // nothing created
  // A file stands where the plug-in folder would be. It exists but is no folder, so the command
  // falls back to the parent, which creating the file has also brought into being.
  box.file(t, "a file, not a folder");
  EXPECT_EQ(open("blender", "4.2"), t.parent_path().string());
  fs::remove(t);
  box.dir(t);
  EXPECT_EQ(open("blender", "4.2"), t.string());
  // Two entries for two successful opens; the earlier refusal did not reach the opener.
  EXPECT_EQ(opened(), (std::vector<std::string>{t.parent_path().string(), t.string()}));
  desktop.set_failure(shell::HeadlessDesktop::Facility::opener, "no file manager");
  e = refusal("blender", "4.2");
  EXPECT_EQ(e.code, pmf::command::Code::shell_open_failed);
  EXPECT_EQ(e.message, "no file manager");
  // The opener is still set to fail, but the answer is the unresolved target, so the target is
  // worked out before the desktop is asked.
  e = refusal("cinema4d", "2024");  // no preferences folder: no target
  EXPECT_EQ(e.code, pmf::command::Code::dcc_target_unresolved);
  EXPECT_EQ(e.message, "Cinema 4D 2024 prefs not found — launch C4D once first");
}

// Starts a recovery while an install is stopped between swapping the folders and finishing its
// record. The recovery must leave that live install alone and not treat its half-finished row as a
// crash.
TEST(Recovery, APageInstallHoldingTheLockEndsInstalled) {
  DccSandbox box;
  state::DccStore store = state::DccStore::open(box.path("resume.sqlite3").string());
  const auto bundle = pmf::test::save_bundle(box, pmf::test::zip_of({{"new.py", "n"}}));
  StagedInstallRequest r;
  r.expected_sha256 = bundle.sha256;
  r.dcc_version = "4.2";
  r.plugin_version = "2.0";
  r.archive = bundle.path;
  r.kind = DccKind::blender;
  r.target = plugin_target_dirs(box.host(), DccKind::blender, "4.2", "windows", "");
  // Puts an older plug-in in the target, so the install has an existing folder to replace.
  make_tree(box, r.target.plugin_dir, {{"old.py", "o"}});
  std::promise<void> parked, go;
  auto going = go.get_future().share();
  // Stops the install at "swapped", when the new files are in place but the row is not yet
  // installed. Other steps pass through untouched.
  set_install_step_observer([&](std::string_view p) {
    if (p != "swapped") return;
    parked.set_value();
    going.wait();
  });
  auto install = std::async(std::launch::async, [&] { return staged_plugin_install(box.host(), store, r); });
  // Without this wait the recovery could start before the row reaches the swapped state, and the
  // test would not cover the overlap.
  parked.get_future().wait();
  // The run's recovery finds the row 'swapped' and waits for the folder's lock.
  auto recovery = std::async(std::launch::async, [&] { return run_recovery(box.host(), store, true); });
  go.set_value();
  EXPECT_EQ(install.get(), InstallOutcome::installed);
  const RecoveryCounts counts = recovery.get();
  // Removed after both tasks have ended, since the observer refers to promises local to this test.
  set_install_step_observer({});
  EXPECT_EQ(counts.recovered, 0u);  // found finished under the lock
  EXPECT_EQ(tree_of(r.target.plugin_dir).count("new.py"), 1u);
  EXPECT_EQ(store.ledger_latest_for_target(r.target.plugin_dir.string())->state, state::LedgerState::installed);
}

// Prepares one deferred row and one interrupted row, so the two passes can be told apart by their
// counters: recovered for the interrupted row, finished for the deferred one.
TEST(Recovery, UpdateAllSkipsTheDeferredPass) {
  DccSandbox box;
  state::DccStore store = state::DccStore::open(box.path("resume.sqlite3").string());
  const fs::path t = box.path("p/pmf"), s = companion_path(t, kStagingSuffix);
  make_tree(box, s, {{"pmf_plugin_info.json", R"({"plugin_version":"2"})"}});
  box.file(companion_path(t, kDeferredSuffix), nlohmann::json{{"staging", s.string()}, {"target", t.string()}}.dump());
  const auto id = store.ledger_create("blender", "4.2", "2", t.string(), 1);
  store.ledger_set_state(id, state::LedgerState::deferred, s.string(), std::nullopt, 1);
  const auto interrupted = store.ledger_create("blender", "4.3", "2", box.path("q/pmf").string(), 1);
  store.ledger_set_state(interrupted, state::LedgerState::staged, std::nullopt, std::nullopt, 1);
  // With false the interrupted row is still recovered, but the deferred one keeps its state. The
  // same call with true then finishes it.
  auto skipped = run_recovery(box.host(), store, false);
  EXPECT_EQ(skipped.recovered, 1u);
  EXPECT_EQ(skipped.finished, 0u);
  EXPECT_EQ(store.ledger_get(id)->state, state::LedgerState::deferred);
  auto full = run_recovery(box.host(), store, true);
  EXPECT_EQ(full.finished, 1u);
  // A recovery that cannot read the ledger fails before the deferred pass.
  store.pool().with([](state::Connection& c) { c.exec_batch("DROP TABLE plugin_install_ledger"); });
  try {
    (void)run_recovery(box.host(), store, true);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "recover incomplete");
  }
}

TEST(ScratchRules, TheSuffix) {
  // The name must end in two underscores and exactly eight lowercase hex digits, with something in
  // front. Seven or nine digits fail; "shot___0123abcd" passes because the extra underscore counts
  // as part of the name before the suffix.
  const std::pair<const char*, bool> cases[] = {
      {"shot__0123abcd", true}, {"shot__0123ABCD", false}, {"shot__0123abc", false},  {"shot__0123abcde", false},
      {"__0123abcd", false},    {"shot___0123abcd", true}, {"a__0123abcd__x", false}, {"noscore", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(has_submit_hash_suffix(name), want) << name;
}

// Begins with the one accepted layout and then breaks one condition after another. The accepted
// folder lies directly under the root, carries the hash suffix and holds a scene whose name
// without its extension equals the folder's.
TEST(ScratchRules, TheFolderTest) {
  DccSandbox box;
  const fs::path root = box.dir("autopack");
  const fs::path folder = box.dir(root / "shot__0123abcd");
  const fs::path scene = box.file(folder / "shot__0123abcd.mb");
  EXPECT_EQ(per_submit_scratch_folder(root, scene), fs::canonical(folder));
  EXPECT_EQ(per_submit_scratch_folder("", scene), std::nullopt);
  EXPECT_EQ(per_submit_scratch_folder(root, box.file(root / "shot.mb")), std::nullopt);  // the root itself
  // The folder and scene names match here as well, but the folder is two levels below the root, so
  // it is refused.
  const fs::path deep = box.dir(root / "x" / "shot__0123abcd");
  EXPECT_EQ(per_submit_scratch_folder(root, box.file(deep / "shot__0123abcd.mb")), std::nullopt);
  EXPECT_EQ(per_submit_scratch_folder(root, box.file(folder / "Shot__0123abcd.mb")), std::nullopt);  // case
  // Removing the last extension leaves "shot__0123abcd.mb", which is not the folder's name.
  EXPECT_EQ(per_submit_scratch_folder(root, box.file(folder / "shot__0123abcd.mb.bak")), std::nullopt);
  const fs::path link = root / "link__0123abcd";
  fs::create_directory_symlink(folder, link);
  EXPECT_EQ(per_submit_scratch_folder(root, link / "link__0123abcd.mb"), std::nullopt);
  const fs::path scene_link = folder / "other.mb";
  fs::create_symlink(scene, scene_link);
  // The folder's name and the scene's name agree and the suffix is valid, so what remains to
  // refuse it is that the scene is a symbolic link.
  const fs::path named = box.dir(root / "other__00000000");
  fs::create_symlink(scene, named / "other__00000000.mb");
  EXPECT_EQ(per_submit_scratch_folder(root, named / "other__00000000.mb"), std::nullopt);  // a link
  box.dir(named / "sub__00000000.mb");
  EXPECT_EQ(per_submit_scratch_folder(root, named / "sub__00000000.mb"), std::nullopt);  // a folder
}
