// Companion paths, the swap and rollback primitives, the deferred marker,
// the running check, the deletion guard and the per-folder lock.
#include "dcc/companions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dcc/install/install_lock.hpp"
#include "dcc/running.hpp"
#include "install_fixture.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::dcc;
using namespace pmf::dcc::install;
using Op = platform::FaultyFileSystem::Op;
using pmf::test::DccSandbox;
using pmf::test::make_tree;
using pmf::test::tree_of;
namespace fs = std::filesystem;

namespace {

// Turns a failure into its full error text, so a test can compare the message exactly. When
// nothing is thrown it returns "no failure", which makes such a comparison fail instead of passing
// unnoticed.
std::string chain(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return error_chain_text(e);
  }
  return "no failure";
}

// The two trees share only the marker's file name, with different content, and each has one file
// the other lacks. A folder holding a mix of both therefore equals neither.
const std::map<std::string, std::string> kOld = {{"pmf_plugin_info.json", R"({"plugin_version":"1.0"})"},
                                                 {"a.py", "old"}};
const std::map<std::string, std::string> kNew = {{"pmf_plugin_info.json", R"({"plugin_version":"2.0"})"},
                                                 {"b.py", "new"}};

}  // namespace

TEST(CompanionPaths, BesideTheTargetOrInItsWorkFolder) {
  const fs::path t = "/p/N";
  EXPECT_EQ(companion_path(t, kStagingSuffix), fs::path("/p/.N.staging"));
  EXPECT_EQ(companion_path("/p/N/", kDeferredSuffix), fs::path("/p/.N.deferred_install"));
  EXPECT_EQ(backup_folder_for(t, std::nullopt), fs::path("/p/.N.backup"));
  EXPECT_EQ(backup_folder_for(t, fs::path("/w")), fs::path("/w/.N.backup"));
  // The folder comes from the marker's staging path and the name from its target: "/w" out of
  // /w/.N.staging and "N" out of /p/N give /w/.N.backup.
  EXPECT_EQ(deferred_backup_path({"/w/.N.staging", "/p/N"}), fs::path("/w/.N.backup"));
  EXPECT_EQ(deferred_backup_path({".N.staging", "/p/N"}), fs::path("/p/.N.backup"));  // no parent: beside the target
  // The root has no last component, so nothing stands between the dot and the suffix.
  EXPECT_EQ(companion_path("/", kBackupSuffix), fs::path("/.backup"));
}

// The steps build on each other: each swap starts from the tree the previous one left at t, so
// reordering them changes what every later backup should hold.
TEST(SwapAndRollback, OnRealFolders) {
  DccSandbox box;
  // This local shares its name with the namespace alias. Lookup before "::" ignores variables, so
  // fs::exists still means std::filesystem, while a plain fs is the sandbox's file system.
  auto& fs = *box.fs;
  const auto t = box.path("p/deep/N"), s = box.path("p/.N.staging");
  make_tree(box, s, kNew);
  // Nothing at the target yet: its folders are made, no backup.
  EXPECT_EQ(swap_into_place(fs, s, t, std::nullopt), std::nullopt);
  EXPECT_EQ(tree_of(t), kNew);
  EXPECT_FALSE(fs::exists(s));

  // A live folder goes to its backup; an older backup there is removed first.
  const auto s2 = box.path("p/deep/.N.staging"), stale = box.path("p/deep/.N.backup");
  make_tree(box, s2, kOld);
  make_tree(box, stale, {{"stale", "x"}});
  // The return value is where the replaced tree went. Here kNew moves from t to the backup folder,
  // whose former "stale" file must be gone, and kOld takes its place.
  EXPECT_EQ(swap_into_place(fs, s2, t, std::nullopt), stale);
  EXPECT_EQ(tree_of(t), kOld);
  EXPECT_EQ(tree_of(stale), kNew);

  // With a root the backup is made there.
  const auto w = box.path("work");
  make_tree(box, s2, kNew);
  EXPECT_EQ(swap_into_place(fs, s2, t, w), w / ".N.backup");
  EXPECT_EQ(tree_of(w / ".N.backup"), kOld);

  // The second rename fails: the live folder waits at the backup until rolled back.
  make_tree(box, s2, kOld);
  // Only the rename out of the staging folder is made to fail; moving the live folder to its
  // backup still succeeds, which leaves t empty in between.
  fs.fail(Op::rename, s2, EXDEV, 1);
  EXPECT_EQ(chain([&] { swap_into_place(fs, s2, t, std::nullopt); }),
            "swap " + s2.string() + " -> " + t.string() + ": Invalid cross-device link");
  EXPECT_FALSE(fs::exists(t));
  make_tree(box, t, {{"partial", "x"}});  // whatever stands at the target goes
  // The caller has to undo a failed swap itself, since swap_into_place throws without putting the
  // backup back.
  rollback_to_backup(fs, stale, t);
  EXPECT_EQ(tree_of(t), kNew);
  EXPECT_EQ(chain([&] { rollback_to_backup(fs, box.path("nothing"), t); }),
            "rollback " + box.path("nothing").string() + " -> " + t.string() + ": No such file or directory");
}

