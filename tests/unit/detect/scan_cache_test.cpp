// The detection scan and the cache it keeps: ordering and de-duplication,
// the life of a row across scans, and the failures of dcc_detect.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dcc/detect/commands.hpp"
#include "dcc/detect/scan.hpp"
#include "dcc/install/ledger_passes.hpp"
#include "detect_fixture.hpp"
#include "unit/state/db_test_util.hpp"

using namespace pmf;
using namespace pmf::dcc;
using namespace pmf::dcc::detect;
using nlohmann::json;
using pmf::test::cmd_error_of;
using pmf::test::DetectCommands;

namespace {

// Takes the tier before the path, the reverse of new_detected_installation.
DetectedInstallation rec(DccKind k, const std::string& raw, SourceTier tier, const std::string& path) {
  return new_detected_installation(k, raw, path, tier);
}

// Flattens each record into one line of kind, version, tier, raw version, path and a sign for
// is_supported, so a whole scan compares at once. The raw version is kept as found: " 2024" leaves
// two spaces in its line.
std::vector<std::string> keys(const std::vector<DetectedInstallation>& list) {
  std::vector<std::string> out;
  for (const auto& d : list)
    out.push_back(std::string(kind_token(d.kind)) + " " + d.version + " " +
                  std::string(source_tier_token(d.source_tier)) + " " + d.raw_version + " " + d.install_path.string() +
                  (d.is_supported ? " +" : " -"));
  return out;
}

}  // namespace

TEST(ScanOrder, SortsDeduplicatesAndTestsTheRawVersion) {
  // Eleven records shrink to seven. They are grouped by kind and shortened version, so 4.2 and
  // 4.2.3 share the key 4.2. Within a group the tier decides first, then the length of the raw
  // version, then the order of input.
  const auto out = normalize_scan({
      rec(DccKind::maya, "2025", SourceTier::path, "/p"),
      rec(DccKind::maya, "2025", SourceTier::uninstall, "/u"),
      rec(DccKind::maya, "2025", SourceTier::registry, "/r"),  // the best rank wins
      rec(DccKind::houdini, "9.5", SourceTier::filesystem, "/h9"),
      rec(DccKind::houdini, "10.0.1", SourceTier::filesystem, "/h10"),  // text order: 10.0 before 9.5
      rec(DccKind::blender, "4.2", SourceTier::filesystem, "/b1"),
      rec(DccKind::blender, "4.2.3", SourceTier::filesystem, "/b2"),  // same tier: the longer raw version
      rec(DccKind::cinema4d, "2024", SourceTier::filesystem, "/c1"),
      rec(DccKind::cinema4d, "2024", SourceTier::filesystem, "/c2"),  // equal: the first found
      rec(DccKind::max3ds, " 2024", SourceTier::registry, "/m"),      // the key trims; the window test does not
      rec(DccKind::max3ds, "2025.2", SourceTier::registry, "/m2"),
  });
  EXPECT_EQ(keys(out), (std::vector<std::string>{
                           "3dsmax 2024 registry  2024 /m -",
                           "3dsmax 2025 registry 2025.2 /m2 +",
                           "blender 4.2 filesystem 4.2.3 /b2 +",
                           "cinema4d 2024 filesystem 2024 /c1 +",
                           "houdini 10.0 filesystem 10.0.1 /h10 -",
                           "houdini 9.5 filesystem 9.5 /h9 -",
                           "maya 2025 registry 2025 /r +",
                       }));
}

