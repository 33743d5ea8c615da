// One automatic management run against the emulator, real folders and a
// real database: the gate, the plan, the installs, both events, attention,
// the introduction and the texts of the toast and notes.
#include <gtest/gtest.h>

#include "account/account_commands.hpp"
#include "command/cmd_error.hpp"
#include "dcc/companions.hpp"
#include "dcc/install/auto_manage.hpp"
#include "dcc/install/ledger_passes.hpp"
#include "dcc/install/plugin_telemetry.hpp"
#include "dcc/install/registry_download.hpp"
#include "dcc/marker.hpp"
#include "farm_fixture.hpp"
#include "manage_fixture.hpp"

using namespace pmf;
using namespace pmf::dcc;
using namespace pmf::dcc::detect;
using namespace pmf::dcc::install;
using nlohmann::json;
using pmf::test::make_tree;
using pmf::test::tree_of;
using T = AutoManageTrigger;
namespace fs = std::filesystem;

namespace {

// Drives auto_manage_run from trigger to report: a test publishes bundles to the emulated farm,
// adds installation rows and marker files, calls run, then checks the report, the folders, the
// ledger and the recorded events. The plan and summary tests skip all that and pass values
// straight to the functions a run relies on. The app works on the fixture's ctx and reports to its
// recorder, so a setting or row changed between two runs is seen by the next. Where a test waits
// for the telemetry snapshot, expect_snapshot has to come before the action that sends it, and
// done_.get() after.
class Run : public pmf::test::FarmInstallTest {
 protected:
  // ctx and box belong to the base, so its SetUp goes before the app is built from them.
  void SetUp() override {
    FarmInstallTest::SetUp();
    app = pmf::test::manage_app(ctx, box.host(), rec);
  }
  // The platform is fixed to "windows", so the folder layout does not depend on the system the
  // tests run on. Only the folder is taken from the result, which is why the plug-in version can
  // stay empty. For Maya, 2023 and 2024 give the same folder.
  fs::path dir(DccKind k, const std::string& v) {
    return plugin_target_dirs(box.host(), k, v, "windows", "").plugin_dir;
  }
  // Puts an installation in the store as if a scan had found it. install_path is only text, and
  // nothing is created there. A new row counts as managed without being told, so only the
  // unmanaged case needs the second call.
  void add_row(const std::string& dcc, const std::string& version, bool managed = true) {
    state::DccInstallationRow r;
    r.dcc = dcc;
    r.version = version;
    r.install_path = "/apps/" + dcc + "/" + version;
    r.raw_version = version;
    r.is_supported = true;
    ctx->dcc_store.upsert_dcc_installation(r, 1, false);
    if (!managed) ctx->dcc_store.set_managed(dcc, version, false);
  }
  // Fakes an earlier install with a marker file alone. The run compares its version with the
  // published one: "1.0" against a published 2.0 is an update, and an empty version makes the
  // plug-in one that needs repair.
  void installed(DccKind k, const std::string& v, const std::string& plugin_version) {
    make_tree(box, dir(k, v), {{"pmf_plugin_info.json", R"({"plugin_version":")" + plugin_version + R"("})"}});
  }
  // Runs on the calling thread, so the report is complete on return. The snapshot send can end
  // later, which is what expect_snapshot is for. Only a remanage run is given a row.
  AutoManageReport run(T t, bool offer_intro = false, std::optional<RemanageRow> row = std::nullopt) {
    return auto_manage_run(app, *ctx, {t, row}, offer_intro);
  }
  // Waits for the snapshot send the run started, when sharing lets it go.
  void expect_snapshot() {
    // The promise is shared because the callback outlives this function and std::function needs
    // something it can copy, which a promise is not. It takes one outcome, and a second set_value
    // would throw, so a test with two awaited runs calls this again before the second.
    auto p = std::make_shared<std::promise<SnapshotOutcome>>();
    done_ = p->get_future();
    ctx->plugin_telemetry->on_outcome = [p](const SnapshotOutcome& o) { p->set_value(o); };
  }