TEST(SwapAndRollback, AStaleBackupThatCannotGoRefusesTheSwap) {
  DccSandbox box;
  auto& fs = *box.fs;
  const auto t = box.path("p/N"), s = box.path("p/.N.staging"), b = box.path("p/.N.backup");
  make_tree(box, t, kOld);
  make_tree(box, s, kNew);
  make_tree(box, b, {{"older", "x"}});
  fs.fail(Op::rename, b, EBUSY);  // it cannot even be moved to its trash
  // The first word of the error tells how far the swap got. "backup" means the live folder is
  // still in place, while "swap", as in the test above, means it already sits at the backup path
  // and needs a rollback.
  EXPECT_EQ(chain([&] { swap_into_place(fs, s, t, std::nullopt); }),
            "backup " + t.string() + " -> " + b.string() + ": Device or resource busy");
  EXPECT_EQ(tree_of(t), kOld);  // the live folder was not touched
  EXPECT_EQ(tree_of(s), kNew);
  EXPECT_EQ(tree_of(b), (std::map<std::string, std::string>{{"older", "x"}}));
}

// Restoring acts only when the target is missing and a backup exists. The path recorded in the row
// wins over the fallback: with kNew in the recorded folder and kOld in the fallback, kNew must
// come back.
TEST(SwapAndRollback, RestoreFromBackup) {
  DccSandbox box;
  auto& fs = *box.fs;
  const auto t = box.path("p/N"), fallback = box.path("p/.N.backup"), recorded = box.path("w/.N.backup");
  state::LedgerRow r;
  r.target_dir = t.string();
  make_tree(box, t, kNew);
  make_tree(box, fallback, kOld);
  restore_from_backup(fs, r, fallback, t);  // the target is there: nothing
  EXPECT_EQ(tree_of(t), kNew);
  fs::remove_all(t);
  fs::remove_all(fallback);
  restore_from_backup(fs, r, fallback, t);  // neither exists: nothing
  EXPECT_FALSE(fs::exists(t));
  make_tree(box, fallback, kOld);
  make_tree(box, recorded, kNew);
  r.backup_path = recorded.string();
  restore_from_backup(fs, r, fallback, t);  // the row's backup first
  EXPECT_EQ(tree_of(t), kNew);
  EXPECT_TRUE(fs::exists(fallback));
}