TEST(ScanOrder, RowFromDetected) {
  auto d = rec(DccKind::blender, "4.2.1", SourceTier::uninstall, "/opt/Blender \xFF");
  // normalize_scan does not run in this test, so the version and the support flag are set by hand.
  d.version = "4.2";
  d.executable = "/opt/b/blender.exe";
  d.renderers = {{"cycles", std::nullopt}};
  d.is_supported = true;
  const auto r = row_from_detected(d, 77);
  EXPECT_EQ(r.dcc, "blender");
  // The byte FF is not valid UTF-8 and is stored as U+FFFD, so the stored text no longer spells
  // the folder's real name.
  EXPECT_EQ(r.install_path, "/opt/Blender \xEF\xBF\xBD");
  EXPECT_EQ(r.executable, "/opt/b/blender.exe");
  EXPECT_EQ(r.source_tier, "uninstall");
  EXPECT_EQ(r.renderers_json, R"([{"name":"cycles","version":null}])");
  EXPECT_EQ(r.raw_version, "4.2.1");
  EXPECT_EQ(r.last_seen_at, 77);
  // Nothing above sets this: a row made from a detection starts out managed.
  EXPECT_TRUE(r.managed);
}

// Runs the whole dcc_detect command against a sandbox. Products exist only as folders below PF, to
// which ProgramFiles points, so a test makes one appear or vanish by its folder and then reads the
// outcome from the database.
struct ScanCache : DetectCommands {
  void SetUp() override {
    DetectCommands::SetUp();
    box.env["ProgramFiles"] = box.dir("PF").string();
  }
  // Both directions can be repeated: removing a folder that is not there does nothing.
  void present(const std::string& rel, bool yes) {
    if (yes)
      box.dir("PF/" + rel);
    else
      std::filesystem::remove_all(box.path("PF/" + rel));
  }
  // The clock is set first because the scan time ends up in last_seen_at and decides whether a row
  // counts as missed. The deferred-install pass is the real one, while auto-manage requests are
  // only recorded.
  json scan(std::int64_t at) {
    box.clock->set_unix(at);
    return dcc_detect(ctx->api.get(), ctx->dcc_store, box.host(),
                      {install::apply_deferred_installs, [this](dcc::AutoManageTrigger t) { requests.push_back(t); }});
  }
  // "visible/miss" of one row, or "gone".
  std::string life(const std::string& dcc) const {
    // Reads the first matching row only, so it suits tests with one version per program.
    return ctx->dcc_store.pool().with([&](state::Connection& c) -> std::string {
      auto q = c.query("SELECT hidden, miss_count FROM dcc_installations WHERE dcc = ?", dcc);
      auto r = q.next();
      if (!r) return "gone";
      return std::string(r->i64_at(0) ? "hidden/" : "visible/") + std::to_string(r->i64_at(1));
    });
  }
  std::vector<dcc::AutoManageTrigger> requests;
};

TEST_F(ScanCache, TheLifeOfARowAcrossScans) {
  present("Side Effects Software/Houdini 20.5", true);  // keeps every scan below non-empty
  struct Step {
    std::int64_t at;
    bool blender_present;
    const char* want;
  };
  // The steps build on each other, each starting from the row the previous one left. In the last
  // step the row was already seen at 600, the time of that scan, so the absence is not counted and
  // it stays at 0.
  const Step steps[] = {
      {100, true, "visible/0"},  {200, false, "visible/1"},  // missed once
      {300, true, "visible/0"},                              // found again
      {400, false, "visible/1"}, {500, false, "hidden/2"},   // missed twice: hidden
      {600, true, "visible/0"},                              // found again: visible
      {600, false, "visible/0"},                             // a second scan in the same second counts it seen
  };
  for (const auto& s : steps) {
    present("Blender Foundation/Blender 4.2", s.blender_present);
    scan(s.at);
    EXPECT_EQ(life("blender"), s.want) << "scan at " << s.at;
  }
  // One request for each scan, including those that missed or hid a row.
  EXPECT_EQ(requests.size(), std::size(steps));
  for (auto t : requests) EXPECT_EQ(t, dcc::AutoManageTrigger::after_scan);
}