  // Made together with the fixture, so it exists when SetUp hands it to the app. The tests read
  // the run's events back from it.
  std::shared_ptr<pmf::test::ManageRecorder> rec = std::make_shared<pmf::test::ManageRecorder>();
  AutoManageApp app;
  // Holds a result only after expect_snapshot, and get() uses it up.
  std::future<SnapshotOutcome> done_;
};

// Starts from a candidate that nothing holds back: installable, managed, supported and with a
// latest version. A case then shows just the one thing it takes away.
ManageCandidate cand(std::string dcc, std::string version, PluginState s, std::optional<std::string> dir,
                     bool latest = true) {
  ManageCandidate c;
  c.dcc = std::move(dcc);
  c.version = std::move(version);
  c.plugin_dir = std::move(dir);
  c.installable = c.managed = c.is_supported = true;
  c.has_latest = latest;
  c.state = s;
  return c;
}

}  // namespace

// build_manage_plan is checked as a plain function of the candidates, the running DCCs and the
// update_all flag. The table first maps states to actions, then goes through the reasons for
// leaving a candidate out.
TEST(ManagePlan, Rules) {
  using S = PluginState;
  using A = PlanAction;
  struct Case {
    const char* what;
    std::vector<ManageCandidate> candidates;
    // DCC names without a version: "blender" is enough to hold back the finish of Blender 4.5.
    std::set<std::string> running;
    bool update_all;
    std::vector<PlanEntry> want;
  };
  // These three have states that otherwise lead to an update or an install, so an empty plan can
  // only come from what each lacks: being managed, being supported, or having a folder to install
  // into.
  auto unmanaged = cand("maya", "2024", S::update_available, "/m");
  unmanaged.managed = false;
  auto outside = cand("maya", "2021", S::not_installed, "/m");
  outside.is_supported = false;
  auto no_folder = cand("cinema4d", "2024", S::not_installed, std::nullopt);
  no_folder.installable = false;
  // Six candidates give four entries in the first case, since up_to_date and unmanaged ask for no
  // action. Where two Maya versions share "/m", the first candidate takes the folder and the
  // second is dropped, because one install serves both. A finish takes its folder in the same way,
  // so no update is planned on top of an install still waiting there.
  const std::vector<Case> cases = {
      {"each state",
       {cand("blender", "4.2", S::update_available, "/b42"), cand("blender", "4.3", S::not_installed, "/b43"),
        cand("blender", "4.4", S::needs_repair, "/b44"), cand("blender", "4.5", S::waiting_restart, "/b45"),
        cand("blender", "5.0", S::up_to_date, "/b50"), cand("blender", "5.1", S::unmanaged, "/b51")},
       {},
       false,
       {{"blender", "4.2", A::update},
        {"blender", "4.3", A::install},
        {"blender", "4.4", A::repair},
        {"blender", "4.5", A::finish}}},
      {"update all skips repairs and finishes",
       {cand("blender", "4.4", S::needs_repair, "/b44"), cand("blender", "4.5", S::waiting_restart, "/b45")},
       {},
       true,
       {}},
      {"a running DCC's finish waits", {cand("blender", "4.5", S::waiting_restart, "/b45")}, {"blender"}, false, {}},
      {"no latest version",
       {cand("maya", "2024", S::update_available, "/m", false), cand("maya", "2025", S::not_installed, "/n", false)},
       {},
       false,
       {}},
      {"one entry per folder",
       {cand("maya", "2023", S::update_available, "/m"), cand("maya", "2024", S::update_available, "/m")},
       {},
       false,
       {{"maya", "2023", A::update}}},
      {"a finish claims its folder",
       {cand("maya", "2023", S::waiting_restart, "/m"), cand("maya", "2024", S::update_available, "/m")},
       {},
       false,
       {{"maya", "2023", A::finish}}},
      {"unmanaged, unsupported, not installable", {unmanaged, outside, no_folder}, {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Whole vectors are compared, so the entries must also keep the order of the candidates.
    EXPECT_EQ(build_manage_plan(c.candidates, c.running, c.update_all), c.want);
  }
  // Both rows have the folder "/m". The row is matched by its version, so one remains where a
  // match by folder would have kept two.
  EXPECT_EQ(retain_remanage_row({cand("maya", "2024", S::up_to_date, "/m"), cand("maya", "2025", S::up_to_date, "/m")},
                                {"maya", "2025"})
                .size(),
            1u);
  // Attention: every installation, or one per folder with the new interface.
  const std::vector<ManageCandidate> att = {
      cand("maya", "2023", S::update_available, "/m"), cand("maya", "2024", S::needs_repair, "/m"),
      cand("blender", "4.2", S::waiting_restart, "/b"), cand("blender", "4.3", S::up_to_date, "/c")};
  // Update, repair and waiting restart count, and up_to_date does not, which makes 3. Counted by
  // folder, the two Maya rows share "/m" and become one, so "/m" and "/b" make 2.
  EXPECT_EQ(count_attention(att, false), 3u);
  EXPECT_EQ(count_attention(att, true), 2u);
}

TEST(ManageSummary, ToastAndNotesByteForByte) {
  auto r = new_auto_manage_report(T::app_start, true);
  r.intro = true;
  r.installed = {"Maya 2024", "Blender 4.2"};
  r.deferred = {"Houdini 20.0"};
  r.repaired = {"3ds Max 2025"};
  r.finished = 1;
  // The reason is kept out of the toast and the notes, which give the label and leave the details
  // to the PLUGIN tab.
  r.failed = {{"Cinema 4D 2024", "GET https://x: refused"}};
  compose_summary(r);
  EXPECT_EQ(
      *r.toast,
      "Plover Mantic now keeps your PloverMantic plugins installed and up to date automatically — turn this off "
      "under Preferences. · Plugins updated: Maya 2024, Blender 4.2 — restart them to see the PloverMantic menu · "
      "Plugins downloaded for Houdini 20.0 — close them; they finish on their own next time Plover Mantic starts, "
      "or click Finish now on the PLUGIN tab · Plugins repaired: 3ds Max 2025 · 1 plugin finished installing · "
      "Could not update Cinema 4D 2024 — see the PLUGIN tab");
  EXPECT_EQ(
      write_auto_manage_report(r)["notes"].dump(),
      R"([{"code":"plugins.auto_manage_intro","params":{}},{"code":"plugins.updated","params":{"list":["Maya 2024","Blender 4.2"]}},)"
      R"({"code":"plugins.deferred","params":{"list":["Houdini 20.0"]}},{"code":"plugins.repaired","params":{"list":["3ds Max 2025"]}},)"
      R"({"code":"plugins.finished","params":{"n":1}},{"code":"plugins.failed","params":{"list":["Cinema 4D 2024"]}}])");
  r = new_auto_manage_report(T::interval, true);
  r.finished = 2;
  compose_summary(r);
  EXPECT_EQ(*r.toast, "2 plugins finished installing");
  // A fresh report again, because the count of 2 set above would otherwise still be told. With
  // nothing to tell, the toast is absent rather than an empty string.
  r = new_auto_manage_report(T::interval, true);
  compose_summary(r);
  EXPECT_FALSE(r.toast);
  EXPECT_TRUE(r.notes.empty());
}

TEST_F(Run, OffOrSignedOutOnlyRecoversScansAndReports) {
  publish_files("blender", "1.0", {{"a.py", "a"}});
  add_row("blender", "4.2");
  const fs::path t = dir(DccKind::blender, "4.2");
  // A row left at downloaded stands for an install that was cut off halfway. Recovery deals with
  // it even in a run that may not install, so recovered becomes 1 while planned stays 0.
  const auto id = ctx->dcc_store.ledger_create("blender", "4.2", "1.0", t.string(), 1);
  ctx->dcc_store.ledger_set_state(id, state::LedgerState::downloaded, std::nullopt, std::nullopt, 1);
  // Signed out, management on.
  expect_snapshot();
  auto r = run(T::app_start, true);
  EXPECT_EQ(done_.get().kind, SnapshotOutcome::Kind::signed_out);
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.recovered, 1u);
  // Blender 4.2 has no plug-in and 1.0 is published, so there is something to plan. Only the
  // missing sign-in keeps the count at zero.
  EXPECT_EQ(r.planned, 0u);
  EXPECT_FALSE(r.intro);  // offered, but nobody is signed in
  EXPECT_FALSE(r.toast);
  EXPECT_FALSE(fs::exists(t));
  // Signed in, management off.
  sign_in();
  // The setting is text and is read by the run itself, so the same app sees the change. Before
  // this line, with no value set by the test, management counted as on.
  ctx->settings_store.set_app_setting("auto_manage_plugins", "0");
  expect_snapshot();
  r = run(T::app_start, true);
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(r.planned, 0u);
  EXPECT_FALSE(r.intro);
  EXPECT_FALSE(fs::exists(t));
  const auto events = rec->events_now();
  // Two runs with a start and an end event each. The reports are therefore at 1 and 3, and a run
  // stopped by the gate still sends both.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"auto-manage-run-start", R"("app_start")"}));
  EXPECT_EQ(events[1].first, "auto-manage-run");
  EXPECT_EQ(json::parse(events[3].second)["enabled"], false);
  // The farm still learns the plug-in states with management off.
  EXPECT_EQ(done_.get().kind, SnapshotOutcome::Kind::sent);
}

TEST_F(Run, ASignedInRunInstallsUpdatesDefersAndCountsWhatIsLeft) {
  publish_files("blender", "1.0", {{"a.py", "a"}});
  publish_files("maya", "2.0", {{"m.py", "m"}}, "PloverManticSubmit-maya");
  publish_files("houdini", "1.0", {{"h.py", "h"}});
  add_row("blender", "4.2");  // not installed: install
  add_row("maya", "2023");    // shares Maya's folder with 2024: one update
  add_row("maya", "2024");
  add_row("houdini", "20.0");  // its program runs: deferred
  add_row("blender", "4.3", /*managed=*/false);
  installed(DccKind::maya, "2024", "1.0");
  installed(DccKind::blender, "4.3", "0.5");  // outdated, but not managed
  // The set holds process names, not DCC names, and the run has to match this one to Houdini.
  box.running->set({"houdinifx.exe"});
  sign_in();
  expect_snapshot();
  const auto r = run(T::app_start, true);
  EXPECT_TRUE(r.enabled);
  // Five rows give three entries: Blender 4.2, one for the Maya folder, and Houdini 20.0. Blender
  // 4.3 is unmanaged and left out. A deferred install still counts as planned.
  EXPECT_EQ(r.planned, 3u);
  // The shared folder is reported under its first row, Maya 2023, although the old marker was
  // written by way of 2024.
  EXPECT_EQ(r.installed, (std::vector<std::string>{"Blender 4.2", "Maya 2023"}));
  EXPECT_EQ(r.first_installs, (std::vector<std::string>{"Blender 4.2"}));  // Maya had one already
  EXPECT_NE(r.toast->find("Plugins installed: Blender 4.2 — restart"), std::string::npos) << *r.toast;
  EXPECT_NE(r.toast->find("Plugins updated: Maya 2023 — restart"), std::string::npos) << *r.toast;
  EXPECT_EQ(r.deferred, (std::vector<std::string>{"Houdini 20.0"}));
  EXPECT_TRUE(r.failed.empty());
  EXPECT_TRUE(r.intro);
  // Left: Houdini waits for a restart; Blender 4.3 is unmanaged (not counted).
  EXPECT_EQ(r.attention, 1u);
  // Read by way of 2024 although the install ran for 2023: one update served both rows.
  EXPECT_EQ(tree_of(dir(DccKind::maya, "2024")).at("m.py"), "m");
  EXPECT_NE(r.toast->find("Plugins downloaded for Houdini 20.0"), std::string::npos);
  EXPECT_EQ(done_.get().kind, SnapshotOutcome::Kind::sent);
  // The states go to the farm once per run, not once per plug-in.
  EXPECT_EQ(requests_to("/desktop/plugin-states", "POST"), 1u);

  // The next run finishes the deferred install once the program is closed.
  box.running->set({});
  expect_snapshot();
  // An interval run is enough to finish what an app_start run deferred. Everything else is up to
  // date by now, so the toast has only this one part.
  const auto next = run(T::interval);
  EXPECT_EQ(next.finished, 1u);
  EXPECT_EQ(next.attention, 0u);
  EXPECT_EQ(*next.toast, "1 plugin finished installing");
}

TEST_F(Run, UpdateAllRunsSignedOutButNeitherRepairsNorFinishes) {
  publish_files("blender", "1.0", {{"a.py", "a"}});
  add_row("blender", "4.2");
  add_row("blender", "4.3");
  add_row("blender", "4.4");
  installed(DccKind::blender, "4.2", "0.9");  // update
  installed(DccKind::blender, "4.3", "");     // needs repair (an empty version)
  // From here a deferred install is built by hand. It takes three things that agree on the paths:
  // the staged folder, the deferral file naming staging and target, and the ledger row in the
  // deferred state.
  const fs::path t44 = dir(DccKind::blender, "4.4"), s44 = companion_path(t44, kStagingSuffix);
  make_tree(box, s44, {{"pmf_plugin_info.json", R"({"plugin_version":"1.0"})"}});
  box.file(companion_path(t44, kDeferredSuffix), json{{"staging", s44.string()}, {"target", t44.string()}}.dump());
  const auto id = ctx->dcc_store.ledger_create("blender", "4.4", "1.0", t44.string(), 1);
  ctx->dcc_store.ledger_set_state(id, state::LedgerState::deferred, s44.string(), std::nullopt, 1);
  // Nobody is signed in. An update_all run goes ahead all the same, where an app_start run would
  // stop at the gate.
  const auto r = run(T::update_all);
  // Only Blender 4.2 is an update. The repair of 4.3 and the finish of 4.4 are not part of
  // update_all, so the row below must still be deferred.
  EXPECT_EQ(r.planned, 1u);
  EXPECT_EQ(r.installed, (std::vector<std::string>{"Blender 4.2"}));
  EXPECT_EQ(r.finished, 0u);
  EXPECT_EQ(ctx->dcc_store.ledger_get(id)->state, state::LedgerState::deferred);
  EXPECT_TRUE(r.repaired.empty());
}

TEST_F(Run, RunsTheUserAskedForSeeTheNewestReleaseAndTheTimersTheCachedOne) {
  fake_registry_clock();
  publish_files("blender", "1.0", {{"a.py", "a"}});
  add_row("blender", "4.2");
  // Reads the version from the marker on disk rather than from the report. The result is
  // dereferenced unchecked, so a plug-in has to be installed before this is called.
  const auto version = [&] {
    return read_plugin_marker(box.host().files(), dir(DccKind::blender, "4.2"))->plugin_version;
  };
  // Installs 1.0 and leaves the registry's answer cached. The interval run below works from that
  // answer, which is why it finds nothing to do although 1.1 is out.
  ASSERT_EQ(run(T::update_all).installed, (std::vector<std::string>{"Blender 4.2"}));
  EXPECT_EQ(version(), "1.0");
  // Published a moment later: the timers' run does not see it yet.
  publish_files("blender", "1.1", {{"a.py", "b"}});
  sign_in();
  EXPECT_TRUE(run(T::interval).installed.empty());
  EXPECT_EQ(version(), "1.0");
  for (const T t : {T::toggle_on, T::update_all, T::remanage}) {
    SCOPED_TRACE(std::string(auto_manage_trigger_text(t)));
    // The version is made from the trigger's number so that it rises on each pass: toggle_on is 3
    // and gives 1.5, update_all gives 1.6, remanage 1.7. Each pass is thus an update over the
    // last.
    const std::string next = "1." + std::to_string(2 + static_cast<int>(t));
    publish_files("blender", next, {{"a.py", next}});
    const auto r = run(t, false, t == T::remanage ? std::optional(RemanageRow{"blender", "4.2"}) : std::nullopt);
    EXPECT_EQ(r.installed, (std::vector<std::string>{"Blender 4.2"}));
    EXPECT_TRUE(r.first_installs.empty());
    EXPECT_EQ(version(), next);
  }
}

TEST_F(Run, ARemanageRowThatMatchesNothingPlansNothing) {
  publish_files("blender", "1.0", {{"a.py", "a"}});
  add_row("blender", "4.2");
  // No row has version 4.9, so no candidate is left. The run must not fall back to the whole list:
  // Blender 4.2 could be installed and has to stay untouched. The call at the end, with the
  // matching row, shows that it could.
  const auto r = run(T::remanage, false, RemanageRow{"blender", "4.9"});
  EXPECT_EQ(r.planned, 0u);
  EXPECT_EQ(r.attention, 0u);
  EXPECT_FALSE(fs::exists(dir(DccKind::blender, "4.2")));
  EXPECT_EQ(run(T::remanage, false, RemanageRow{"blender", "4.2"}).installed,
            (std::vector<std::string>{"Blender 4.2"}));
}

TEST_F(Run, AFailedInstallIsListedWithItsReason) {
  // The registry entry announces version 1.0, but its bundle cannot be fetched. The download fails
  // with a client error before the made-up checksum is ever compared.
  farm().control_ok("PUT", "/fixtures/plugins",
                    {{"blender",
                      {{"latest_version", "1.0"},
                       {"sha256", std::string(64, 'f')},
                       {"url", farm().api_base() + "/plugins/bundles/none.zip"}}}});
  add_row("blender", "4.2");
  sign_in();
  expect_snapshot();
  const auto r = run(T::toggle_on);
  // A failed install does not hold back the snapshot.
  EXPECT_EQ(done_.get().kind, SnapshotOutcome::Kind::sent);
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].first, "Blender 4.2");
  // rfind with position 0 tests for a prefix, so the end of the message stays open. If the prefix
  // is missing, the whole text is printed.
  EXPECT_EQ(
      r.failed[0].second.rfind("GET " + farm().api_base() + "/plugins/bundles/none.zip: HTTP status client error", 0),
      0u)
      << r.failed[0].second;
  EXPECT_EQ(*r.toast, "Could not update Blender 4.2 — see the PLUGIN tab");
}

