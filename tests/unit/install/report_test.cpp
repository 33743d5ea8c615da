// The records of automatic management runs and their JSON.
#include <gtest/gtest.h>

#include "dcc/auto_manage_report.hpp"

using namespace pmf::dcc;

// Fills reports by hand, has compose_summary turn their lists and counts into a toast and notes,
// and compares the written JSON with literal text. No install runs here, so what is expected
// follows from the fields a test sets. The order of calls matters: compose_summary has to run
// before the report is written or its toast read, because it supplies both texts. As the
// comparison is on dumped text, key order, separators and dashes count as much as the values.
TEST(AutoManageRecords, TriggersAreBareStrings) {
  const char* texts[] = {"app_start", "interval", "after_scan", "toggle_on", "update_all", "remanage"};
  // The cast ties texts[i] to the enumerator with value i, so moving an enumerator breaks this
  // test: 2 has to be after_scan and dumps as the word in quotes. The loop stops at 6, so a
  // trigger added at the end must be added to texts and to the bound.
  for (int i = 0; i < 6; ++i) {
    const auto t = static_cast<AutoManageTrigger>(i);
    EXPECT_EQ(write_auto_manage_trigger(t).dump(), std::string("\"") + texts[i] + "\"");
    EXPECT_EQ(auto_manage_trigger_from_text(texts[i]), t);
  }
  // Letter case counts when a trigger is read, and unknown text gives an empty result instead of
  // some default trigger.
  EXPECT_FALSE(auto_manage_trigger_from_text("AFTER_SCAN"));
}

TEST(AutoManageRecords, AnEmptyReportHasAllFifteenKeys) {
  // A run without a trigger is allowed: the key stays and holds null. The same goes for the toast
  // when there is nothing to tell.
  auto r = new_auto_manage_report(std::nullopt, true);
  compose_summary(r);
  EXPECT_EQ(
      write_auto_manage_report(r).dump(),
      R"({"trigger":null,"enabled":true,"planned":0,"installed":[],"deferred":[],"repaired":[],"finished":0,)"
      R"("recovered":0,"failed":[],"attention":0,"intro":false,"toast":null,"notes":[],"failed_codes":[],"waiting":[]})");
  EXPECT_EQ(write_auto_manage_reports({r, r}).size(), 2u);
}

TEST(AutoManageRecords, SummaryPartsAndNotesInOrder) {
  auto r = new_auto_manage_report(AutoManageTrigger::after_scan, true);
  r.intro = true;
  // first_installs stays empty here, so both labels count as updates and the text says "updated",
  // not "installed".
  r.installed = {installation_label(DccKind::maya, "2025"), installation_label(DccKind::cinema4d, "2024")};
  r.deferred = {"Blender 4.2"};
  r.repaired = {"Houdini 20.5"};
  r.finished = 1;
  r.failed = {{"3ds Max 2024", "checksum mismatch"}};
  compose_summary(r);
  // The parts come in a fixed order, joined by a middle dot: introduction, installed, deferred,
  // repaired, finished, failed. The notes below keep that order.
  EXPECT_EQ(*r.toast,
            "Plover Mantic now keeps your PloverMantic plugins installed and up to date automatically — turn this off "
            "under Preferences. · Plugins updated: Maya 2025, Cinema 4D 2024 — restart them to see the PloverMantic "
            "menu · Plugins downloaded for Blender 4.2 — close them; they finish on their own next time Plover Mantic "
            "starts, or click Finish now on the PLUGIN tab · Plugins repaired: Houdini 20.5 · 1 plugin finished "
            "installing · Could not update 3ds Max 2024 — see the PLUGIN tab");
  const auto j = write_auto_manage_report(r);
  EXPECT_EQ(j["trigger"], "after_scan");
  // A failure is written as a pair of label and reason. Only this list carries the reason; the
  // toast and the note name the label alone.
  EXPECT_EQ(j["failed"].dump(), R"([["3ds Max 2024","checksum mismatch"]])");
  EXPECT_EQ(j["notes"].dump(), R"([{"code":"plugins.auto_manage_intro","params":{}},)"
                               R"({"code":"plugins.updated","params":{"list":["Maya 2025","Cinema 4D 2024"]}},)"
                               R"({"code":"plugins.deferred","params":{"list":["Blender 4.2"]}},)"
                               R"({"code":"plugins.repaired","params":{"list":["Houdini 20.5"]}},)"
                               R"({"code":"plugins.finished","params":{"n":1}},)"
                               R"({"code":"plugins.failed","params":{"list":["3ds Max 2024"]}}])");
}

