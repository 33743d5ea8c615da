// The ledger passes: the deferred-install pass with its sweep, the crash
// recovery and the two drivers, on real folders and a real database.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "dcc/companions.hpp"
#include "dcc/install/install_lock.hpp"
#include "dcc/install/ledger_passes.hpp"
#include "install_fixture.hpp"
#include "util/unicode_case.hpp"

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

// Both trees carry a marker, as an installed folder would. The new one says "2" while the rows ask
// for "2.0"; the two count as equal, so the marker is not rewritten and a finished folder can be
// compared with kNew byte for byte.
const Tree kOld = {{"pmf_plugin_info.json", R"({"plugin_version":"1.0"})"}, {"a.py", "old"}};
const Tree kNew = {{"pmf_plugin_info.json", R"({"plugin_version":"2"})"}, {"b.py", "new"}};

// One plug-in folder with its companions and a 'deferred' ledger row.
struct Deferred {
  // Must stay the first member: the store and the paths below are initialised from it, in order of
  // declaration.
  DccSandbox box;
  state::DccStore store = state::DccStore::open(box.path("resume.sqlite3").string());
  fs::path t = box.path("p/pmf"), s = box.path("p/.pmf.staging"), m = box.path("p/.pmf.deferred_install"),
           b = box.path("p/.pmf.backup");
  std::int64_t id = 0;

  // The flags choose which pieces exist on disk. The ledger row is added in any case, so marker =
  // false gives a deferred row whose marker is gone.
  explicit Deferred(const std::string& dcc = "blender", bool old = true, bool staging = true, bool marker = true) {
    if (old) make_tree(box, t, kOld);
    if (staging) make_tree(box, s, kNew);
    if (marker) write_marker(s.string(), t.string());
    id = add_row(dcc, t);
  }
  // Adds the row alone, without folder, staging or marker. The staging path follows the companion
  // naming, so p/pmf gets p/.pmf.staging. A row added for another folder thus looks to the pass
  // like one whose marker has vanished, unless the test writes the marker itself.
  std::int64_t add_row(const std::string& dcc, const fs::path& target, const std::string& version = "2.0") {
    auto i = store.ledger_create(dcc, "4.2", version, target.string(), 1);
    store.ledger_set_state(i, state::LedgerState::deferred,
                           (target.parent_path() / ("." + target.filename().string() + ".staging")).string(),
                           std::nullopt, 2);
    return i;
  }
  // Takes the two paths as given, so a test can write a marker that disagrees with its ledger row.
  void write_marker(const std::string& staging, const std::string& target) const {
    box.file(m, nlohmann::json{{"staging", staging}, {"target", target}}.dump());
  }
  std::uint64_t pass() { return apply_deferred_installs(box.host(), store); }
  state::LedgerRow row() const { return store.ledger_get(id).value(); }
};

std::string msg_unreadable(const Deferred& d) { return "the deferred marker " + d.m.string() + " is unreadable: "; }

}  // namespace

