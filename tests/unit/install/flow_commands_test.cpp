// The install, reinstall, repair, uninstall, resume and managed-flag
// commands with their flows, against the farm emulator, real folders and a
// real database.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "command/cmd_error.hpp"
#include "dcc/companions.hpp"
#include "dcc/detect/view.hpp"
#include "dcc/install/commands.hpp"
#include "dcc/install/install_flow.hpp"
#include "dcc/install/ledger_passes.hpp"
#include "dcc/install/open_folder.hpp"
#include "dcc/install/pause_points.hpp"
#include "dcc/install/registry_download.hpp"
#include "dcc/marker.hpp"
#include "farm_fixture.hpp"
#include "headless_desktop.hpp"
#include "manage_fixture.hpp"
#include "support/command_answer.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::dcc;
using namespace pmf::dcc::detect;
using namespace pmf::dcc::install;
using nlohmann::json;
using pmf::test::DccSandbox;
using pmf::test::make_tree;
using pmf::test::tree_of;
using Tree = std::map<std::string, std::string>;
namespace fs = std::filesystem;

namespace {

// The whole plug-in is one file with a known text, so a test can recognise an install by reading
// "plugin" back. It holds no marker file, so a marker found in an installed folder was written by
// the install.
const Tree kFiles = {{"__init__.py", "plugin"}};

class FlowCommands : public pmf::test::FarmInstallTest {
 protected:
  // Resolves the folder for a Windows layout on the sandbox host, so the expected path comes from
  // the program's own rules and not from a copy spelled out in each test.
  fs::path dir(DccKind k, const std::string& v) {
    return plugin_target_dirs(box.host(), k, v, "windows", "").plugin_dir;
  }
  void publish_blender(const std::string& version = "1.2") { publish_files("blender", version, kFiles); }
  command::CmdError error_of(const std::function<void()>& f) { return pmf::test::page_error_of(f); }
  void marker(const fs::path& d, const std::string& text) { box.file(d / "pmf_plugin_info.json", text); }
  // Inserts a detected installation through the store. The hidden flag is set by a separate UPDATE
  // keyed on the path; the path is pasted into the SQL, so it must not contain a single quote.
  void add_row(const std::string& dcc, const std::string& version, const std::string& path, bool hidden = false) {
    state::DccInstallationRow r;
    r.dcc = dcc;
    r.version = version;
    r.install_path = path;
    r.raw_version = version;
    r.is_supported = true;
    ctx->dcc_store.upsert_dcc_installation(r, 1, false);
    if (hidden) sql("UPDATE dcc_installations SET hidden = 1 WHERE install_path = '" + path + "'");
  }
  // Counts hidden rows too, because the query has no filter on that column. The managed-flag test
  // relies on this when it expects three Maya rows.
  std::int64_t managed_count(const std::string& dcc) {
    return scalar("SELECT COUNT(*) FROM dcc_installations WHERE managed = 1 AND dcc = '" + dcc + "'");
  }

  std::shared_ptr<pmf::test::ManageRecorder> rec = std::make_shared<pmf::test::ManageRecorder>();
};

}  // namespace