TEST(AutoManageRecords, FirstInstallsAreToldFromUpdates) {
  const struct {
    const char* what;
    // first is the part of installed that had no plug-in before. compose_summary splits by it: in
    // the last case Blender 4.2 goes to the installed text, and Maya 2025 and Houdini 20.5 stay,
    // in order, for the updated one.
    std::vector<std::string> installed, first;
    const char* toast;
    const char* notes;
  } cases[] = {
      {"all first installs",
       {"Maya 2025", "Blender 4.2"},
       {"Maya 2025", "Blender 4.2"},
       "Plugins installed: Maya 2025, Blender 4.2 — restart them to see the PloverMantic menu",
       R"([{"code":"plugins.installed","params":{"list":["Maya 2025","Blender 4.2"]}}])"},
      {"all updates",
       {"Maya 2025"},
       {},
       "Plugins updated: Maya 2025 — restart them to see the PloverMantic menu",
       R"([{"code":"plugins.updated","params":{"list":["Maya 2025"]}}])"},
      {"both",
       {"Maya 2025", "Blender 4.2", "Houdini 20.5"},
       {"Blender 4.2"},
       "Plugins installed: Blender 4.2 — restart them to see the PloverMantic menu · Plugins updated: Maya 2025, "
       "Houdini 20.5 — restart them to see the PloverMantic menu",
       R"([{"code":"plugins.installed","params":{"list":["Blender 4.2"]}},)"
       R"({"code":"plugins.updated","params":{"list":["Maya 2025","Houdini 20.5"]}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = new_auto_manage_report(AutoManageTrigger::toggle_on, true);
    r.installed = c.installed;
    r.first_installs = c.first;
    compose_summary(r);
    // Comparing the optional itself makes a missing toast an ordinary mismatch, where
    // dereferencing it would be undefined.
    EXPECT_EQ(r.toast, c.toast);
    const auto j = write_auto_manage_report(r);
    EXPECT_EQ(j["notes"].dump(), c.notes);
    EXPECT_EQ(j["installed"], c.installed);  // the list itself keeps every label
    // first_installs only steers the texts. It gets no key of its own, so the count stays at
    // fifteen.
    EXPECT_EQ(j.size(), 15u);
  }
}

TEST(AutoManageRecords, PluralsAndTheIntroAlone) {
  auto r = new_auto_manage_report(AutoManageTrigger::interval, true);
  r.finished = 2;
  compose_summary(r);
  // The toast picks the plural from the count, "1 plugin" but "2 plugins", while the note carries
  // just the number.
  EXPECT_EQ(r.toast, "2 plugins finished installing");
  EXPECT_EQ(write_auto_manage_report(r)["notes"].dump(), R"([{"code":"plugins.finished","params":{"n":2}}])");
  // Management is off in this report and the introduction is still told: the text follows the
  // intro flag, not enabled.
  auto intro = new_auto_manage_report(AutoManageTrigger::app_start, false);
  intro.intro = true;
  compose_summary(intro);
  EXPECT_EQ(intro.toast,
            "Plover Mantic now keeps your PloverMantic plugins installed and up to date automatically — turn this off "
            "under Preferences.");
  EXPECT_EQ(write_auto_manage_report(intro)["notes"].dump(), R"([{"code":"plugins.auto_manage_intro","params":{}}])");
}