TEST_F(ScanCache, PinnedManagedAndEmptyScans) {
  present("Side Effects Software/Houdini 20.5", true);
  present("Blender Foundation/Blender 4.2", true);
  // The folder is chosen by hand at 50, earlier than every scan, so the same-second rule cannot be
  // what keeps its miss count at 0.
  box.clock->set_unix(50);
  dcc_browse_for_dcc(*ctx, box.host(), "maya", box.path("M/Maya2024").string(), std::nullopt);
  scan(100);
  ctx->dcc_store.set_managed("blender", std::nullopt, false);
  // Blender is found again each time and its row updated; the managed flag switched off above has
  // to survive that.
  for (std::int64_t t : {200, 300, 400}) scan(t);
  EXPECT_EQ(life("maya"), "visible/0");  // pinned: never counted
  EXPECT_EQ(scalar("SELECT managed FROM dcc_installations WHERE dcc = 'blender'"), 0);

  pmf::testing::LogCapture log;
  present("Side Effects Software/Houdini 20.5", false);
  present("Blender Foundation/Blender 4.2", false);
  // One more miss would hide the row, so a scan that wrongly counted would show at once.
  sql("UPDATE dcc_installations SET miss_count = 1 WHERE dcc = 'blender'");
  auto answer = scan(500);
  EXPECT_TRUE(log.has("dcc scan found nothing — cache left as is (blocked scan or empty box)"));
  EXPECT_EQ(life("blender"), "visible/1");  // an empty scan neither counts nor hides
  EXPECT_EQ(answer.size(), 3u);             // the answer comes from the cache
  EXPECT_EQ(answer[0]["dcc"], "blender");
}

TEST_F(ScanCache, TwoFoldersOfOneVersionGiveOneRow) {
  // Both folder names yield version 20.5, so the scan has to merge them before they reach the
  // table.
  present("Side Effects Software/Houdini 20.5", true);
  present("Side Effects Software/houdini20.5", true);
  scan(100);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dcc_installations"), 1);
}

TEST_F(ScanCache, EmptyScanOfAnEmptyCacheAnswersAnEmptyArray) {
  EXPECT_EQ(scan(100), json::array());
  EXPECT_EQ(dcc_detect_cached(*ctx, box.host()), json::array());
}