TEST(DeferredMarkers, Reading) {
  DccSandbox box;
  auto& fs = *box.fs;
  // The unknown "extra" field is ignored, so a marker may carry more than the two paths.
  auto m = box.file("m1", R"({"staging":"/p/.N.staging","target":"/p/N","extra":{"x":[1]}})");
  auto d = parse_deferred_marker(fs, m);
  EXPECT_EQ(d.staging, "/p/.N.staging");
  EXPECT_EQ(d.target, "/p/N");
  // A marker naming two targets is refused rather than one of them being picked, and a missing or
  // non-string path is an error, never an empty path.
  const std::pair<std::string, std::string> bad[] = {
      {"\xFF\xFE", "read " + box.path("m").string() + ": stream did not contain valid UTF-8"},
      {R"({"staging":"/s"})", "parse deferred marker: missing field `target`"},
      {R"({"staging":"/s","target":"/t","target":"/u"})", "parse deferred marker: duplicate field `target`"},
      {R"({"staging":"/s","target":7})", "parse deferred marker: invalid type: expected a string"},
  };
  for (const auto& [text, want] : bad) {
    box.file("m", text);
    EXPECT_EQ(chain([&] { parse_deferred_marker(fs, box.path("m")); }), want);
  }
  for (const char* text :
       {"\xEF\xBB\xBF{\"staging\":\"/s\",\"target\":\"/t\"}", R"({"staging":"/s","target":"/t"}x)", "[]"}) {
    box.file("m", text);
    // rfind with position 0 can match only at the start, so this tests the prefix alone and leaves
    // the parser's own wording open.
    EXPECT_EQ(chain([&] { parse_deferred_marker(fs, box.path("m")); }).rfind("parse deferred marker: ", 0), 0u) << text;
  }
  EXPECT_EQ(chain([&] { parse_deferred_marker(fs, box.path("absent")); }),
            "read " + box.path("absent").string() + ": No such file or directory");
}