TEST_F(Run, UnreadableSettingsFailTheRunWithBothEvents) {
  // Without this table the run cannot even learn whether management is on. It must turn that into
  // a report with enabled false instead of letting the error out.
  sql("DROP TABLE app_settings");
  const auto r = run(T::interval, true);
  EXPECT_FALSE(r.enabled);
  ASSERT_EQ(r.failed.size(), 1u);
  // A fixed label stands where an installation's name would be, since it is the run that failed
  // and not one plug-in. Unlike a failed install, this gives neither toast nor note.
  EXPECT_EQ(r.failed[0].first, "auto-manage");
  EXPECT_EQ(r.failed[0].second.rfind("select app_settings", 0), 0u) << r.failed[0].second;
  EXPECT_FALSE(r.toast);
  EXPECT_TRUE(r.notes.empty());
  const auto events = rec->events_now();
  // The end event comes even when the run fails early, so a listener that saw the start also
  // learns of the end. It carries the same reason as the returned report.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "auto-manage-run-start");
  EXPECT_EQ(json::parse(events[1].second)["failed"], json::array({json::array({"auto-manage", r.failed[0].second})}));
}

TEST_F(Run, AttentionFollowsTheNewInterfaceFlag) {
  publish_files("maya", "2.0", {{"m.py", "m"}}, "PloverManticSubmit-maya");
  add_row("maya", "2023");
  add_row("maya", "2024");
  installed(DccKind::maya, "2024", "1.0");  // both rows: update_available, one folder
  // Written straight to the cached value, so no setting has to be stored. Nobody is signed in, so
  // neither run updates anything and both see the same two outdated rows: 2 by row, 1 by folder.
  ctx->settings_store.ui_v2_cached().store(state::kUiV2Off);
  EXPECT_EQ(run(T::interval).attention, 2u);
  ctx->settings_store.ui_v2_cached().store(state::kUiV2On);
  EXPECT_EQ(run(T::interval).attention, 1u);
}

