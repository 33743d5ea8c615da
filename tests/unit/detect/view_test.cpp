// The per-installation view: the plug-in state rules, the registry and
// ledger reads, the running programs and the JSON form.
#include "dcc/detect/view.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "dcc/targets.hpp"
#include "detect_fixture.hpp"

using namespace pmf;
using namespace pmf::dcc;
using namespace pmf::dcc::detect;
using dcc::FolderHealth;
using nlohmann::json;
using pmf::test::cmd_error_of;
using pmf::test::dcc_farm;
using pmf::test::DetectCommands;

namespace {

// Builds a Windows installation whatever system the tests run on, which fits the Windows folders
// that target() resolves.
state::DccInstallationRow row(const std::string& dcc, const std::string& version, const std::string& path = "/apps/x") {
  state::DccInstallationRow r;
  r.dcc = dcc;
  r.version = version;
  r.raw_version = version;
  r.install_path = path;
  r.os = "windows";
  r.source_tier = "registry";
  auto k = dcc_from_token(dcc);
  // The token is tested first, so an unknown one such as "Maya" gives an unsupported row and the
  // empty kind is not dereferenced.
  r.is_supported = k && parse_dcc_version(*k, version);
  return r;
}

// A complete offer; the hash is a filler of the right length for SHA-256 in hex.
json offer(const std::string& v) {
  return {{"latest_version", v}, {"sha256", std::string(64, 'a')}, {"url", "https://farm.example/p.zip"}};
}

// Joins a faked farm registry, a boxed host and the ledger table, so that a test sets up folders,
// markers and ledger rows and then reads the outcome through views() or one().
struct View : DetectCommands {
  void SetUp() override {
    DetectCommands::SetUp();
    // Keys are registry keys, hence "c4d" and not "cinema4d". Its entry has an empty version and
    // nulls, which the view takes as nothing offered. The tests below rely on the other version
    // numbers.
    set_plugins({{"maya", offer("1.3.0")},
                 {"blender", offer("2.0.1")},
                 {"3dsmax", offer("1.4.2")},
                 {"houdini", offer("0.9.0")},
                 {"c4d", {{"latest_version", ""}, {"sha256", nullptr}, {"url", nullptr}}}});
    // Comes last, so that registry_lookups() starts from nothing and counts what the test itself
    // causes.
    dcc_farm().control("DELETE", "/requests");
  }
  // Asks the same resolver family the product uses instead of spelling out a path, so markers land
  // where the view looks. Maya versions resolve to one shared folder: a marker written for 2024
  // also shows for 2025 and 2021.
  std::filesystem::path target(DccKind k, const std::string& v) {
    return dcc::plugin_target_dirs(box.host(), k, v, "windows", "").plugin_dir;
  }
  // Takes raw text, so a test can also write a marker with an empty or absent version.
  void marker(const std::filesystem::path& dir, const std::string& text) {
    box.file(dir / "pmf_plugin_info.json", text);
  }
  void installed(DccKind k, const std::string& v, const std::string& plugin_version) {
    marker(target(k, v), json{{"plugin_version", plugin_version}}.dump());
  }
  // The views come back sorted by token, version and path, not in the order of the rows given; a
  // test has to index by the sorted order or look a view up by its row.
  std::vector<DccInstallationView> views(std::vector<state::DccInstallationRow> rows) {
    return detect_dcc_plugins(ctx->api.get(), ctx->dcc_store, box.host(), std::move(rows));
  }
  DccInstallationView one(state::DccInstallationRow r) { return views({std::move(r)}).at(0); }
  // Adds a ledger row directly, bypassing any install. The folder text ties the row to an
  // installation and updated_at decides which row is the latest; a null last_error is stored as
  // SQL NULL.
  void ledger(const std::string& dcc, const std::string& dcc_version, const std::filesystem::path& dir,
              const std::string& state, const char* last_error, int updated_at) {
    sql("INSERT INTO plugin_install_ledger (dcc, dcc_version, plugin_version, target_dir, state, last_error, "
        "updated_at) "
        "VALUES ('" +
        dcc + "', '" + dcc_version + "', '1.0', '" + platform::path_text(dir) + "', '" + state + "', " +
        (last_error ? "'" + std::string(last_error) + "'" : std::string("NULL")) + ", " + std::to_string(updated_at) +
        ")");
  }
};

}  // namespace