TEST(DeletionGuard, CompanionsOnlyBesideTheTargetOrInItsWorkFolder) {
  const fs::path t = "/u/p/N";
  const std::optional<fs::path> w = fs::path("/u/work");
  struct Case {
    const char* candidate;
    std::string_view suffix;
    bool with_work;
    bool ok;
  };
  // The path must be exactly a dot, the target's name and the given suffix, directly in an allowed
  // folder; a trailing slash or "./" makes no difference. /u/work/.N.staging is listed twice
  // because its answer depends on whether the work folder is passed.
  const Case cases[] = {
      {"/u/p/.N.staging", kStagingSuffix, false, true},
      {"/u/p/.N.staging/", kStagingSuffix, false, true},
      {"/u/p/./.N.backup", kBackupSuffix, false, true},
      {"/u/work/.N.staging", kStagingSuffix, true, true},
      {"/u/work/.N.staging", kStagingSuffix, false, false},  // no work folder: not beside the target
      {"/u/p/N", kStagingSuffix, false, false},              // the target itself
      {"/u", kStagingSuffix, false, false},                  // holds the target
      {"/u/p/N.staging", kStagingSuffix, false, false},      // no leading "."
      {"/elsewhere/.N.staging", kStagingSuffix, false, false},
      {"/u/p/.X.staging", kStagingSuffix, false, false},  // another folder's companion
      {"/u/p/.x.N.staging", kStagingSuffix, false, false},
      {"/u/p/.N.staging.old", kStagingSuffix, false, false},
      {"/u/p/.N.backup", kStagingSuffix, false, false},  // another suffix
      {"/u/p/sub/.N.staging", kStagingSuffix, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_companion_path(c.candidate, t, c.suffix, c.with_work ? w : std::nullopt), c.ok) << c.candidate;
}

// Unlike install_lock, this compares plain text, so a trailing slash is enough to miss the row.
// Callers must pass the target spelled as the ledger holds it.
TEST(DeferredRows, ByTargetTextExactly) {
  auto r = [](state::LedgerState state, const char* dir) {
    state::LedgerRow x;
    x.state = state;
    x.target_dir = dir;
    return x;
  };
  const std::vector<state::LedgerRow> rows = {r(state::LedgerState::deferred, "/u/p/N"),
                                              r(state::LedgerState::installed, "/u/p/M")};
  EXPECT_TRUE(has_deferred_row("/u/p/N", rows));
  EXPECT_FALSE(has_deferred_row("/u/p/n", rows));
  EXPECT_FALSE(has_deferred_row("/u/p/N/", rows));
  EXPECT_FALSE(has_deferred_row("/u/p/M", rows));
}

TEST(RunningCheck, FromOneSnapshotOfNames) {
  pmf::test::StaticProcessList list;
  // The list lives on the stack, so the shared pointer gets a deleter that does nothing. The list
  // is declared first and thus outlives the wrapper.
  platform::FaultyProcessList counted(std::shared_ptr<platform::ProcessList>(&list, [](auto*) {}));
  list.set({"Maya.exe", "mayabatch.exe", "Cinema 4D.exe", "houdinifx.exe", "bash"});
  const std::vector<DccProcessSpec> specs = {dcc_process_spec(DccKind::maya), dcc_process_spec(DccKind::cinema4d),
                                             dcc_process_spec(DccKind::houdini), dcc_process_spec(DccKind::blender)};
  // Maya.exe and mayabatch.exe both yield the one token "maya", whatever their case. Blender is
  // asked about too, but no process matches it, so it is absent.
  EXPECT_EQ(running_dcc_tokens(counted, specs), (std::set<std::string>{"maya", "cinema4d", "houdini"}));
  EXPECT_EQ(counted.snapshots(), 1);
  EXPECT_TRUE(running_dcc_tokens(counted, {}).empty());
  EXPECT_EQ(counted.snapshots(), 1);  // no snapshot for no question
  list.set({"mayapy.exe"});
  EXPECT_TRUE(is_dcc_running(counted, dcc_process_fragments(DccKind::maya)));
  EXPECT_FALSE(is_dcc_running(counted, dcc_process_fragments(DccKind::max3ds)));
  EXPECT_FALSE(is_dcc_running(counted, {}));
  counted.fail_snapshots(true);
  // The two checks treat a failed snapshot differently: the token set throws, so that a caller
  // cannot mistake the failure for an empty set, while the yes-or-no check answers yes.
  EXPECT_THROW(running_dcc_tokens(counted, specs), pmf::util::Error);
  EXPECT_TRUE(is_dcc_running(counted, dcc_process_fragments(DccKind::max3ds)));  // unknown counts as running
}

// Slash direction, doubled or trailing slashes and "." parts are folded into one lock. Letter case
// and a missing leading slash are not: those spellings get a lock of their own.
TEST(InstallLocks, OneLockPerFolderSpelling) {
  const auto a = install_lock(std::string("/u/p/N"));
  for (const char* same : {"/u/p/N/", "/u/./p/N", "\\u\\p\\N", "/u//p/N"})
    EXPECT_EQ(install_lock(std::string(same)), a) << same;
  EXPECT_NE(install_lock(std::string("/u/p/n")), a);
  EXPECT_NE(install_lock(std::string("u/p/N")), a);
  EXPECT_EQ(install_lock(fs::path("/u/p/N")), a);
}

// The threads use different spellings of one folder, so they exclude each other only if both
// resolve to the same lock.
TEST(InstallLocks, TwoThreadsOnOneFolderRunOneAfterTheOther) {
  std::atomic<int> inside{0}, most{0};
  auto work = [&](const char* spelling) {
    for (int i = 0; i < 50; ++i) {
      std::unique_lock l(*install_lock(std::string(spelling)));
      most = std::max(most.load(), ++inside);
      // Yielding while still counted inside invites the other thread in; without a shared lock,
      // most could then reach 2.
      std::this_thread::yield();
      --inside;
    }
  };
  std::thread t1(work, "/lock/test/N"), t2(work, "/lock/test/N/");
  t1.join();
  t2.join();
  EXPECT_EQ(most.load(), 1);
}