// Runs six commands against eleven bad inputs, 66 refusals in all, and expects the same code and
// message from each command. A command that skipped the shared checks, or made them in another
// order, would show up here by name.
TEST_F(FlowCommands, EveryCommandChecksDccThenVersion) {
  shell::HeadlessDesktop desktop;
  auto mapp = pmf::test::manage_app(ctx, box.host(), rec);
  const auto host = box.host();
  const std::vector<std::pair<std::string, std::function<void(const std::string&, const std::string&)>>> commands = {
      {"install", [&](auto& d, auto& v) { (void)dcc_install_plugin(*ctx, host, d, v, false); }},
      {"reinstall", [&](auto& d, auto& v) { (void)dcc_reinstall_plugin(*ctx, host, d, v); }},
      {"repair", [&](auto& d, auto& v) { (void)dcc_repair_plugin(*ctx, host, d, v); }},
      {"uninstall", [&](auto& d, auto& v) { (void)dcc_uninstall_plugin(*ctx, host, d, v); }},
      {"set_managed", [&](auto& d, auto& v) { dcc_set_managed(*ctx, mapp, d, v, "/x", true); }},
      {"open_folder", [&](auto& d, auto& v) { (void)dcc_open_plugin_folder(desktop, host, d, v); }},
  };
  struct Case {
    std::string dcc, version, code, message;
  };
  // Seventeen digits is one more than the longest version accepted; the sixteen-digit string near
  // the end of the test passes.
  const std::string v17(17, '1');
  // The second case has both a bad name and a bad version and expects dcc.unknown, which fixes the
  // order: the name is judged first. The names are matched exactly, so a capital letter or a
  // leading space is enough to refuse them.
  const std::vector<Case> cases = {
      {"Maya", "2024", "dcc.unknown", "unknown dcc 'Maya'"},
      {"Maya", "20..24", "dcc.unknown", "unknown dcc 'Maya'"},
      {"c4d", "2024", "dcc.unknown", "unknown dcc 'c4d'"},
      {" maya", "2024", "dcc.unknown", "unknown dcc ' maya'"},
      {"maya", "", "dcc.target-unresolved", "'' is not a DCC version (expected e.g. 2026 or 4.4)"},
      {"maya", "2026.", "dcc.target-unresolved", "'2026.' is not a DCC version (expected e.g. 2026 or 4.4)"},
      {"maya", ".5", "dcc.target-unresolved", "'.5' is not a DCC version (expected e.g. 2026 or 4.4)"},
      {"maya", "4..2", "dcc.target-unresolved", "'4..2' is not a DCC version (expected e.g. 2026 or 4.4)"},
      {"maya", "R26", "dcc.target-unresolved", "'R26' is not a DCC version (expected e.g. 2026 or 4.4)"},
      {"maya", "2024 ", "dcc.target-unresolved", "'2024 ' is not a DCC version (expected e.g. 2026 or 4.4)"},
      {"maya", v17, "dcc.target-unresolved", "'" + v17 + "' is not a DCC version (expected e.g. 2026 or 4.4)"},
  };
  for (const auto& [name, run] : commands)
    for (const auto& c : cases) {
      SCOPED_TRACE(name + " " + c.dcc + " '" + c.version + "'");
      const auto e = error_of([&] { run(c.dcc, c.version); });
      EXPECT_EQ(pmf::command::code_text(e.code), c.code);
      EXPECT_EQ(e.message, c.message);
      EXPECT_FALSE(e.params);
    }
  // The refusals come before any question to the registry, so the emulator has seen no request for
  // Maya.
  EXPECT_EQ(requests_to("/plugin/latest-version/maya"), 0u);
  // An accepted version comes back unchanged: three parts, sixteen digits and a single digit are
  // all valid forms.
  EXPECT_EQ(require_dcc_version("2024.1.2"), "2024.1.2");
  EXPECT_EQ(require_dcc_version(std::string(16, '9')), std::string(16, '9'));
  EXPECT_EQ(require_dcc_version("7"), "7");
}