// The order of the rules is: unsupported, unmanaged, waiting for a restart, not installed, needing
// repair, update available, up to date. Most rows also set inputs that a later rule would act on,
// so a swapped pair of rules shows: the first row is damaged, failed and outdated, yet stays
// unsupported.
TEST(PluginStateRules, FirstRuleThatHoldsDecides) {
  using S = PluginState;
  struct Case {
    StateInputs in;
    S want;
  };
  // The arguments are, in order: supported, managed, deferred install pending, installed version,
  // folder health, failure on record, latest version offered.
  auto in = [](bool sup, bool man, bool def, std::optional<std::string> inst, FolderHealth h, bool err,
               std::optional<std::string> latest) { return StateInputs{sup, man, def, inst, h, err, latest}; };
  // An empty installed version still counts as installed and so gets as far as the health rule.
  // Without a latest version there is nothing to compare, and an installed version newer than the
  // offer is up to date as well.
  const Case cases[] = {
      {in(false, false, true, "1", FolderHealth::damaged, true, "2"), S::unsupported},
      {in(true, false, true, "1", FolderHealth::damaged, true, "2"), S::unmanaged},
      {in(true, true, true, std::nullopt, FolderHealth::missing, true, "2"), S::waiting_restart},
      {in(true, true, false, std::nullopt, FolderHealth::damaged, true, "2"), S::not_installed},  // before health
      {in(true, true, false, "1", FolderHealth::missing, true, "2"), S::not_installed},
      {in(true, true, false, "", FolderHealth::damaged, false, "2"), S::needs_repair},
      {in(true, true, false, "1", FolderHealth::healthy, true, "2"), S::needs_repair},
      {in(true, true, false, "1", FolderHealth::healthy, false, std::nullopt), S::up_to_date},
      {in(true, true, false, "1.2.9", FolderHealth::healthy, false, "1.2.10"), S::update_available},
      {in(true, true, false, "1.2.10", FolderHealth::healthy, false, "1.2.9"), S::up_to_date},
      {in(true, true, false, "1.2", FolderHealth::healthy, false, "1.2.0"), S::up_to_date},
  };
  // Compares the texts, so a failure prints state names.
  for (const auto& c : cases) EXPECT_EQ(plugin_state_text(decide_plugin_state(c.in)), plugin_state_text(c.want));
}

TEST_F(View, OneRegistryLookupPerKindInOrderOfFirstAppearance) {
  // Four rows carry a known kind twice over or more, and "Maya" is no kind at all, so two lookups
  // are due: maya first, then blender, although blender sorts before maya in the result.
  auto out = views(
      {row("maya", "2024"), row("maya", "2025"), row("Maya", "2024"), row("blender", "4.2"), row("maya", "2023")});
  EXPECT_EQ(registry_lookups(), (std::vector<std::string>{"maya", "blender"}));
  // Stops here on a wrong size, because the checks below index into the list.
  ASSERT_EQ(out.size(), 5u);
  const auto& unknown = out[0];  // "Maya" sorts before "blender" in byte order
  EXPECT_EQ(unknown.row.dcc, "Maya");
  EXPECT_EQ(unknown.plugin.state, PluginState::unsupported);
  EXPECT_FALSE(unknown.plugin.installable);
  EXPECT_FALSE(unknown.plugin.latest_version || unknown.plugin.plugin_dir || unknown.plugin.installed_version ||
               unknown.plugin.last_error);
  // Index 2 is maya 2023: "Maya" and blender sort before it, and 2023 before 2024 and 2025.
  EXPECT_EQ(out[2].plugin.latest_version, "1.3.0");
  // Within one call the client's cache answers; a new call asks no more.
  views({row("maya", "2024")});
  // The total is still the two lookups of the first call.
  EXPECT_EQ(registry_lookups().size(), 2u);
}