TEST_F(ScanCache, AnUpsertThatFailsMidListKeepsEarlierRows) {
  present("Blender Foundation/Blender 4.2", true);
  present("Side Effects Software/Houdini 20.5", true);
  present("Autodesk/Maya2024", true);
  // The 3ds Max row has no folder and one miss, so a completed marking would hide it. The trigger
  // refuses only Houdini, which sorts between Blender and Maya: Blender is stored, Houdini fails
  // and Maya is not reached.
  sql("INSERT INTO dcc_installations (dcc, version, install_path, os, source_tier, miss_count, last_seen_at) "
      "VALUES ('3dsmax', '2024', '/old', 'windows', 'registry', 1, 10);"
      "CREATE TRIGGER refuse BEFORE INSERT ON dcc_installations WHEN NEW.dcc = 'houdini' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  const auto e = cmd_error_of([&] { scan(100); });
  EXPECT_EQ(e.code, pmf::command::Code::internal);
  // rfind with position 0 tests for a prefix: the message starts with the failed step and carries
  // the SQLite text further on.
  EXPECT_EQ(e.message.rfind("upsert dcc installation", 0), 0u) << e.message;
  EXPECT_NE(e.message.find("refused by the test"), std::string::npos);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dcc_installations WHERE dcc = 'blender'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dcc_installations WHERE dcc = 'maya'"), 0);
  EXPECT_EQ(life("3dsmax"), "visible/1");  // nothing marked unseen
  EXPECT_TRUE(requests.empty());
}

TEST_F(ScanCache, AScanTaskThatThrowsLeavesTheCache) {
  present("Blender Foundation/Blender 4.2", true);
  scan(100);
  // The fault is thrown inside the scan task and comes back as dcc_scan_join with its text, before
  // a row is touched.
  box.registry->throw_on_open(true);
  const auto e = cmd_error_of([&] { scan(200); });
  EXPECT_EQ(e.code, pmf::command::Code::dcc_scan_join);
  EXPECT_NE(e.message.find("injected registry fault"), std::string::npos) << e.message;
  EXPECT_EQ(scalar("SELECT last_seen_at FROM dcc_installations"), 100);
}

TEST_F(ScanCache, AFailingDeferredPassDoesNotFailTheCommand) {
  present("Blender Foundation/Blender 4.2", true);
  const std::string target = box.path("T/pmf").string();
  // A deferred ledger row gives the pass something to work on.
  sql("INSERT INTO plugin_install_ledger (dcc, dcc_version, plugin_version, target_dir, state) "
      "VALUES ('blender', '4.2', '1.0', '" +
      target + "', 'deferred')");
  // The marker lies beside the target folder and carries its name. Looking it up throws, but the
  // scan answer still arrives and the fault is only logged.
  box.fs->panic(platform::FaultyFileSystem::Op::metadata, box.path("T/.pmf.deferred_install"));
  pmf::testing::LogCapture log;
  const auto answer = scan(100);
  EXPECT_EQ(answer.size(), 1u);
  EXPECT_TRUE(log.has("scan: deferred-install task panicked"));
}

TEST_F(ScanCache, OverlappingScansRunOneAfterTheOther) {
  present("Blender Foundation/Blender 4.2", true);
  present("Side Effects Software/Houdini 20.5", true);
  scan(100);
  sql("UPDATE dcc_installations SET miss_count = 1");
  // inside counts the scans currently listing PF, and most keeps the highest count seen. Both are
  // atomic because the hook runs on both threads.
  std::atomic<int> inside{0}, most{0};
  const auto pf = box.path("PF");
  box.fs->set_hook([&](platform::FaultyFileSystem::Op op, const std::filesystem::path& p) {
    if (op != platform::FaultyFileSystem::Op::list || p != pf) return;
    most = std::max(most.load(), ++inside);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // room for an overlap to show
    --inside;
  });
  auto host = box.host(), other_host = box.host();
  host.clock = std::make_shared<pmf::test::ManualClock>(200);  // each scan its own time
  other_host.clock = std::make_shared<pmf::test::ManualClock>(300);
  // Neither scan gets a trigger callback, so the plain vector requests is not touched from two
  // threads.
  std::thread other([&] {
    dcc_detect(ctx->api.get(), ctx->dcc_store, other_host, {install::apply_deferred_installs, nullptr});
  });
  dcc_detect(ctx->api.get(), ctx->dcc_store, host, {install::apply_deferred_installs, nullptr});
  // Joined before the counter and the table are read, and while the locals that the thread refers
  // to still exist.
  other.join();
  // One means that the second scan began listing only after the first had left.
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dcc_installations WHERE hidden = 0 AND miss_count = 0"), 2);
}

TEST_F(ScanCache, AFailingUnseenMarkingRollsBack) {
  present("Blender Foundation/Blender 4.2", true);
  present("Side Effects Software/Houdini 20.5", true);
  scan(100);
  // Blender stays, so the scan is not empty and the marking of unseen rows does run.
  present("Side Effects Software/Houdini 20.5", false);
  // The count is raised before the trigger exists, since the trigger would refuse that update as
  // well. It fires only when the count grows, so an upsert that resets it to 0 passes.
  sql("UPDATE dcc_installations SET miss_count = 1 WHERE dcc = 'houdini';"
      "CREATE TRIGGER refuse BEFORE UPDATE OF miss_count ON dcc_installations "
      "WHEN NEW.miss_count > OLD.miss_count BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  // The scan at 100 has already recorded a request, which would spoil the final check.
  requests.clear();
  const auto e = cmd_error_of([&] { scan(200); });
  EXPECT_EQ(e.code, pmf::command::Code::internal);
  EXPECT_EQ(e.message.rfind("mark_unseen increment", 0), 0u) << e.message;
  // The marking would have made this hidden/2; the rollback leaves both columns as they were.
  EXPECT_EQ(life("houdini"), "visible/1");
  EXPECT_EQ(scalar("SELECT last_seen_at FROM dcc_installations WHERE dcc = 'blender'"), 200);  // the upserts stay
  EXPECT_TRUE(requests.empty());
}