TEST_F(FlowCommands, InstallReinstallAndConfirmation) {
  publish_blender();
  EXPECT_EQ(dcc_install_plugin(*ctx, box.host(), "blender", "4.2", false), "installed");
  EXPECT_EQ(tree_of(dir(DccKind::blender, "4.2")).at("__init__.py"), "plugin");
  // The same version again: downloaded and swapped again.
  EXPECT_EQ(dcc_reinstall_plugin(*ctx, box.host(), "blender", "4.2"), "installed");
  // One download for the install and one for the reinstall. Having the same version on disk does
  // not save the second one.
  EXPECT_EQ(requests_to("/plugins/bundles/blender-1.2.zip"), 2u);

  // Outside the window: the archive comes first, then the refusal.
  auto e = error_of([&] { (void)dcc_install_plugin(*ctx, box.host(), "blender", "3.6", false); });
  EXPECT_EQ(e.code, pmf::command::Code::dcc_needs_confirm);
  EXPECT_EQ(e.message, "version 3.6 is not on the farm support matrix — explicit confirmation required");
  // The count rises from 2 to 3 although the command was refused, which shows that the support
  // check runs after the download. The target folder must still be absent.
  EXPECT_EQ(requests_to("/plugins/bundles/blender-1.2.zip"), 3u);
  EXPECT_FALSE(fs::exists(dir(DccKind::blender, "3.6")));
  // Reinstall takes no confirmation argument, so for an unsupported version it ends in the same
  // refusal. The install below passes true and gets through.
  e = error_of([&] { (void)dcc_reinstall_plugin(*ctx, box.host(), "blender", "3.6"); });
  EXPECT_EQ(e.code, pmf::command::Code::dcc_needs_confirm);
  EXPECT_EQ(dcc_install_plugin(*ctx, box.host(), "blender", "3.6", true), "installed");
  // A repair never asks.
  fs::remove_all(dir(DccKind::blender, "3.6"));
  // The answer describes the folder as the repair found it, not as it left it: "Missing" is
  // returned although the file is back by the next line.
  EXPECT_EQ(dcc_repair_plugin(*ctx, box.host(), "blender", "3.6"), "Missing");
  EXPECT_TRUE(fs::exists(dir(DccKind::blender, "3.6") / "__init__.py"));
}

// Follows a swap that has to wait for the program to close: install defers, resume does nothing
// while Maya runs, and a resume after it closes puts the files in place and marks the ledger row
// installed.
TEST_F(FlowCommands, ARunningMayaDefersAndFinishNowSettlesIt) {
  publish_files("maya", "1.4", kFiles, "PloverManticSubmit-maya");
  box.running->set({"Maya.exe"});
  EXPECT_EQ(dcc_install_plugin(*ctx, box.host(), "maya", "2024", false), "deferred");
  // Repair with the program running answers the verdict; the swap waits too.
  EXPECT_EQ(dcc_repair_plugin(*ctx, box.host(), "maya", "2024"), "Missing");
  EXPECT_EQ(dcc_install_resume_all(*ctx, box.host()), 0u);  // still running
  box.running->set({});
  // Both the install and the repair left a swap waiting for this one folder, yet a single record
  // is settled. The latest ledger row for the target is then the installed one.
  EXPECT_EQ(dcc_install_resume_all(*ctx, box.host()), 1u);
  const auto t = dir(DccKind::maya, "2024");
  EXPECT_EQ(ctx->dcc_store.ledger_latest_for_target(t.string())->state, state::LedgerState::installed);
  EXPECT_EQ(tree_of(t).at("__init__.py"), "plugin");
}

// Each case sets up the folder from nothing, repairs it and checks the verdict, the number of
// downloads and the marker left behind. Versions are compared by their parts: 1.1.9 is older than
// 1.2 because 1 is less than 2 in the second part, and a newer 3.0 is left alone.
TEST_F(FlowCommands, RepairVerdicts) {
  publish_blender("1.2");
  struct Case {
    const char* what;
    // Three situations share this field: no value means no folder, an empty string means a folder
    // without a marker, and other text becomes the marker's content.
    std::optional<std::string> marker;  // none: no folder
    const char* verdict;
  };
  const Case cases[] = {
      {"1.2.0 against 1.2", R"({"plugin_version":"1.2.0"})", "Healthy"},
      {"a newer marker", R"({"plugin_version":"3.0"})", "Healthy"},
      {"an older marker", R"({"plugin_version":"1.1.9"})", "Outdated"},
      {"an empty version", R"({"plugin_version":""})", "Corrupt"},
      {"a number", R"({"plugin_version":5})", "Corrupt"},
      {"no version", R"({"dcc":"blender"})", "Corrupt"},
      {"an array marker", R"(["1.2"])", "Corrupt"},
      {"a folder without a marker", "", "Corrupt"},
      {"no folder", std::nullopt, "Missing"},
  };
  const fs::path t = dir(DccKind::blender, "4.2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(t);
    if (c.marker) {
      box.dir(t);
      if (!c.marker->empty()) marker(t, *c.marker);
    }
    // The emulator's request count keeps growing through the loop, so each case compares with the
    // count taken just before its own repair.
    const std::size_t before = requests_to("/plugins/bundles/blender-1.2.zip");
    EXPECT_EQ(dcc_repair_plugin(*ctx, box.host(), "blender", "4.2"), c.verdict);
    const bool healthy = std::string(c.verdict) == "Healthy";
    // Healthy means nothing was fetched; each other verdict costs exactly one download, which is
    // the repair itself.
    EXPECT_EQ(requests_to("/plugins/bundles/blender-1.2.zip"), before + (healthy ? 0 : 1));
    if (!healthy) {
      // The published files include no marker, so reading 1.2 here proves that the repair went
      // through a full install and replaced the damaged record.
      EXPECT_EQ(read_plugin_marker(box.host().files(), t)->plugin_version, "1.2");
    }
  }
}