TEST_F(View, RegistryDownHtmlOrNothingOffered) {
  // Both folders hold a healthy marker, so the failed lookup is the sole thing that could disturb
  // the state.
  installed(DccKind::blender, "4.2", "2.0.1");
  installed(DccKind::houdini, "20.5", "0.9.0");
  dcc_farm().add_fault({{"path", "/plugin/latest-version/blender"}, {"status", 503}, {"body", "down"}});
  dcc_farm().add_fault({{"path", "/plugin/latest-version/houdini"},
                        {"status", 200},
                        {"body", "<html>hi</html>"},
                        {"content_type", "text/html"}});
  auto out = views({row("blender", "4.2"), row("houdini", "20.5"), row("cinema4d", "2024")});
  // Pins the sorted order (blender, cinema4d, houdini) before the indexes 0, 1 and 2 are used.
  ASSERT_EQ(out[2].row.dcc, "houdini");
  for (int i : {0, 2}) {
    // With no latest version the update rule cannot apply, so a registry failure leaves a healthy
    // install up to date and is told through the flags alone.
    EXPECT_EQ(out[i].plugin.state, PluginState::up_to_date) << out[i].row.dcc;
    EXPECT_FALSE(out[i].plugin.latest_version);
    EXPECT_TRUE(out[i].plugin.registry_unreachable);
  }
  // The 503 is the farm saying it is busy (asked again); a page that is no answer of the farm's is not.
  EXPECT_TRUE(out[0].plugin.registry_busy);
  EXPECT_FALSE(out[2].plugin.registry_busy);
  EXPECT_FALSE(out[1].plugin.latest_version);  // cinema4d: nothing offered
  // An empty offer is still an answer, so it must not look like an unreachable registry.
  EXPECT_FALSE(out[1].plugin.registry_unreachable);
}

TEST_F(View, StatesFromTheFolderAndTheLedger) {
  const auto blender = target(DccKind::blender, "4.2");
  const auto houdini = target(DccKind::houdini, "20.5");
  const auto max = target(DccKind::max3ds, "2024");
  // Older than the 1.3.0 on offer, which makes maya 2024 an update.
  installed(DccKind::maya, "2024", "1.2");
  box.dir(blender);  // a folder without a marker
  // An empty version counts as installed but leaves the folder damaged: needs_repair. The 3ds Max
  // marker below has no version at all and ends as not_installed.
  marker(houdini, R"({"plugin_version": ""})");
  marker(max, R"({"dcc": "3dsmax"})");  // no plugin_version
  auto maya_unmanaged = row("maya", "2025");
  maya_unmanaged.managed = false;
  auto c4d_unmanaged = row("cinema4d", "2024");
  c4d_unmanaged.managed = false;
  auto out = views({row("maya", "2024"), maya_unmanaged, row("blender", "4.2"), row("houdini", "20.5"),
                    row("3dsmax", "2024"), c4d_unmanaged, row("maya", "2021")});
  // Keyed by token and version, as the result is sorted; the seven keys are distinct. Indexing
  // with a key that is not there would add a default view instead of failing.
  std::map<std::string, DccInstallationView> by;
  for (auto& v : out) by[v.row.dcc + v.row.version] = v;
  EXPECT_EQ(by["maya2024"].plugin.state, PluginState::update_available);
  EXPECT_EQ(by["maya2024"].plugin.installed_version, "1.2");
  EXPECT_TRUE(by["maya2024"].plugin.shared_install);
  EXPECT_EQ(by["maya2025"].plugin.state, PluginState::unmanaged);
  EXPECT_EQ(by["blender4.2"].plugin.state, PluginState::not_installed);
  EXPECT_EQ(by["houdini20.5"].plugin.state, PluginState::needs_repair);
  EXPECT_EQ(by["3dsmax2024"].plugin.state, PluginState::not_installed);
  EXPECT_EQ(by["cinema4d2024"].plugin.state, PluginState::not_installed);  // no folder: managed is not looked at
  EXPECT_FALSE(by["cinema4d2024"].plugin.installable);
  // What stands at the folder, whatever the state says.
  EXPECT_EQ(by["maya2025"].plugin.folder, FolderHealth::healthy);
  EXPECT_EQ(by["blender4.2"].plugin.folder, FolderHealth::damaged);
  // No value means that no folder could be resolved, which differs from FolderHealth::missing, a
  // known folder that is not there.
  EXPECT_EQ(by["cinema4d2024"].plugin.folder, std::nullopt);
  // Outside the window with a resolved folder: still installable, with its versions.
  EXPECT_EQ(by["maya2021"].plugin.state, PluginState::unsupported);
  EXPECT_TRUE(by["maya2021"].plugin.installable);
  EXPECT_EQ(by["maya2021"].plugin.installed_version, "1.2");
  EXPECT_EQ(by["maya2021"].plugin.latest_version, "1.3.0");

  // A deferred install waits for the folder even without a marker.
  ledger("blender", "4.2", blender, "deferred", nullptr, 1);
  // The same folder gave not_installed above; the deferred rule stands before that one.
  EXPECT_EQ(one(row("blender", "4.2")).plugin.state, PluginState::waiting_restart);
}

