// Installs, deferred swaps and the recovery itself, killed with SIGKILL at
// their risky steps; a new process then resumes. The plug-in folder must
// hold exactly the old tree or exactly the new one afterwards, never a mix,
// and never nothing where a plug-in was installed before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "bundle_fixture.hpp"
#include "crash_child.hpp"
#include "dcc/companions.hpp"
#include "dcc/detect/view.hpp"
#include "dcc/install/install_lock.hpp"
#include "dcc/install/ledger_passes.hpp"
#include "dcc/install/pause_points.hpp"
#include "dcc/install/staged_install.hpp"
#include "dcc/marker.hpp"
#include "dcc/probe.hpp"
#include "install_fixture.hpp"

using namespace pmf;
using namespace pmf::dcc;
using namespace pmf::dcc::detect;
using namespace pmf::dcc::install;
using Op = platform::FaultyFileSystem::Op;
using pmf::test::DccSandbox;
using pmf::test::make_tree;
using pmf::test::park;
using pmf::test::tree_of;
using Tree = std::map<std::string, std::string>;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEnv = "PMF_DCC_CRASH";
const Tree kOld = {{"pmf_plugin_info.json", R"({"plugin_version":"1.0"})"}, {"a.py", "old"}, {"lib/x.py", "1"}};
const Tree kNew = {{"pmf_plugin_info.json", R"({"plugin_version":"2.0"})"}, {"b.py", "new"}, {"lib/y.py", "2"}};

// The Blender 4.2 plug-in folder of a sandbox, and its companions.
struct Folders {
  explicit Folders(const DccSandbox& box)
      : t(plugin_target_dirs(box.host(), DccKind::blender, "4.2", "windows", "").plugin_dir),
        s(companion_path(t, kStagingSuffix)),
        b(backup_folder_for(t, std::nullopt)),
        m(companion_path(t, kDeferredSuffix)),
        trash(companion_path(t, kTrashSuffix)) {}
  fs::path t, s, b, m, trash;
};

bool is_new(const Tree& tree) {
  Tree rest = tree;
  auto marker = rest.extract("pmf_plugin_info.json");
  Tree want = kNew;
  want.erase("pmf_plugin_info.json");
  auto parsed = marker ? parse_plugin_marker(marker.mapped()) : std::nullopt;
  return rest == want && parsed && parsed->plugin_version == "2.0";
}

// --- the children ---

// The real staged install of the archive the parent made, parked at one of
// its named points (or, for "target to backup", inside the first rename).
void staged_install_child(const DccHost& host, const state::DccStore& store, const json& cfg, const Folders& f,
                          const std::string& point, int fd) {
  set_install_step_observer([&](std::string_view p) {
    if (p == point) park(fd);
  });
  (void)f;
  const pmf::test::Bundle b{cfg["archive"].get<std::string>(), cfg["sha256"]};
  (void)staged_plugin_install(host, store, pmf::test::blender_request(host, b));
  ADD_FAILURE() << "did not park at " << point;
}

TEST(CrashChildren, Run) {
  const char* cfg_text = std::getenv(kEnv);
  if (!cfg_text) GTEST_SKIP() << "runs as a child of the crash tests";
  const json cfg = json::parse(cfg_text);
  DccSandbox box(cfg["root"].get<std::string>());
  const Folders f(box);
  auto store = state::DccStore::open(box.path("resume.sqlite3").string());
  const std::string role = cfg["role"], point = cfg.value("point", "");
  const int fd = cfg.value("fd", -1);
  if (role == "resume") {
    resume_plugin_installs(box.host(), store);
    return;
  }
  if (role == "install") {
    staged_install_child(box.host(), store, cfg, f, point, fd);
    return;
  }
  // The deferred pass or the recovery, parked by a file-system hook.
  int marker_reads = 0;
  std::mutex mu;
  box.fs->set_hook([&](Op op, const fs::path& p) {
    std::lock_guard l(mu);
    const bool hit =
        (point == "backup recorded" && op == Op::read_file && p == f.m && ++marker_reads == 2) ||
        (point == "between renames" && op == Op::rename && p == f.s) ||
        (point == "before marker removal" && op == Op::remove_file && p == f.m) ||
        (point == "before write_plugin_marker" && op == Op::read_file && p == f.t / "pmf_plugin_info.json") ||
        (point == "after rollback" && op == Op::rename && p == f.s);
    if (point == "inside the backup's removal" && op == Op::remove_all && p == f.trash) {
      // Some of it deleted, as a recursive removal cut off part-way leaves it.
      for (auto it = fs::recursive_directory_iterator(p); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) {
          fs::remove(it->path());
          break;
        }
      park(fd);
    }
    if (hit) park(fd);
  });
  if (role == "deferred")
    apply_deferred_installs(box.host(), store);
  else if (role == "recovery")
    recover_on_startup(box.host(), store);
  ADD_FAILURE() << "did not park at " << point;
}