// Compares two checks of different depth on the same damage. The page's row state comes from
// detection, the verdict from the repair, and they are expected to disagree when a file is present
// but its bytes differ.
TEST_F(FlowCommands, ARepairChecksEveryFileTheInstallRecorded) {
  publish_files("blender", "1.2", {{"__init__.py", "plugin"}, {"lib/util.py", "util"}});
  const fs::path t = dir(DccKind::blender, "4.2");
  add_row("blender", "4.2", "/b/4.2");
  // The page's row checks that the files are there; the repair reads them.
  using S = PluginState;
  // The changed file goes from "util" to "utik", the same length, so neither its presence nor its
  // size gives it away and the row stays up_to_date. A file the user added is not in the record
  // and does not count as damage.
  const struct {
    const char* what;
    std::function<void()> damage;
    PluginState row;
    const char* verdict;
  } cases[] = {
      {"as installed", [] {}, S::up_to_date, "Healthy"},
      {"a file deleted", [&] { fs::remove(t / "__init__.py"); }, S::needs_repair, "Corrupt"},
      {"a file's bytes changed", [&] { box.file(t / "lib/util.py", "utik"); }, S::up_to_date, "Corrupt"},
      {"a file of its own added", [&] { box.file(t / "notes.txt", "mine"); }, S::up_to_date, "Healthy"},
      {"a checksum in the record made unreadable",
       [&] {
         auto text = DccSandbox::read(t / "pmf_plugin_info.json");
         // The searched text, from the opening quote of the name to the opening quote of the
         // value, is 15 characters long, so the position lands on the first checksum digit. The 64
         // characters replaced are one SHA-256 in hex; the closing quote stays and the marker is
         // still valid JSON.
         const auto at = text.find("\"__init__.py\":\"") + 15;
         text.replace(at, 64, "not a checksum");
         box.file(t / "pmf_plugin_info.json", text);
       },
       S::needs_repair, "Corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh install before each case keeps one case's damage, or the added file, from reaching
    // the next.
    fs::remove_all(t);
    ASSERT_EQ(dcc_install_plugin(*ctx, box.host(), "blender", "4.2", false), "installed");
    c.damage();
    // Detection has to look before the repair runs, because the repair would put the damage right
    // and the row would then read up_to_date.
    const auto views =
        detect_dcc_plugins(ctx->api.get(), ctx->dcc_store, box.host(), ctx->dcc_store.list_dcc_installations());
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].plugin.state, c.row) << plugin_state_text(views[0].plugin.state);
    EXPECT_EQ(dcc_repair_plugin(*ctx, box.host(), "blender", "4.2"), c.verdict);
    // Both published files must hold their original bytes after every case, whether the repair
    // replaced the folder or found it healthy.
    EXPECT_EQ(DccSandbox::read(t / "__init__.py"), "plugin");
    EXPECT_EQ(DccSandbox::read(t / "lib/util.py"), "util");
  }
  // With the registry down a damaged folder is not called healthy.
  fs::remove(t / "__init__.py");
  // The registry is made to fail after the file is deleted. The folder is known to be damaged and
  // cannot be restored, so the repair has to report the failed download instead of a verdict.
  farm().add_fault({{"path", "/plugin/latest-version/blender"}, {"status", 503}, {"json", {{"message", "down"}}}});
  EXPECT_EQ(error_of([&] { (void)dcc_repair_plugin(*ctx, box.host(), "blender", "4.2"); }).code,
            pmf::command::Code::dcc_download_failed);
}