TEST_F(View, LastErrorFromTheLatestLedgerRowOfTheFolder) {
  installed(DccKind::blender, "4.2", "2.0.1");
  installed(DccKind::maya, "2024", "1.3.0");
  const auto blender = target(DccKind::blender, "4.2");
  const auto maya = target(DccKind::maya, "2024");
  // A failure without a text yields no error to show, so the state stays up_to_date.
  ledger("blender", "4.2", blender, "failed", nullptr, 10);  // failed without a text
  EXPECT_EQ(one(row("blender", "4.2")).plugin.state, PluginState::up_to_date);
  // Recorded for 4.3 but in the folder of 4.2: rows are matched by folder, not by version, so this
  // failure shows on the 4.2 installation.
  ledger("blender", "4.3", blender, "failed", "boom — click Install", 20);
  auto v = one(row("blender", "4.2"));
  EXPECT_EQ(v.plugin.state, PluginState::needs_repair);
  EXPECT_EQ(v.plugin.last_error, "boom — click Install");
  // The later updated_at makes this the row that counts, which clears the failure at 20.
  ledger("blender", "4.4", blender, "installed", nullptr, 30);  // installed after the failure
  v = one(row("blender", "4.2"));
  EXPECT_EQ(v.plugin.state, PluginState::up_to_date);
  EXPECT_FALSE(v.plugin.last_error);
  // One shared folder, one answer for both versions.
  ledger("maya", "*", maya, "failed", "maya broke", 40);
  // The row's version "*" equals neither year; the shared folder is what links it to both.
  auto both = views({row("maya", "2024"), row("maya", "2025")});
  EXPECT_EQ(both[0].plugin.last_error, "maya broke");
  EXPECT_EQ(both[1].plugin.last_error, "maya broke");
  EXPECT_EQ(both[0].plugin.plugin_dir, both[1].plugin.plugin_dir);
}

TEST_F(View, OrderAndJsonForm) {
  auto out = views({row("houdini", "20.0", "/b"), row("houdini", "19.5", "/z"), row("blender", "4.2", "/y"),
                    row("blender", "4.2", "/a")});
  std::vector<std::string> order;
  for (auto& v : out) order.push_back(v.row.dcc + " " + v.row.version + " " + v.row.install_path);
  // Token first, then version, then path: /a goes before /y for the equal Blender rows, while /z
  // precedes /b because 19.5 comes before 20.0.
  EXPECT_EQ(order,
            (std::vector<std::string>{"blender 4.2 /a", "blender 4.2 /y", "houdini 19.5 /z", "houdini 20.0 /b"}));

  auto r = row("blender", "4.2", "/a");
  // Appears twice in the output: as the stored text under renderers_json and as parsed JSON under
  // detail.
  r.renderers_json = R"([{"name":"cycles","version":null}])";
  r.last_seen_at = 99;
  // Goes into the expected JSON as it stands, so the path must hold nothing that JSON would
  // escape.
  const std::string dir = platform::path_text(target(DccKind::blender, "4.2"));
  // Pins key order as well as values. Empty values such as executable are written as null, but
  // last_error_code has no key when there is no code.
  EXPECT_EQ(write_installation_view(one(r)).dump(),
            R"({"dcc":"blender","version":"4.2","install_path":"/a","executable":null,"os":"windows",)"
            R"("source_tier":"registry","renderers_json":"[{\"name\":\"cycles\",\"version\":null}]",)"
            R"("active_renderer":null,"is_supported":true,"raw_version":"4.2","last_seen_at":99,"hidden":false,)"
            R"("pinned":false,"managed":true,"detail":{"raw_version":"4.2","source_tier":"registry",)"
            R"("install_path":"/a","renderers":[{"name":"cycles","version":null}]},"plugin":{"state":"not_installed",)"
            R"("installable":true,"installed_version":null,"latest_version":"2.0.1","last_error":null,"managed":true,)"
            R"("plugin_dir":")" +
                dir +
                R"(","shared_install":false,"registry_unreachable":false,"registry_busy":false,"folder":"missing"},)"
                R"("dcc_running":false})");

  // Cinema 4D without preferences: the message key, code first.
  box.dir(box.folder(platform::KnownFolderId::roaming_app_data) / "Maxon" / "Maxon Cinema 4D 2024_x");
  auto c4d = write_installation_view(one(row("cinema4d", "2024")));
  // The code and its params carry the same facts as the English last_error below: the year and the
  // folders seen.
  EXPECT_EQ(c4d["plugin"]["last_error_code"].dump(),
            R"({"code":"dcc.gui_prefs_missing","params":{"seen":["Maxon Cinema 4D 2024_x"],"year":"2024"}})");
  EXPECT_EQ(c4d["plugin"]["last_error"],
            "Cinema 4D 2024 GUI prefs dir not found — only non-GUI prefs seen (Maxon Cinema 4D 2024_x); launch the "
            "Cinema 4D 2024 GUI once, then retry");
  EXPECT_EQ(c4d["plugin"]["plugin_dir"], nullptr);
}