TEST_F(Run, ASuccessfulSignInAsksForOneAppStartRun) {
  farm().add_account({{"username", "signs-in"}, {"password", "right"}});
  std::vector<T> asked;
  const AutoManageRequester queue = auto_manage_requester(app);
  // Notes the trigger and passes it on to the real requester, so the test sees both what was asked
  // for and the run that follows.
  const AutoManageRequester requester{[&](T t) {
    asked.push_back(t);
    queue(t);
  }};
  // A refused sign-in throws before the requester is called, so no run is started by a wrong
  // password.
  EXPECT_THROW(account::auth_login_for_page(*ctx, requester, "signs-in", "wrong", false), command::CmdError);
  EXPECT_TRUE(asked.empty());

  // Set before the sign-in, because the queued run may send its snapshot before this thread gets
  // any further.
  expect_snapshot();
  account::auth_login_for_page(*ctx, requester, "signs-in", "right", false);
  EXPECT_EQ(asked, std::vector<T>{T::app_start});
  // The run does not belong to this thread, so its end event is awaited before the events are
  // read. Exactly two of them then mean that a single run took place.
  rec->wait_events("auto-manage-run", 1);
  rec->wait_refreshes(1);
  done_.get();
  const auto events = rec->events_now();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"auto-manage-run-start", R"("app_start")"}));
  EXPECT_EQ(json::parse(events[1].second)["trigger"], "app_start");
}