TEST_F(FlowCommands, TheUsersActionsAskTheRegistryAfresh) {
  // The hand-moved clock is not advanced in this test, so a cached registry answer does not grow
  // old by itself. Each newer version seen below must come from asking again.
  fake_registry_clock();
  publish_blender("1.2");
  const fs::path t = dir(DccKind::blender, "4.2");
  EXPECT_EQ(dcc_install_plugin(*ctx, box.host(), "blender", "4.2", false), "installed");
  // Published a moment later: an automatic install still takes the cached
  // answer; the user's own install, reinstall and repair ask again.
  publish_blender("1.3");
  // The first install left 1.2 in the cache. This automatic call returns installed with 1.2,
  // although 1.3 has been published by then.
  EXPECT_EQ(install_or_update_plugin({ctx->api.get(), ctx->settings_store}, box.host(), ctx->dcc_store,
                                     DccKind::blender, "4.2", false),
            InstallOutcome::installed);
  EXPECT_EQ(read_plugin_marker(box.host().files(), t)->plugin_version, "1.2");
  EXPECT_EQ(dcc_install_plugin(*ctx, box.host(), "blender", "4.2", false), "installed");
  EXPECT_EQ(read_plugin_marker(box.host().files(), t)->plugin_version, "1.3");
  publish_blender("1.4");
  EXPECT_EQ(dcc_reinstall_plugin(*ctx, box.host(), "blender", "4.2"), "installed");
  EXPECT_EQ(read_plugin_marker(box.host().files(), t)->plugin_version, "1.4");
  publish_blender("1.5");
  // The folder holds 1.4 and the registry 1.5. With a cached 1.4 the two would match and the
  // verdict would be Healthy, so Outdated proves that the repair asked again.
  EXPECT_EQ(dcc_repair_plugin(*ctx, box.host(), "blender", "4.2"), "Outdated");
  EXPECT_EQ(read_plugin_marker(box.host().files(), t)->plugin_version, "1.5");
}

// Makes two installs of the same version overlap in a fixed order: the first stops with its
// archive downloaded, the second fetches different bytes, and then the first goes on. If both
// shared one archive path, the first would install or reject the other's bytes.
TEST_F(FlowCommands, EveryInstallDownloadsItsOwnArchiveAndRemovesIt) {
  publish_files("blender", "1.2", {{"__init__.py", "first"}});
  const fs::path t = dir(DccKind::blender, "4.2");
  const fs::path downloads = private_download_dir(box.host());
  // The first install holds its archive open; meanwhile the farm ships other
  // bytes under the same version and a second install downloads them.
  std::promise<void> first_parked, second_fetched;
  // Decides which install an event belongs to. The exchange lets just the first "downloaded" park,
  // and "fetched" counts once that has happened, so the first install's own earlier events do not
  // release it.
  std::atomic<bool> first_seen{false};
  std::string first_tree;
  // The observer runs on both install threads. The promises may be set once each, as a second
  // set_value would throw, so the conditions must let a single event through to each of them.
  set_install_step_observer([&](std::string_view p) {
    if (p == "downloaded" && !first_seen.exchange(true)) {
      first_parked.set_value();
      second_fetched.get_future().wait();
    } else if (p == "fetched" && first_seen) {
      second_fetched.set_value();
    } else if (p == "installed" && first_tree.empty()) {
      // Reads the target inside the first "installed" step, before the second install replaces it.
      // Afterwards only the second tree would be left to look at.
      first_tree = DccSandbox::read(t / "__init__.py");
    }
  });
  auto first =
      std::async(std::launch::async, [&] { return dcc_install_plugin(*ctx, box.host(), "blender", "4.2", false); });
  // The new bytes may be published only once the first archive is on disk; earlier, the first
  // install could download them itself.
  first_parked.get_future().wait();
  publish_files("blender", "1.2", {{"__init__.py", "second"}});
  auto second =
      std::async(std::launch::async, [&] { return dcc_reinstall_plugin(*ctx, box.host(), "blender", "4.2"); });
  EXPECT_EQ(first.get(), "installed");
  EXPECT_EQ(second.get(), "installed");
  // The observer captures local variables by reference, so it is removed once both installs have
  // returned and before the failing install below.
  set_install_step_observer({});
  EXPECT_EQ(first_tree, "first");  // the bytes it checked, not the other download's
  EXPECT_EQ(DccSandbox::read(t / "__init__.py"), "second");
  EXPECT_TRUE(fs::is_empty(downloads));

  // A failed install removes its archive too.
  farm().control_ok("PUT", "/fixtures/plugins",
                    {{"blender",
                      {{"latest_version", "1.6"},
                       {"sha256", std::string(64, 'a')},
                       {"url", publish_files("blender", "1.6", kFiles)["url"]}}}});
  EXPECT_NE(error_of([&] {
              (void)dcc_install_plugin(*ctx, box.host(), "blender", "4.2", false);
            }).message.find("checksum mismatch"),
            std::string::npos);
  EXPECT_TRUE(fs::is_empty(downloads));
}

