// A first install, an update, a repair over a damaged folder and an
// uninstall of a plug-in of a few thousand files, each run in a child
// process killed with SIGKILL at every step: at each named point, half-way
// through the unpacking and half-way through the deletion of a folder
// moved to its trash; and killed at random moments after the new tree went
// in. A fresh child then resumes. The folder must be the old tree whole or
// the new tree whole, compared file by file, the ledger must say which, and
// nothing may be left beside it.
//
// PMF_CRASH_FILES sets the number of files (default 2000) and
// PMF_CRASH_TIMED_RUNS the random kills (default 4).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "bundle_fixture.hpp"
#include "crash_child.hpp"
#include "dcc/companions.hpp"
#include "dcc/install/ledger_passes.hpp"
#include "dcc/install/pause_points.hpp"
#include "dcc/install/staged_install.hpp"
#include "dcc/install/uninstall.hpp"
#include "dcc/marker.hpp"
#include "install_fixture.hpp"

using namespace pmf;
using namespace pmf::dcc;
using namespace pmf::dcc::install;
using Op = platform::FaultyFileSystem::Op;
using pmf::test::DccSandbox;
using pmf::test::folder_names;
using pmf::test::make_tree;
using pmf::test::park;
using pmf::test::tree_of;
using Tree = std::map<std::string, std::string>;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEnv = "PMF_DCC_MANY_FILES_CRASH";
constexpr const char* kMarker = "pmf_plugin_info.json";

int env_number(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

// `n` files in twenty folders; the first half of the names are shared by
// both versions, with other bytes.
Tree files_of(const std::string& version, int n) {
  Tree out;
  for (int i = 0; i < n; ++i) {
    const bool shared = i < n / 2;
    const std::string name =
        "mod" + std::to_string(i % 20) + "/" + (shared ? "f" : version + "_f") + std::to_string(i) + ".py";
    out[name] = "# " + version + " file " + std::to_string(i) + "\n";
  }
  return out;
}

PluginTarget blender_target(const DccHost& host) {
  return plugin_target_dirs(host, DccKind::blender, "4.2", "windows", "");
}

// Deletes about half of the files below `dir` as a recursive removal cut
// off half-way would.
void remove_half(const fs::path& dir) {
  std::vector<fs::path> found;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) found.push_back(it->path());
  for (std::size_t i = 0; i < found.size(); i += 2) fs::remove(found[i]);
}

// --- the children ---

TEST(ManyFilesCrashChildren, Run) {
  const char* cfg_text = std::getenv(kEnv);
  if (!cfg_text) GTEST_SKIP() << "runs as a child of the many-file crash tests";
  const json cfg = json::parse(cfg_text);
  DccSandbox box(cfg["root"].get<std::string>());
  auto store = state::DccStore::open(box.path("resume.sqlite3").string());
  const std::string role = cfg["role"], point = cfg.value("point", "");
  const int fd = cfg.value("fd", -1);
  const PluginTarget target = blender_target(box.host());
  if (role == "resume") {
    resume_plugin_installs(box.host(), store);
    return;
  }
  // Half-way through the unpacking, or through the removal of a trash folder.
  const int half = cfg.value("files", 0) / 2;
  std::atomic<int> unpacked{0};
  const fs::path trash = companion_path(target.plugin_dir, kTrashSuffix);
  std::mutex mu;
  box.fs->set_hook([&](Op op, const fs::path& p) {
    std::lock_guard l(mu);
    if (point == "inside trash removal" && op == Op::remove_all && p == trash) {
      remove_half(p);
      park(fd);
    }
  });
  set_install_step_observer([&](std::string_view p) {
    if (p == point) park(fd);
    if (point == "inside extraction" && p == "extracting" && ++unpacked == half) park(fd);
    if (role == "timed" && p == "swapped") (void)!::write(fd, "swapped\n", 8);
  });
  if (role == "uninstall") {
    (void)uninstall_plugin(box.host(), store, DccKind::blender, "4.2", target);
  } else {
    const pmf::test::Bundle b{cfg["archive"].get<std::string>(), cfg["sha256"]};
    (void)staged_plugin_install(box.host(), store, pmf::test::blender_request(box.host(), b));
  }
  if (role != "timed") ADD_FAILURE() << "did not park at " << point;
}

// --- the parent ---

class ManyFilesCrash : public pmf::test::InstallTest {
 protected:
  const int n = env_number("PMF_CRASH_FILES", 2000);
  const Tree old_files = files_of("1", n);
  const Tree new_files = files_of("2", n);
  const PluginTarget target = blender_target(box.host());
  const fs::path& t = target.plugin_dir;
  pmf::test::Bundle bundle = pmf::test::save_bundle(box, pmf::test::zip_of(new_files));

  // The old plug-in as an earlier install left it, marker and all.
  Tree old_tree() const {
    Tree tree = old_files;
    tree[kMarker] = R"({"plugin_version":"1.0"})";
    return tree;
  }
  // This version already, with one file gone and one file's bytes changed.
  Tree damaged_tree() const {
    Tree tree = new_files;
    tree.erase(tree.begin());
    std::prev(tree.end())->second = "damaged";
    tree[kMarker] = R"({"plugin_version":"2.0"})";
    return tree;
  }