TEST_F(Run, AFirstStartFindsTheProgramsAndInstallsInEachWithoutAScan) {
  // Has to be set before the app is rebuilt below, because the app from SetUp was made with a host
  // that did not have it.
  box.env["ProgramFiles"] = box.dir("PF").string();
  // Folders with the usual names are enough: the DCC and its version are found from the path, and
  // no program has to be in it.
  for (const char* p : {"PF/Autodesk/Maya2024", "PF/Autodesk/3ds Max 2025", "PF/Blender Foundation/Blender 4.2"})
    box.dir(p);
  app = pmf::test::manage_app(ctx, box.host(), rec);  // the host with that environment
  publish_files("maya", "2.0", {{"m.py", "m"}}, "PloverManticSubmit-maya");
  publish_files("3dsmax", "2.0", {{"PackageContents.xml", "x"}}, "PloverManticSubmit.bundle");
  publish_files("blender", "2.0", {{"b.py", "b"}});
  sign_in();
  const auto r = run(T::app_start);
  EXPECT_EQ(r.planned, 3u);
  // Sorted by DCC, not in the order the folders were made or the bundles published.
  EXPECT_EQ(r.installed, (std::vector<std::string>{"3ds Max 2025", "Blender 4.2", "Maya 2024"}));
  EXPECT_EQ(tree_of(dir(DccKind::maya, "2024")).at("m.py"), "m");
  EXPECT_EQ(tree_of(dir(DccKind::max3ds, "2025")).at("PackageContents.xml"), "x");
  EXPECT_EQ(tree_of(dir(DccKind::blender, "4.2")).at("b.py"), "b");
  // No test code added a row. The run recorded the three it found.
  EXPECT_EQ(ctx->dcc_store.list_dcc_installations().size(), 3u);
  // Every run looks again (a merged sign-in runs as after_scan); only the
  // page's scan counts what is gone, so a run hides nothing.
  box.dir("PF/Blender Foundation/Blender 4.3");
  fs::remove_all(box.path("PF/Autodesk/Maya2024"));
  // The first pass finds Blender 4.3 and installs it, and the second has nothing left to do. The
  // deleted Maya 2024 causes neither an install nor a failure.
  for (std::int64_t at : {1'700'000'100, 1'700'000'200}) {
    box.clock->set_unix(at);
    EXPECT_EQ(run(T::after_scan).installed,
              (at == 1'700'000'100 ? std::vector<std::string>{"Blender 4.3"} : std::vector<std::string>{}));
  }
  // The first three and Blender 4.3. Maya 2024 is still listed although its folder is gone.
  EXPECT_EQ(ctx->dcc_store.list_dcc_installations().size(), 4u);
}

TEST_F(Run, TheStartRunRemovesTheDownloadsOfInstallsCutOffBefore) {
  const fs::path d = private_download_dir(box.host());
  // Must stay alive until the run is over. Its key in a file name is what tells a download under
  // way from a leftover.
  const ArchiveRunKey live;  // a download this process has under way
  // A whole archive, a partial one and a name without a key: each has to be recognised as a
  // leftover.
  const std::vector<std::string> left = {"pmf-plugin-maya-1.4-2024-0badf00d.zip",
                                         "pmf-plugin-maya-1.4-2024-0badf00d.zip.part",
                                         "pmf-plugin-blender-2.0-4.2.zip"};  // named before names had a key
  // One file is not named like a download, the other carries the live key. Written in sorted
  // order, since the folder's names are compared as a list.
  const std::vector<std::string> kept = {"notes.txt", "pmf-plugin-maya-1.4-2024-" + live.text() + ".zip.part"};
  for (const auto& n : left) box.file(d / n, "x");
  for (const auto& n : kept) box.file(d / n, "x");
  // A link goes as a link.
  const fs::path elsewhere = box.file("elsewhere.zip", "the user's");
  fs::create_symlink(elsewhere, d / "pmf-plugin-blender-2.0-4.2-deadbeef.zip");
  // Signed out, so clearing the leftovers does not depend on the gate either.
  run(T::app_start);
  EXPECT_EQ(pmf::test::folder_names(d), kept);
  EXPECT_EQ(pmf::test::DccSandbox::read(elsewhere), "the user's");
}