// Without a registry answer, a missing folder is an error because there is nothing to install
// from, while a folder with a readable marker is accepted at any version.
TEST_F(FlowCommands, ARepairWithoutTheRegistryJudgesTheMarkerAlone) {
  farm().add_fault({{"path", "/plugin/latest-version/blender"}, {"status", 503}, {"json", {{"message", "down"}}}});
  const fs::path t = dir(DccKind::blender, "4.2");
  auto e = error_of([&] { (void)dcc_repair_plugin(*ctx, box.host(), "blender", "4.2"); });
  EXPECT_EQ(e.code, pmf::command::Code::dcc_download_failed);
  EXPECT_EQ(e.params, (Json{{"app", "Blender"}, {"detail", "registry-refused"}, {"stage", "registry"}}));

  box.dir(t);
  // Version 0.1 is Healthy here because there is no latest version to compare it with; with 1.2
  // published it would be Outdated.
  marker(t, R"({"plugin_version":"0.1"})");
  // Gives the folder an old failed record. The healthy repair clears its error text but leaves the
  // state as failed, so the history is kept while the message goes away.
  const auto id = ctx->dcc_store.ledger_create("blender", "4.2", "1.0", t.string(), 5);
  ctx->dcc_store.ledger_mark_failed(id, "an old failure", 6);
  EXPECT_EQ(dcc_repair_plugin(*ctx, box.host(), "blender", "4.2"), "Healthy");
  const auto row = ctx->dcc_store.ledger_get(id).value();
  EXPECT_EQ(row.state, state::LedgerState::failed);
  EXPECT_EQ(row.last_error, std::nullopt);
}