// Each case starts from a complete deferral, changes it through setup and runs one pass. A row can
// end installed, stay deferred with a note for one more try, or fail. The returned count covers
// swaps made by this pass: where the wanted version is already live the row becomes installed, yet
// the count is 0.
TEST(DeferredPass, TheLifeOfADeferredRow) {
  struct Case {
    const char* what;
    std::function<void(Deferred&)> setup;
    std::uint64_t applied;
    state::LedgerState state;
    // A function and not a string, because the messages contain sandbox paths that exist only once
    // the case's Deferred is built.
    std::function<std::string(const Deferred&)> last_error;  // empty: NULL
    std::optional<Tree> target;                              // none: nothing there
    bool staging_left, marker_left;
    bool prefix_only = false;  // last_error begins with the text (a JSON reader's message follows)
  };
  auto none = [](const Deferred&) { return std::string(); };
  const Case cases[] = {
      {"applies", [](Deferred&) {}, 1, state::LedgerState::installed, none, kNew, false, false},
      {"applies onto nothing", [](Deferred& d) { fs::remove_all(d.t); }, 1, state::LedgerState::installed, none, kNew,
       false, false},
      {"staged files gone, wanted version live",
       [](Deferred& d) {
         // The marker stays behind and names a staging folder that no longer exists. The live
         // "2.0.0" equals the wanted "2.0", so the row is closed as installed and the marker
         // removed.
         fs::remove_all(d.s);
         fs::remove_all(d.t);
         make_tree(d.box, d.t, {{"pmf_plugin_info.json", R"({"plugin_version":"2.0.0"})"}});
       },
       0, state::LedgerState::installed, none, Tree{{"pmf_plugin_info.json", R"({"plugin_version":"2.0.0"})"}}, false,
       false},
      {"marker gone, wanted version live",
       [](Deferred& d) {
         // Without a marker the pass does not swap, even though the staging folder is still there.
         // It only looks at what is live, and the staging folder stays, here and in the next case.
         fs::remove(d.m);
         fs::remove_all(d.t);
         make_tree(d.box, d.t, kNew);
       },
       0, state::LedgerState::installed, none, kNew, true, false},
      {"marker gone, nothing live",
       [](Deferred& d) {
         fs::remove(d.m);
         fs::remove_all(d.t);
       },
       0, state::LedgerState::failed,
       [](const Deferred&) {
         return std::string(
             "deferred install could not be finished: the deferred marker is gone and nothing of version 2.0 "
             "is installed — click Install");
       },
       std::nullopt, true, false},
      {"staged files gone, an older version live", [](Deferred& d) { fs::remove_all(d.s); }, 0,
       state::LedgerState::failed,
       [](const Deferred&) {
         return std::string(
             "deferred install could not be finished: the staged files are gone and nothing of version 2.0 "
             "is installed — click Install");
       },
       kOld, false, false},
      {"swap fails once", [](Deferred& d) { d.box.fs->fail(Op::rename, d.s, EBUSY); }, 0, state::LedgerState::deferred,
       [](const Deferred& d) {
         return "deferred swap retry: swap " + d.s.string() + " -> " + d.t.string() + ": Device or resource busy";
       },
       kOld, true, true},
      {"old folder cannot move aside", [](Deferred& d) { d.box.fs->fail(Op::rename, d.t, EBUSY); }, 0,
       state::LedgerState::deferred,
       [](const Deferred& d) {
         return "deferred swap retry: backup " + d.t.string() + " -> " + d.b.string() + ": Device or resource busy";
       },
       kOld, true, true},
      {"swap fails twice",
       [](Deferred& d) {
         // The memory of an earlier failure is the text of last_error itself: it begins with
         // "deferred swap retry: ". A second failure therefore fails the row and discards staging
         // and marker, where a first one keeps both for another pass.
         d.store.ledger_note_error(d.id, "deferred swap retry: earlier", 3);
         d.box.fs->fail(Op::rename, d.s, EBUSY);
       },
       0, state::LedgerState::failed,
       [](const Deferred& d) {
         return "finishing the deferred install failed twice: swap " + d.s.string() + " -> " + d.t.string() +
                ": Device or resource busy — click Install or Repair to reinstall";
       },
       kOld, false, false},
      {"a note without the trailing blank is no earlier failure",
       [](Deferred& d) {
         // The blank after the colon belongs to the prefix that is looked for. Without it this
         // failure counts as the first, so the row stays deferred. Changing the wording of the
         // note would change how retries are counted.
         d.store.ledger_note_error(d.id, "deferred swap retry:", 3);
         d.box.fs->fail(Op::rename, d.s, EBUSY);
       },
       0, state::LedgerState::deferred,
       [](const Deferred& d) {
         return "deferred swap retry: swap " + d.s.string() + " -> " + d.t.string() + ": Device or resource busy";
       },
       kOld, true, true},
      {"marker unreadable, target restored",
       [](Deferred& d) {
         // Moving the target to the backup name imitates a swap that stopped between its two
         // renames. The pass must put the old folder back before it fails the row, although the
         // marker can tell it nothing.
         d.box.file(d.m, "not json");
         fs::rename(d.t, d.b);
       },
       0, state::LedgerState::failed,
       [](const Deferred& d) { return msg_unreadable(d) + "parse deferred marker: [json.exception.parse_error.101]"; },
       kOld, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new sandbox and database for each case, so neither injected failures nor leftovers carry
    // over.
    Deferred d;
    c.setup(d);
    EXPECT_EQ(d.pass(), c.applied);
    const auto r = d.row();
    EXPECT_EQ(r.state, c.state);
    const std::string want = c.last_error(d);
    if (c.prefix_only) {
      EXPECT_EQ(r.last_error.value_or("").rfind(want, 0), 0u) << r.last_error.value_or("");
    } else {
      // NULL and an empty string compare equal here, which is why a case without an error can
      // simply return "".
      EXPECT_EQ(r.last_error.value_or(""), want);
    }
    if (c.target) {
      EXPECT_EQ(tree_of(d.t), *c.target);
    } else {
      EXPECT_FALSE(fs::exists(d.t));
    }
    EXPECT_EQ(fs::exists(d.s), c.staging_left);
    EXPECT_EQ(fs::exists(d.m), c.marker_left);
    EXPECT_FALSE(fs::exists(d.b));  // never a backup left after the pass
    if (c.state == state::LedgerState::installed) {
      // The ledger's copy must equal the marker on disk, whether the pass swapped the folder in or
      // found it live.
      EXPECT_EQ(r.marker_json, DccSandbox::read(d.t / "pmf_plugin_info.json"));
    }
  }
}

// The foreign paths fit each other, since .data.staging is the proper companion of data, so
// checking the marker against itself would let them through. The pass has to compare it with the
// ledger row. On a mismatch it moves nothing, fails the row and removes the marker.
TEST(DeferredPass, AMarkerNamingOtherFoldersMovesNothing) {
  Deferred d;
  const auto other_t = d.box.path("precious/data"), other_s = d.box.path("precious/.data.staging");
  make_tree(d.box, other_t, {{"keep", "1"}});
  make_tree(d.box, other_s, {{"keep", "2"}});
  d.write_marker(other_s.string(), other_t.string());
  EXPECT_EQ(d.pass(), 0u);
  EXPECT_EQ(tree_of(other_t), (Tree{{"keep", "1"}}));
  EXPECT_EQ(tree_of(other_s), (Tree{{"keep", "2"}}));
  EXPECT_EQ(tree_of(d.t), kOld);
  EXPECT_EQ(d.row().state, state::LedgerState::failed);
  EXPECT_EQ(d.row().last_error->rfind(msg_unreadable(d) + "it names other folders than its ledger row", 0), 0u)
      << *d.row().last_error;
  EXPECT_FALSE(fs::exists(d.m));
}

TEST(DeferredPass, KeptWhileUnknownOrRunning) {
  pmf::testing::LogCapture log;
  // Tokens are case-sensitive: "Maya" is unknown, while the "maya" row below is known and matched
  // by mayabatch.exe. The two rows are kept for different reasons, and each reason has its own log
  // message.
  Deferred d("Maya");
  const auto maya = d.add_row("maya", d.box.path("q/pmf"));
  d.box.running->set({"mayabatch.exe"});
  EXPECT_EQ(d.pass(), 0u);
  EXPECT_EQ(d.pass(), 0u);
  EXPECT_EQ(d.row().state, state::LedgerState::deferred);
  EXPECT_EQ(d.store.ledger_get(maya)->state, state::LedgerState::deferred);
  EXPECT_EQ(tree_of(d.t), kOld);
  EXPECT_TRUE(fs::exists(d.s) && fs::exists(d.m));
  int unknown = 0;
  for (const auto& e : log.events())
    if (e.message == "deferred swap kept: unknown DCC token, cannot check whether it is running") ++unknown;
  EXPECT_EQ(unknown, 2);  // once per pass
  EXPECT_TRUE(log.has("deferred swap kept: DCC still running"));
  // A snapshot that cannot be taken keeps the row too, and says so.
  d.box.running->set({});
  // The list of running programs is emptied first, so the failed snapshot is the one reason left
  // to keep the row.
  d.box.processes->fail_snapshots(true);
  // A second capture, because the first already holds the "still running" message that must not
  // appear now.
  pmf::testing::LogCapture unreadable;
  EXPECT_EQ(d.pass(), 0u);
  EXPECT_EQ(d.store.ledger_get(maya)->state, state::LedgerState::deferred);
  EXPECT_TRUE(unreadable.has(
      "deferred swap kept: the process list cannot be read, so nobody can tell whether the DCC is closed"));
  EXPECT_FALSE(unreadable.has("deferred swap kept: DCC still running"));
}

// One snapshot at the start serves the whole pass, and each row takes another under its lock: 1 +
// 2 rows = 3. Tests that hook the first snapshot depend on this order.
TEST(DeferredPass, OneSnapshotForAllKindsAndOneMorePerRow) {
  Deferred d;
  d.add_row("blender", d.box.path("q/pmf"));
  EXPECT_EQ(d.pass(), 1u);  // the second row has no marker: Gone
  EXPECT_EQ(d.box.processes->snapshots(), 3);
}

// The pass reads its rows before it has the lock, so it must read a row again once it holds it.
// Staging and marker are still on disk here, and only the ledger says that there is nothing left
// to do.
TEST(DeferredPass, ARowFinishedWhileWaitingForTheLockIsSkipped) {
  pmf::testing::LogCapture log;
  Deferred d;
  // Taken before the pass starts, so the pass is sure to wait at this folder.
  std::unique_lock held(*install_lock(d.t));
  std::promise<void> gathered;
  d.box.processes->set_hook([&](int n) {
    // Reacts to the first snapshot alone, since setting a promise twice throws and the pass may
    // take more.
    if (n == 1) gathered.set_value();
  });
  auto pass = std::async(std::launch::async, [&] { return d.pass(); });
  gathered.get_future().wait();  // the pass has its rows and goes for the lock
  d.store.ledger_mark_installed(d.id, "{}", 5);
  held.unlock();
  EXPECT_EQ(pass.get(), 0u);
  EXPECT_EQ(tree_of(d.t), kOld);  // nothing swapped
  EXPECT_EQ(d.row().state, state::LedgerState::installed);
  EXPECT_FALSE(log.has("deferred swap kept: DCC started while waiting for the install lock"));
}

namespace {

// The machine's real process list, showing of the programs a DCC's name
// matches only the one this test starts: other tests on the machine start
// their own "3ds Max" at any moment.
class OnlyOwnDccProgram final : public platform::ProcessList {
 public:
  explicit OnlyOwnDccProgram(std::string own) : own_(std::move(own)) {}
  // Reads the real list anew on each call, so a program started between two snapshots shows up in
  // the second. With own_ "3dsmax-12.exe", a "3dsMax-34.exe" is dropped, while names without
  // "3dsmax" stay in. The name is lowered before the search because others may spell it
  // differently; own_ itself is compared exactly.
  std::vector<std::string> executable_names() override {
    auto names = platform::machine_process_list()->executable_names();
    std::erase_if(
        names, [&](const std::string& n) { return n != own_ && unicode_lower(n).find("3dsmax") != std::string::npos; });
    return names;
  }

 private:
  std::string own_;
};

}  // namespace

// The program starts after the first snapshot and before the lock is free. The first list cannot
// show it, so the row goes on to the lock, and the snapshot taken there must stop the swap.
TEST(DeferredPass, RunningProgramsStartedWhileWaitingForTheLock) {
  pmf::testing::LogCapture log;
  Deferred d("3dsmax");  // no real 3ds Max runs here
  // The process id makes the name unique to this run, while the prefix still matches the DCC.
  const std::string own = "3dsmax-" + std::to_string(::getpid()) + ".exe";
  const auto exe = d.box.path("bin/" + own);
  fs::create_directories(exe.parent_path());
  // A copy of sleep under that name gives a real, harmless process that the system lists as the
  // DCC.
  fs::copy_file("/bin/sleep", exe);
  auto host = d.box.host();
  // The wrapper is used for its hook; the names come from the filtered real list.
  auto real = std::make_shared<platform::FaultyProcessList>(std::make_shared<OnlyOwnDccProgram>(own));
  host.processes = real;
  pid_t child = 0;
  {
    std::unique_lock held(*install_lock(d.t));
    std::promise<void> gathered;
    real->set_hook([&](int n) {
      if (n == 1) gathered.set_value();
    });
    auto pass = std::async(std::launch::async, [&] { return apply_deferred_installs(host, d.store); });
    gathered.get_future().wait();
    // Non-const strings, because posix_spawn takes an array of char* ended by a null pointer. 300
    // seconds outlast the pass, and the child is killed afterwards.
    std::string prog = exe.string(), arg = "300";
    char* argv[] = {prog.data(), arg.data(), nullptr};
    ASSERT_EQ(posix_spawn(&child, prog.c_str(), nullptr, nullptr, argv, environ), 0);
    // Released only after the spawn; otherwise the pass could take its second snapshot before the
    // program exists.
    held.unlock();
    EXPECT_EQ(pass.get(), 0u);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(log.has("deferred swap kept: DCC started while waiting for the install lock"));
  EXPECT_EQ(d.row().state, state::LedgerState::deferred);
  EXPECT_EQ(tree_of(d.t), kOld);
}

// The same old loader file is laid out for both kinds. Applying a "3dsmax" row removes it, and
// applying a "blender" row must leave it alone.
TEST(DeferredPass, MaxRowsSweepLegacyLoadersWhenApplied) {
  for (const std::string dcc : {"3dsmax", "blender"}) {
    Deferred d(dcc);
    const auto loader = d.box.file(d.box.folder(platform::KnownFolderId::local_app_data) /
                                   "Autodesk/3dsMax/2024 - 64bit/ENU/scripts/startup/pmf.ms");
    EXPECT_EQ(d.pass(), 1u);
    EXPECT_EQ(fs::exists(loader), dcc != "3dsmax") << dcc;
  }
}

TEST(DeferredPass, AFailingFirstReadFailsThePass) {
  Deferred d;
  // Renaming the table makes the very first query fail. The pass then throws instead of returning
  // 0, which would read as "nothing to do", and the marker stays for a later pass.
  d.store.pool().with([](state::Connection& c) { c.exec_batch("ALTER TABLE plugin_install_ledger RENAME TO gone"); });
  try {
    d.pass();
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    // Only the beginning is compared, because the database's own message follows it.
    EXPECT_EQ(error_chain_text(e).rfind("pending deferred: ", 0), 0u);
  }
  EXPECT_TRUE(fs::exists(d.m));
}

TEST(StaleMarkerSweep, RemovesMarkersNoRowWillApply) {
  pmf::testing::LogCapture log;
  Deferred d;
  // With its row installed, the marker and staging of the first folder are leftovers that no pass
  // will apply.
  d.store.ledger_mark_installed(d.id, "{}", 3);
  // A second folder whose marker names a staging folder that is no companion of it.
  const auto t2 = d.box.path("r/pmf"), m2 = d.box.path("r/.pmf.deferred_install"), foreign = d.box.dir("r/elsewhere");
  const auto id2 = d.add_row("houdini", t2);
  d.store.ledger_mark_failed(id2, "x", 3);
  // The sweep removes this marker but not the folder it names: a staging folder is deleted only
  // when it is the companion of the marker's own target.
  d.box.file(m2, nlohmann::json{{"staging", foreign.string()}, {"target", t2.string()}}.dump());
  // A third whose marker is unreadable, and a fourth still waiting.
  const auto t3 = d.box.path("u/pmf"), m3 = d.box.path("u/.pmf.deferred_install");
  d.store.ledger_mark_failed(d.add_row("maya", t3), "x", 3);
  d.box.file(m3, "{");
  const auto t4 = d.box.path("w/pmf"), m4 = d.box.path("w/.pmf.deferred_install");
  d.add_row("maya", t4);
  d.box.file(m4, "{}");
  // Keeps the fourth row deferred. Its "{}" would count as unreadable and cost it the marker, so
  // the check for a running DCC has to come before the marker is read.
  d.box.running->set({"maya.exe"});
  EXPECT_EQ(d.pass(), 0u);
  EXPECT_FALSE(fs::exists(d.m));
  EXPECT_FALSE(fs::exists(d.s));  // its dot-named staging companion went with it
  EXPECT_FALSE(fs::exists(m2));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_FALSE(fs::exists(m3));
  EXPECT_TRUE(fs::exists(m4));  // its row still waits
  EXPECT_TRUE(log.has("removed a stale deferred-install marker (no ledger row will apply it)"));
}

// The sweep treats a failed removal as something to log, not to throw. The pass finishes and the
// marker is left for a later one.
TEST(StaleMarkerSweep, AMarkerThatCannotBeRemovedIsLogged) {
  pmf::testing::LogCapture log;
  Deferred d;
  d.store.ledger_mark_failed(d.id, "x", 3);
  d.box.fs->fail(Op::remove_file, d.m, EBUSY);
  d.pass();
  EXPECT_TRUE(fs::exists(d.m));
  EXPECT_TRUE(log.has("could not remove a stale deferred-install marker"));
}

TEST(Recovery, InterruptedRowsRollBackAndFail) {
  // The row stays deferred for the whole test. Such rows belong to the deferred pass, and recovery
  // must neither change nor count them.
  Deferred d("blender", true, false, false);  // a folder with a live plug-in, no deferral
  auto& store = d.store;
  EXPECT_EQ(recover_on_startup(d.box.host(), store), 0u);  // only the deferred row: nothing to recover
  const auto planned = store.ledger_create("houdini", "20.5", "2.0", d.box.path("h/pmf").string(), 1);
  // 'swapped' with its backup still there, the new tree's loader files
  // impossible to write (its marker names no Maya version): the previous
  // plug-in comes back.
  const auto t = d.box.path("x/pmf"), b = d.box.path("x/.pmf.backup"), s = d.box.path("x/.pmf.staging");
  make_tree(d.box, t, kNew);
  make_tree(d.box, b, kOld);
  make_tree(d.box, s, {{"half", "1"}});
  const auto swapped = store.ledger_create("maya", "*", "2.0", t.string(), 1);
  // The row carries the paths of staging and backup, as an install cut off after its swap would
  // have left them.
  store.ledger_set_state(swapped, state::LedgerState::swapped, s.string(), b.string(), 2);
  const auto done = store.ledger_create("3dsmax", "*", "2.0", d.box.path("y/pmf").string(), 1);
  store.ledger_mark_installed(done, "{}", 2);
  // The planned and the swapped row make 2; the deferred and the installed one are left out.
  EXPECT_EQ(recover_on_startup(d.box.host(), store), 2u);
  for (auto i : {planned, swapped}) EXPECT_EQ(store.ledger_get(i)->state, state::LedgerState::failed);
  // Each row says what its folder is: nothing there, or the previous plug-in whole.
  EXPECT_EQ(store.ledger_get(planned)->last_error, std::string(kRecoveredMessage));
  EXPECT_EQ(store.ledger_get(swapped)->last_error, std::nullopt);
  EXPECT_EQ(std::string(kRecoveredMessage).size(), 48u);
  EXPECT_EQ(tree_of(t), kOld);
  EXPECT_FALSE(fs::exists(b));
  EXPECT_FALSE(fs::exists(s));
  EXPECT_EQ(store.ledger_get(done)->state, state::LedgerState::installed);
  EXPECT_EQ(d.row().state, state::LedgerState::deferred);
}

// What lies on disk decides, more than the recorded state. The rename that puts the new tree in
// place uses up the staging folder, so in these cases a staging folder still there means "undo",
// and one that is gone with a tree at the target means "keep". That is how staged and swapping can
// each end either way.
TEST(Recovery, ANewTreeInPlaceIsKeptAndAnyOtherIsUndone) {
  // Blender 4.2 at x/pmf: the row's folder as the targets resolve it.
  const struct {
    state::LedgerState state;
    bool at_t, staging_left, backup;
    const char* want;  // "new", "old" or "none"
  } cases[] = {
      {state::LedgerState::staged, true, true, false, "old"},    // not swapped yet: T is the old one
      {state::LedgerState::staged, true, false, false, "new"},   // a first install's one rename happened
      {state::LedgerState::swapping, true, true, false, "old"},  // no rename yet
      {state::LedgerState::swapping, false, true, true, "old"},  // between the renames
      {state::LedgerState::swapping, true, false, true, "new"},  // both renames happened
      {state::LedgerState::swapped, true, false, true, "new"},
      {state::LedgerState::swapped, true, false, false, "new"},  // the backup already gone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(state::ledger_state_text(c.state)) + (c.at_t ? " T" : "") + (c.staging_left ? " S" : "") +
                 (c.backup ? " B" : ""));
    DccSandbox box;
    auto store = state::DccStore::open(box.path("resume.sqlite3").string());
    // Taken from the same lookup that the host's install targets use, so that the row's folder is
    // the one expected for this DCC and version.
    const fs::path t = plugin_target_dirs(box.host(), DccKind::blender, "4.2", "windows", "").plugin_dir;
    const fs::path s = companion_path(t, kStagingSuffix), b = companion_path(t, kBackupSuffix);
    // Unlike kNew, this marker names its DCC and version.
    const Tree fresh = {{"pmf_plugin_info.json", R"({"plugin_version":"2","dcc":"blender","dcc_version":"4.2"})"},
                        {"b.py", "new"}};
    const bool new_at_t = std::string(c.want) == "new";
    // The target holds the new tree just where the rename is supposed to have happened; in the
    // other cases it is the old plug-in.
    if (c.at_t) make_tree(box, t, new_at_t ? fresh : kOld);
    if (c.staging_left) make_tree(box, s, fresh);
    if (c.backup) make_tree(box, b, kOld);
    const auto id = store.ledger_create("blender", "4.2", "2", platform::path_text(t), 1);
    // The row names a backup only in cases that have one, so the last case must be kept without
    // it.
    store.ledger_set_state(id, c.state, s.string(), c.backup ? std::optional(b.string()) : std::nullopt, 2);
    EXPECT_EQ(recover_on_startup(box.host(), store), 1u);
    const auto r = store.ledger_get(id).value();
    if (new_at_t) {
      EXPECT_EQ(tree_of(t), fresh);
      EXPECT_EQ(r.state, state::LedgerState::installed);
      EXPECT_EQ(r.marker_json, fresh.at("pmf_plugin_info.json"));
      EXPECT_FALSE(fs::exists(b));
    } else {
      // Where the target was missing, between the two renames, this tree can only have come from
      // the backup.
      EXPECT_EQ(tree_of(t), kOld);
      EXPECT_EQ(r.state, state::LedgerState::failed);
      EXPECT_EQ(r.last_error, std::nullopt);  // the old plug-in stands whole
    }
    // Staging goes in both directions, since neither a kept nor an undone install needs it again.
    EXPECT_FALSE(fs::exists(s));
  }
}

// A state no build of ours wrote (a newer build's, or damage) is an install
// cut off at an unknown point: the plug-in the user had stays, the staging
// goes, and the row reads failed; never a roll forward on a guess.
TEST(Recovery, AnUnknownStateIsUndoneLikeAnUnfinishedOne) {
  DccSandbox box;
  auto store = state::DccStore::open(box.path("resume.sqlite3").string());
  const fs::path t = plugin_target_dirs(box.host(), DccKind::blender, "4.2", "windows", "").plugin_dir;
  const fs::path s = companion_path(t, kStagingSuffix);
  const Tree fresh = {{"pmf_plugin_info.json", R"({"plugin_version":"2","dcc":"blender","dcc_version":"4.2"})"},
                      {"b.py", "new"}};
  make_tree(box, t, kOld);
  // The staged tree is complete and its marker good, so the undo cannot be put down to unusable
  // files.
  make_tree(box, s, fresh);
  const auto id = store.ledger_create("blender", "4.2", "2", platform::path_text(t), 1);
  store.ledger_set_state(id, state::LedgerState::staged, s.string(), std::nullopt, 2);
  // Written through SQL because ledger_set_state takes the enum, which cannot carry a foreign
  // text. Reading it back gives unknown.
  store.pool().acquire()->execute("UPDATE plugin_install_ledger SET state = 'swapped-v2' WHERE id = ?", id);
  ASSERT_EQ(store.ledger_get(id)->state, state::LedgerState::unknown);
  EXPECT_EQ(recover_on_startup(box.host(), store), 1u);
  EXPECT_EQ(store.ledger_get(id)->state, state::LedgerState::failed);
  EXPECT_EQ(tree_of(t), kOld);
  EXPECT_FALSE(fs::exists(s));
}

TEST(Recovery, ARowFinishedWhileRecoveryWaitsIsLeftAlone) {
  // An install under way holds the folder's lock; it finishes (backup left
  // behind, as a failed removal leaves it) before recovery gets the lock.
  Deferred d("blender", false, false, false);
  const auto t = d.box.path("x/pmf"), b = d.box.path("x/.pmf.backup");
  make_tree(d.box, t, kNew);
  make_tree(d.box, b, kOld);
  const auto id = d.store.ledger_create("maya", "*", "2.0", t.string(), 1);
  d.store.ledger_set_state(id, state::LedgerState::swapped, std::nullopt, b.string(), 2);
  // A value recovery would not return here, so the 0 checked below must come from the call.
  std::uint64_t handled = 99;
  {
    std::unique_lock held(*install_lock(t));
    std::thread recovery([&] { handled = recover_on_startup(d.box.host(), d.store); });
    // If recovery is slower than this, it finds the row already installed and still returns 0. The
    // pause makes the interesting order likely, but the result does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets recovery read its rows first
    d.store.ledger_mark_installed(id, "{}", 3);
    // Must come before the join, as recovery waits for this lock. The join in turn must come
    // before handled is read, because the thread writes it.
    held.unlock();
    recovery.join();
  }
  EXPECT_EQ(handled, 0u);
  EXPECT_EQ(d.store.ledger_get(id)->state, state::LedgerState::installed);
  // Undoing the row as first read would have put the old backup here.
  EXPECT_EQ(tree_of(t), kNew);
}

TEST(Drivers, CountsOfBothDrivers) {
  Deferred d;
  d.store.ledger_create("houdini", "20.5", "2.0", d.box.path("h/pmf").string(), 1);
  d.store.ledger_create("maya", "*", "2.0", d.box.path("m/pmf").string(), 1);
  // Two planned rows recovered plus one deferred row applied.
  EXPECT_EQ(resume_plugin_installs(d.box.host(), d.store), 3u);
  EXPECT_EQ(d.row().state, state::LedgerState::installed);

  Deferred e;
  e.store.ledger_create("houdini", "20.5", "2.0", e.box.path("h/pmf").string(), 1);
  // The pair is recovered rows, then applied ones. With false the deferred pass is left out, so
  // the deferred row is untouched. The second call finds the planned row already failed and has
  // nothing to recover, which gives 0 and 1.
  EXPECT_EQ(auto_manage_recovery(e.box.host(), e.store, false), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
  EXPECT_EQ(e.row().state, state::LedgerState::deferred);
  EXPECT_EQ(auto_manage_recovery(e.box.host(), e.store, true), (std::pair<std::uint64_t, std::uint64_t>{0, 1}));

  DccSandbox box;
  auto empty = state::DccStore::open(box.path("db.sqlite3").string());
  EXPECT_EQ(resume_plugin_installs(box.host(), empty), 0u);
  empty.pool().with([](state::Connection& c) { c.exec_batch("ALTER TABLE plugin_install_ledger RENAME TO gone"); });
  try {
    resume_plugin_installs(box.host(), empty);
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& ex) {
    // The driver passes on the failure of its recovery step under that step's own prefix, which
    // differs from the "pending deferred: " of the other pass.
    EXPECT_EQ(error_chain_text(ex).rfind("recover incomplete: ", 0), 0u);
  }
}