// --- the parent ---

struct Crash : ::testing::Test {
  DccSandbox box;
  Folders f{box};
  state::DccStore store = state::DccStore::open(box.path("resume.sqlite3").string());
  std::int64_t id = 0;
  // The new plug-in as the farm ships it (the install writes its own marker).
  pmf::test::Bundle bundle = [this] {
    Tree files = kNew;
    files.erase("pmf_plugin_info.json");
    return pmf::test::save_bundle(box, pmf::test::zip_of(files));
  }();

  // Starts a child in `role`, waits until it parks, kills it.
  void kill_at(const std::string& role, const std::string& point) {
    const json cfg = {{"root", box.root.string()},       {"role", role},           {"point", point}, {"id", id},
                      {"archive", bundle.path.string()}, {"sha256", bundle.sha256}};
    ASSERT_TRUE(pmf::test::run_killed_child("CrashChildren.Run", kEnv, cfg)) << role << " did not reach " << point;
  }
  void resume() {
    ASSERT_TRUE(
        pmf::test::run_child_to_end("CrashChildren.Run", kEnv, {{"root", box.root.string()}, {"role", "resume"}}));
  }
  // The state the page shows: one it can act on.
  PluginState view_state() {
    auto deferred = std::make_shared<const std::vector<state::LedgerRow>>(store.ledger_pending_deferred());
    const auto p = check_dcc_prefs(box.host(), DccKind::blender, "4.2", "windows", "", deferred);
    auto latest = store.ledger_latest_for_target(platform::path_text(*p.target));
    const bool err = latest && latest->state == state::LedgerState::failed && latest->last_error;
    return decide_plugin_state(
        StateInputs{true, true, p.deferred_pending, p.installed_version, p.health, err, std::nullopt});
  }
};

}  // namespace

TEST_F(Crash, StagedInstallKilledAtEachStep) {
  struct Case {
    const char* point;
    bool old_installed;
    const char* want;  // "old", "new" or "nothing"
  };
  // Once the new tree is at T (it carries its marker from the staging
  // folder) the recovery finishes the install; before, it undoes it.
  const Case cases[] = {
      {"downloaded", true, "old"},
      {"extracting", true, "old"},
      {"staged", true, "old"},
      {"swapping", true, "old"},
      {"between renames", true, "old"},
      {"swapped into place", true, "new"},
      {"swapped", true, "new"},
      {"pointers", true, "new"},
      {"backup removed", true, "new"},
      {"staged", false, "nothing"},
      {"swapped into place", false, "new"},
      {"pointers", false, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.point) + (c.old_installed ? " (update)" : " (first install)"));
    fs::remove_all(f.t);
    fs::remove_all(f.b);
    fs::remove_all(f.s);
    if (c.old_installed) make_tree(box, f.t, kOld);
    box.dir(f.b);  // an old backup left by an earlier install
    kill_at("install", c.point);
    id = store.ledger_latest_for_target(platform::path_text(f.t))->id;
    resume();
    const Tree now = tree_of(f.t);
    const auto r = store.ledger_get(id).value();
    const auto st = view_state();
    if (std::string(c.want) == "new") {
      EXPECT_TRUE(is_new(now));
      EXPECT_EQ(r.state, state::LedgerState::installed);
      EXPECT_EQ(r.marker_json, now.at("pmf_plugin_info.json"));
      EXPECT_EQ(st, PluginState::up_to_date) << plugin_state_text(st);
    } else if (std::string(c.want) == "old") {
      // The row says what the folder is: the old plug-in, whole.
      EXPECT_EQ(now, kOld);
      EXPECT_EQ(r.state, state::LedgerState::failed);
      EXPECT_EQ(r.last_error, std::nullopt);
      EXPECT_EQ(st, PluginState::up_to_date) << plugin_state_text(st);
    } else {
      EXPECT_FALSE(fs::exists(f.t));
      EXPECT_EQ(r.state, state::LedgerState::failed);
      EXPECT_EQ(r.last_error, std::string(kRecoveredMessage));
      EXPECT_EQ(st, PluginState::not_installed) << plugin_state_text(st);
    }
    // Recorded before its first byte, a staging folder never outlives the
    // recovery, however far the unpacking got.
    EXPECT_FALSE(fs::exists(f.s));
    const bool partial = std::string(c.point) == "extracting" || std::string(c.point) == "downloaded";
    if (partial) {
      EXPECT_EQ(staged_plugin_install(box.host(), store, pmf::test::blender_request(box.host(), bundle)),
                InstallOutcome::installed);
      EXPECT_TRUE(is_new(tree_of(f.t)));
      EXPECT_FALSE(fs::exists(f.s));
    }
  }
}