// Goes through the refusals first and then two kinds of uninstall: 3ds Max, whose versions share
// one plug-in folder, and Blender, where each version has its own.
TEST_F(FlowCommands, UninstallRefusalsAndReports) {
  publish_files("3dsmax", "1.0", kFiles, "PloverManticSubmit.bundle");
  publish_blender();
  for (const char* v : {"2024", "2025"}) add_row("3dsmax", v, "/max/" + std::string(v));
  add_row("blender", "4.2", "/b/4.2");
  add_row("blender", "4.3", "/b/4.3");

  box.running->set({"Cinema 4D.exe"});
  // Cinema 4D is already running here, yet the error is the unresolved target. Once the
  // preferences folder exists, the same call gets as far as the running check.
  auto e = error_of([&] { (void)dcc_uninstall_plugin(*ctx, box.host(), "cinema4d", "2024"); });
  EXPECT_EQ(e.code, pmf::command::Code::dcc_target_unresolved);  // no preferences folder yet: resolved first
  box.dir(box.folder(platform::KnownFolderId::roaming_app_data) / "Maxon" / "Maxon Cinema 4D 2024_ABCDEF12");
  e = error_of([&] { (void)dcc_uninstall_plugin(*ctx, box.host(), "cinema4d", "2024"); });
  EXPECT_EQ(e.code, pmf::command::Code::dcc_running);
  EXPECT_EQ(e.message, "Cinema 4D is running — close it, then uninstall");
  EXPECT_EQ(e.params, (Json{{"app", "Cinema 4D"}}));
  box.running->set({"houdinifx.exe"});
  EXPECT_EQ(error_of([&] { (void)dcc_uninstall_plugin(*ctx, box.host(), "houdini", "20.0"); }).code,
            pmf::command::Code::dcc_running);
  box.running->set({});
  // A process list that cannot be read: said as such, not as running.
  box.processes->fail_snapshots(true);
  e = error_of([&] { (void)dcc_uninstall_plugin(*ctx, box.host(), "blender", "4.2"); });
  EXPECT_EQ(e.code, pmf::command::Code::dcc_running_unknown);
  EXPECT_EQ(e.message,
            "cannot tell whether Blender is running (the process list cannot be read) — close it, then "
            "uninstall");
  EXPECT_EQ(e.params, (Json{{"app", "Blender"}}));
  box.processes->fail_snapshots(false);

  EXPECT_EQ(dcc_install_plugin(*ctx, box.host(), "3dsmax", "2024", false), "installed");
  // Installs for 2024 and uninstalls for 2025. Both resolve to the same folder, so it is removed,
  // its one ledger row is settled and both detected rows lose the flag. Comparing the dumped text
  // also fixes the order of the keys.
  const OrderedJson rep = dcc_uninstall_plugin(*ctx, box.host(), "3dsmax", "2025");
  EXPECT_EQ(rep.dump(), R"({"plugin_dir_removed":true,"pointers_removed":0,"staged_removed":false,)"
                        R"("marker_removed":false,"backups_removed":0,"ledger_rows":1,"unmanaged_rows":2})");
  EXPECT_EQ(managed_count("3dsmax"), 0);
  // Again: nothing left but the rows to unmanage.
  EXPECT_EQ(dcc_uninstall_plugin(*ctx, box.host(), "3dsmax", "2025")["ledger_rows"], 0);

  EXPECT_EQ(dcc_install_plugin(*ctx, box.host(), "blender", "4.2", false), "installed");
  const json b = dcc_uninstall_plugin(*ctx, box.host(), "blender", "4.2");
  EXPECT_EQ(b["unmanaged_rows"], 1);
  EXPECT_EQ(managed_count("blender"), 1);  // 4.3 keeps its flag
}

TEST_F(FlowCommands, ResumeSettlesAnInterruptedAndADeferredRecord) {
  const fs::path a = dir(DccKind::blender, "4.2"), b = dir(DccKind::blender, "4.3");
  make_tree(box, a, {{"pmf_plugin_info.json", R"({"plugin_version":"1"})"}});
  // The row stopped while swapping and names a backup path, but no backup was created and version
  // 1 still stands in the target. Resume therefore marks the row failed without an error text.
  const auto swapping = ctx->dcc_store.ledger_create("blender", "4.2", "2", a.string(), 1);
  ctx->dcc_store.ledger_set_state(swapping, state::LedgerState::swapping, std::nullopt,
                                  companion_path(a, kBackupSuffix).string(), 2);
  const fs::path s = companion_path(b, kStagingSuffix);
  make_tree(box, s, {{"pmf_plugin_info.json", R"({"plugin_version":"2"})"}});
  // A deferred swap needs three things that agree: the staged tree, this note naming staging and
  // target, and the ledger row below.
  box.file(companion_path(b, kDeferredSuffix), json{{"staging", s.string()}, {"target", b.string()}}.dump());
  const auto deferred = ctx->dcc_store.ledger_create("blender", "4.3", "2", b.string(), 1);
  ctx->dcc_store.ledger_set_state(deferred, state::LedgerState::deferred, s.string(), std::nullopt, 2);
  // Two records are settled, the interrupted one by recovery and the deferred one by finishing its
  // swap. The second call at the end returns 0 because neither is open any more.
  EXPECT_EQ(dcc_install_resume_all(*ctx, box.host()), 2u);
  EXPECT_EQ(ctx->dcc_store.ledger_get(swapping)->state, state::LedgerState::failed);
  EXPECT_EQ(ctx->dcc_store.ledger_get(swapping)->last_error, std::nullopt);  // its plug-in stands whole
  EXPECT_EQ(ctx->dcc_store.ledger_get(deferred)->state, state::LedgerState::installed);
  EXPECT_EQ(dcc_install_resume_all(*ctx, box.host()), 0u);
}