TEST_F(View, EmptyListAndAFailingDeferredRead) {
  EXPECT_TRUE(views({}).empty());
  // With no rows, neither the process list nor the registry is asked.
  EXPECT_EQ(box.processes->snapshots(), 0);
  EXPECT_TRUE(registry_lookups().empty());
  // Renaming the table makes the ledger read fail. It runs even for an empty list, and its failure
  // ends the whole call, unlike a failed snapshot or folder probe.
  sql("ALTER TABLE plugin_install_ledger RENAME TO gone");
  const auto e = cmd_error_of([&] { views({}); });
  EXPECT_EQ(e.code, pmf::command::Code::internal);
  // Checks the start of the message; the rest is left open.
  EXPECT_EQ(e.message.rfind("pending deferred", 0), 0u) << e.message;
}

TEST_F(View, AFailingSnapshotOrProbe) {
  installed(DccKind::blender, "4.2", "2.0.1");
  box.running->set({"blender.exe"});
  EXPECT_TRUE(one(row("blender", "4.2")).dcc_running);
  // Without a snapshot the program counts as not running, and the view still comes back.
  box.processes->fail_snapshots(true);
  EXPECT_FALSE(one(row("blender", "4.2")).dcc_running);
  // Fails the metadata query on this one folder. The healthy marker inside is then of no use: the
  // view reports not_installed, is not installable and carries the probe's text without a message
  // code.
  box.fs->panic(platform::FaultyFileSystem::Op::metadata, target(DccKind::blender, "4.2"));
  auto v = one(row("blender", "4.2"));
  EXPECT_EQ(v.plugin.state, PluginState::not_installed);
  EXPECT_FALSE(v.plugin.installable);
  EXPECT_EQ(v.plugin.last_error, "plugin dir probe panicked");
  EXPECT_FALSE(v.plugin.last_error_code);
}

TEST_F(View, RunningProgramsFromRealProcesses) {
  // Copies of a small program under DCC names.
  std::vector<pid_t> kids;
  // Variants such as houdinifx and mayabatch must count as their DCC running; no copy is made for
  // 3ds Max, which has to stay false.
  for (const char* name : {"Cinema 4D.exe", "houdinifx.exe", "mayabatch.exe"}) {
    const auto exe = box.path(std::string("bin/") + name);
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file("/bin/sleep", exe);
    // argv needs writable char pointers, so both texts live in named strings that outlast the
    // spawn call. The long sleep keeps the child alive until it is killed below.
    std::string prog = exe.string(), arg = "300";
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns an error number, and the pid is meaningful only on 0, so it is checked
    // before the pid is kept.
    ASSERT_EQ(posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ), 0);
    kids.push_back(pid);
  }
  auto h = box.host();
  // Swaps in the machine's real process list; the rest of the host stays the boxed one.
  h.processes = platform::machine_process_list();
  auto out =
      detect_dcc_plugins(ctx->api.get(), ctx->dcc_store, h,
                         {row("cinema4d", "2024"), row("houdini", "20.5"), row("maya", "2024"), row("3dsmax", "2024")});
  // The views are already taken, so the children can go before the checks; waitpid reaps them, or
  // they would remain as zombies.
  for (pid_t p : kids) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  std::map<std::string, bool> running;
  for (auto& v : out) running[v.row.dcc] = v.dcc_running;
  EXPECT_EQ(running,
            (std::map<std::string, bool>{{"3dsmax", false}, {"cinema4d", true}, {"houdini", true}, {"maya", true}}));
}