TEST_F(Crash, DeferredPassKilledAtEachStep) {
  for (const char* point :
       {"backup recorded", "between renames", "before marker removal", "before write_plugin_marker"}) {
    SCOPED_TRACE(point);
    fs::remove_all(f.t);
    fs::remove_all(f.b);
    make_tree(box, f.t, kOld);
    make_tree(box, f.s, kNew);
    box.file(f.m, json{{"staging", f.s.string()}, {"target", f.t.string()}}.dump());
    id = store.ledger_create("blender", "4.2", "2.0", platform::path_text(f.t), box.clock->unix_now());
    store.ledger_set_state(id, state::LedgerState::deferred, f.s.string(), std::nullopt, box.clock->unix_now());
    kill_at("deferred", point);
    resume();
    EXPECT_TRUE(is_new(tree_of(f.t)));
    EXPECT_FALSE(fs::exists(f.s));
    EXPECT_FALSE(fs::exists(f.m));
    EXPECT_EQ(store.ledger_get(id)->state, state::LedgerState::installed);
    EXPECT_EQ(view_state(), PluginState::up_to_date);
  }
}

TEST_F(Crash, RecoveryKilledAfterItsRollback) {
  // Killed between the renames: the old plug-in is the backup, the new
  // tree still the staging folder.
  make_tree(box, f.s, kNew);
  make_tree(box, f.b, kOld);
  id = store.ledger_create("blender", "4.2", "2.0", platform::path_text(f.t), box.clock->unix_now());
  store.ledger_set_state(id, state::LedgerState::swapping, f.s.string(), f.b.string(), box.clock->unix_now());
  kill_at("recovery", "after rollback");
  EXPECT_EQ(tree_of(f.t), kOld);  // the rollback happened
  EXPECT_EQ(store.ledger_get(id)->state, state::LedgerState::swapping);
  resume();  // the next run finishes the work
  EXPECT_EQ(tree_of(f.t), kOld);
  EXPECT_FALSE(fs::exists(f.s));
  EXPECT_EQ(store.ledger_get(id)->state, state::LedgerState::failed);
  EXPECT_EQ(view_state(), PluginState::up_to_date);  // the old plug-in is back, whole
}

TEST_F(Crash, RecoveryKilledInsideTheBackupsRemovalKeepsTheNewTree) {
  // The new tree is in place: the recovery finishes the install, and is
  // itself killed while the old version's backup is being deleted.
  make_tree(box, f.t, kNew);
  make_tree(box, f.b, kOld);
  id = store.ledger_create("blender", "4.2", "2.0", platform::path_text(f.t), box.clock->unix_now());
  store.ledger_set_state(id, state::LedgerState::swapped, f.s.string(), f.b.string(), box.clock->unix_now());
  kill_at("recovery", "inside the backup's removal");
  EXPECT_FALSE(fs::exists(f.b));  // it went to its trash in one step
  EXPECT_TRUE(fs::exists(f.trash));
  resume();
  EXPECT_TRUE(is_new(tree_of(f.t)));
  EXPECT_FALSE(fs::exists(f.trash));
  const auto r = store.ledger_get(id).value();
  EXPECT_EQ(r.state, state::LedgerState::installed);
  EXPECT_EQ(view_state(), PluginState::up_to_date);
}