  // A child in `role`; once it writes to the pipe, `on_signal` decides when
  // it dies (at once for a parked child).
  void run_killed(const std::string& role, const std::string& point, const std::function<void()>& on_signal = {}) {
    const json cfg = {{"root", box.root.string()},       {"role", role},           {"point", point}, {"files", n},
                      {"archive", bundle.path.string()}, {"sha256", bundle.sha256}};
    ASSERT_TRUE(pmf::test::run_killed_child("ManyFilesCrashChildren.Run", kEnv, cfg, on_signal))
        << role << " did not reach " << point;
  }
  void resume() {
    ASSERT_TRUE(pmf::test::run_child_to_end("ManyFilesCrashChildren.Run", kEnv,
                                            {{"root", box.root.string()}, {"role", "resume"}}));
  }
  void start_from(const std::optional<Tree>& before) {
    for (const auto& name : fs::exists(t.parent_path()) ? folder_names(t.parent_path()) : std::vector<std::string>{})
      fs::remove_all(t.parent_path() / name);
    sql("DELETE FROM plugin_install_ledger");
    if (before) make_tree(box, t, *before);
  }

  // The new tree whole: every file of the bundle with its bytes, nothing
  // else but the install's marker of this version, which the ledger holds.
  bool is_new_whole(const Tree& now) const {
    Tree rest = now;
    auto marker = rest.extract(kMarker);
    const auto parsed = marker ? parse_plugin_marker(marker.mapped()) : std::nullopt;
    return rest == new_files && parsed && parsed->plugin_version == "2.0";
  }
  // One whole tree, the ledger's word for it, nothing beside the folder.
  // Answers "old", "new", "nothing" or what is wrong.
  std::string settled(const std::optional<Tree>& before) const {
    const Tree now = tree_of(t);
    const auto row = store.ledger_latest_for_target(platform::path_text(t));
    std::vector<std::string> beside =
        fs::exists(t.parent_path()) ? folder_names(t.parent_path()) : std::vector<std::string>{};
    std::erase(beside, t.filename().string());
    if (!beside.empty()) return "left beside the folder: " + beside.front();
    if (!row) return "no ledger row";
    if (!fs::exists(t))
      return row->state == state::LedgerState::uninstalled || (row->state == state::LedgerState::failed && !before)
                 ? "nothing"
                 : "gone, ledger " + std::string(state::ledger_state_text(row->state));
    if (is_new_whole(now)) {
      if (row->state != state::LedgerState::installed || row->marker_json != now.at(kMarker))
        return "new tree, ledger " + std::string(state::ledger_state_text(row->state));
      return "new";
    }
    if (before && now == *before) {
      // What the folder is, not the step cut off: the old plug-in, whole.
      if (row->state != state::LedgerState::failed || row->last_error)
        return "old tree, ledger " + std::string(state::ledger_state_text(row->state));
      return "old";
    }
    std::size_t same_as_new = 0;
    for (const auto& [name, bytes] : now)
      if (auto it = new_files.find(name); it != new_files.end() && it->second == bytes) ++same_as_new;
    return "a torn folder: " + std::to_string(now.size()) + " files, " + std::to_string(same_as_new) + " of the new";
  }
};

const char* const kInstallPoints[] = {"planned",  "downloaded",           "inside extraction",  "staged",
                                      "swapping", "between renames",      "swapped into place", "swapped",
                                      "pointers", "inside trash removal", "backup removed",     "installed"};

// Where the folder must end for a kill at `point`, the old tree being there
// or not.
const char* expected(std::string_view point, bool had_old) {
  for (std::string_view before :
       {"planned", "downloaded", "inside extraction", "staged", "swapping", "between renames"})
    if (point == before) return had_old ? "old" : "nothing";
  return "new";
}

}  // namespace

TEST_F(ManyFilesCrash, InstallUpdateAndRepairKilledAtEveryStep) {
  const struct {
    const char* what;
    std::optional<Tree> before;
  } scenarios[] = {{"first install", std::nullopt}, {"update", old_tree()}, {"repair", damaged_tree()}};
  for (const auto& s : scenarios) {
    for (const char* point : kInstallPoints) {
      const bool needs_old = std::string_view(point) == "swapping" || std::string_view(point) == "between renames" ||
                             std::string_view(point) == "inside trash removal";
      if (needs_old && !s.before) continue;  // a first install passes no backup
      SCOPED_TRACE(std::string(s.what) + ", killed at " + point);
      start_from(s.before);
      run_killed("install", point);
      resume();
      EXPECT_EQ(settled(s.before), expected(point, s.before.has_value()));
    }
  }
}

TEST_F(ManyFilesCrash, UninstallKilledAtEveryStep) {
  for (const char* point : {"uninstalling", "uninstall pointers removed", "inside trash removal",
                            "uninstall folder removed", "uninstall backups removed"}) {
    SCOPED_TRACE(point);
    start_from(old_tree());
    ASSERT_EQ(staged_plugin_install(box.host(), store, pmf::test::blender_request(box.host(), bundle)),
              InstallOutcome::installed);
    run_killed("uninstall", point);
    resume();
    EXPECT_EQ(settled(old_tree()), "nothing");
    for (const auto& p : target.pointers) EXPECT_FALSE(fs::exists(p.path)) << p.path;
  }
}

TEST_F(ManyFilesCrash, UpdatesKilledAtRandomMomentsAfterTheSwap) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(0, 40);
  std::map<std::string, int> outcomes;
  const int runs = env_number("PMF_CRASH_TIMED_RUNS", 4);
  for (int i = 0; i < runs; ++i) {
    const int delay = delay_ms(random);
    SCOPED_TRACE("killed " + std::to_string(delay) + " ms after 'swapped'");
    start_from(old_tree());
    run_killed("timed", "", [&] { std::this_thread::sleep_for(std::chrono::milliseconds(delay)); });
    resume();
    const std::string end = settled(old_tree());
    EXPECT_EQ(end, "new");
    ++outcomes[end];
  }
  for (const auto& [end, count] : outcomes) std::printf("[ outcome ] %s: %d\n", end.c_str(), count);
}