// Holds the first remanage run open so that later requests must queue, then checks which rows were
// flagged and how the queued requests were merged.
TEST_F(FlowCommands, TheManagedFlag) {
  std::mutex mu;
  std::vector<AutoManageRequest> runs;
  std::promise<void> release, first_started;
  // Shared because each run waits on it; a plain future can be read once, and two runs are
  // expected.
  auto released = release.get_future().share();
  auto state = std::make_shared<AutoManageState>();
  auto mapp = pmf::test::manage_app(ctx, box.host(), rec, state);
  std::atomic<int> dispatches{0};
  mapp.context = [this, &dispatches] {  // asked once by every dispatch, right before it locks the queue
    ++dispatches;
    return ctx;
  };
  mapp.run = [&](const AutoManageApp&, context::AppContext&, const AutoManageRequest& r, bool) {
    {
      std::lock_guard l(mu);
      runs.push_back(r);
      if (runs.size() == 1) first_started.set_value();
    }
    released.wait();
    return new_auto_manage_report(r.trigger, true);
  };
  add_row("maya", "2023", "/maya/2023");
  add_row("maya", "2024", "/maya/2024");
  add_row("maya", "2022", "/maya/2022", /*hidden=*/true);
  add_row("blender", "4.2", "/b/4.2");
  add_row("blender", "4.3", "/b/4.3");
  // Starts every row unmanaged, so the counts below come from dcc_set_managed alone.
  sql("UPDATE dcc_installations SET managed = 0");

  dcc_set_managed(*ctx, mapp, "blender", "4.2", "/b/4.2", false);  // off: one row, no run
  dcc_set_managed(*ctx, mapp, "blender", "4.2", "/b/4.2", true);   // per-version folder
  EXPECT_EQ(managed_count("blender"), 1);
  // Waits until the Blender run has begun. Otherwise the Maya requests could join it in the queue
  // and the order of the runs would not be known.
  first_started.get_future().wait();
  dcc_set_managed(*ctx, mapp, "maya", "2024", "/maya/2024", true);  // shared: every Maya row, the hidden one too
  EXPECT_EQ(managed_count("maya"), 3);
  dcc_set_managed(*ctx, mapp, "maya", "2024", "/maya/2024", true);  // again, while the first run still waits

  // The path differs from the stored one in the case of a single letter and finds no row: paths
  // are compared exactly. The message repeats the path as the caller gave it.
  auto e = error_of([&] { dcc_set_managed(*ctx, mapp, "maya", "2024", "/Maya/2024", true); });
  EXPECT_EQ(e.code, pmf::command::Code::dcc_unknown);
  EXPECT_EQ(e.params, (Json{{"detail", "row-gone"}}));  // the page's own words: the row is gone
  EXPECT_EQ(e.message, "no detected maya 2024 at /Maya/2024 — scan again");
  e = error_of([&] { dcc_set_managed(*ctx, mapp, "maya", "2031", "/maya/2024/", false); });
  EXPECT_EQ(e.message, "no detected maya 2031 at /maya/2024/ — scan again");

  // Both Maya requests have reached the queue (merged while the first run waits).
  while (dispatches < 3) std::this_thread::yield();
  for (;;) {
    std::lock_guard l(state->mu);
    if (!state->rows.empty()) break;
  }
  release.set_value();
  // The mutex is taken after this wait, so the runs can still record themselves while the test
  // waits for them to end.
  rec->wait_refreshes(1);
  std::lock_guard l(mu);
  // The first remanage ran; the two Maya requests merged into one queued row.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].row, (RemanageRow{"blender", "4.2"}));
  EXPECT_EQ(runs[1].row, (RemanageRow{"maya", "2024"}));
  EXPECT_EQ(runs[1].trigger, AutoManageTrigger::remanage);
}
