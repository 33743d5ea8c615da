// The cached list and the folder added by hand.
#include <gtest/gtest.h>

#include "dcc/detect/commands.hpp"
#include "detect_fixture.hpp"

using namespace pmf;
using namespace pmf::dcc;
using namespace pmf::dcc::detect;
using nlohmann::json;
using pmf::test::cmd_error_of;
using pmf::test::DetectCommands;

namespace {

// Calls the browse command directly on the fixture's context and sandboxed host. browse hands back
// the stored row's view; refused expects a throw and gives the error as the page would receive it,
// and it fails the test if nothing was thrown.
struct Browse : DetectCommands {
  json browse(const std::string& dcc, const std::string& path, std::optional<bool> must_exist = std::nullopt) {
    return dcc_browse_for_dcc(*ctx, box.host(), dcc, path, must_exist);
  }
  command::CmdError refused(const std::string& dcc, const std::string& path, std::optional<bool> must_exist) {
    return cmd_error_of([&] { browse(dcc, path, must_exist); });
  }
};

}  // namespace

// Shows which refusal wins when several apply: first the app's token, then the folder, then the
// version in the folder's name.
TEST_F(Browse, RefusalsInTheirOrder) {
  box.file("a-file.txt");
  struct Case {
    std::string dcc, path;
    std::optional<bool> must_exist;
    std::string code, message;
    json params;
  };
  // The missing folder's name holds a readable version, so only its absence can be the reason for
  // the refusal.
  const std::string file = box.path("a-file.txt").string(), missing = box.path("Maya2024-missing").string();
  // Tokens are matched with their case, so "Maya" is unknown even for a folder that exists. The
  // Blender case turns the folder check off to reach the version parser, and "/" has no last part,
  // which leaves an empty name to parse.
  const Case cases[] = {
      {"Maya", box.root.string(), true, "dcc.unknown", "unknown dcc 'Maya'", nullptr},
      {"c4d", missing, true, "dcc.unknown", "unknown dcc 'c4d'", nullptr},  // the token comes first
      {"maya", missing, true, "dcc.folder-missing", "there is no folder '" + missing + "'", json{{"path", missing}}},
      {"maya", file, true, "dcc.not-a-folder", "'" + file + "' is a file, not the app's folder", json{{"path", file}}},
      {"blender", box.path("Blender").string(), false, "dcc.version-unparsed", "can't parse a version from 'Blender'",
       nullptr},
      {"blender", "/", std::nullopt, "dcc.version-unparsed", "can't parse a version from ''", nullptr},
  };
  for (const auto& c : cases) {
    const auto e = refused(c.dcc, c.path, c.must_exist);
    EXPECT_EQ(pmf::command::code_text(e.code), c.code) << c.path;
    EXPECT_EQ(e.message, c.message);
    // An error without parameters is compared as JSON null, the same value that nullptr gives in
    // the table.
    EXPECT_EQ(e.params.value_or(nullptr), c.params);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dcc_installations"), 0);
}

TEST_F(Browse, StoresAPinnedRowAndAnswersItsView) {
  // A fixed clock lets last_seen_at be compared exactly.
  box.clock->set_unix(1234);
  auto v = browse("blender", box.path("nowhere/Blender 4.2").string(), false);  // not checked
  EXPECT_EQ(v["raw_version"], "4.2");
  EXPECT_EQ(v["version"], "4.2");
  EXPECT_EQ(v["pinned"], true);
  EXPECT_EQ(v["source_tier"], "filesystem");
  EXPECT_EQ(v["executable"], nullptr);
  EXPECT_EQ(v["active_renderer"], nullptr);
  EXPECT_EQ(v["last_seen_at"], 1234);
  EXPECT_EQ(v["managed"], true);
  // This field is a string holding JSON, so it is compared as text and the order of its keys
  // matters.
  EXPECT_EQ(v["renderers_json"], R"([{"name":"cycles","version":null},{"name":"eevee","version":null}])");

  // The slash at the end must not hide the folder's name from the version parser, which still
  // finds 2024.
  const std::string trailing = box.dir("apps/Maya2024").string() + "/";
  v = browse("maya", trailing, true);
  EXPECT_EQ(v["install_path"], trailing);  // kept as passed
  EXPECT_EQ(v["raw_version"], "2024");
  EXPECT_EQ(v["version"], "2024");
  EXPECT_EQ(v["is_supported"], true);

  // The folder was never created and must_exist is left out, so leaving it out means no check. For
  // Houdini the version keeps two parts, 20.5, and raw_version all three.
  v = browse("houdini", box.path("Houdini 20.5.278").string());
  EXPECT_EQ(v["raw_version"], "20.5.278");
  EXPECT_EQ(v["version"], "20.5");
  // Another spelling of one folder is another row.
  browse("maya", box.path("apps/Maya2024").string(), true);
  // One row has the trailing slash and the other does not, since the path is compared as written.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dcc_installations WHERE dcc = 'maya' AND pinned = 1"), 2);
}

TEST_F(Browse, ReBrowsingAScannedOrHiddenRow) {
  box.env["ProgramFiles"] = box.dir("PF").string();
  box.file("PF/Blender Foundation/Blender 4.2/blender.exe");
  box.clock->set_unix(100);
  // The scan stores the row that the browse below has to take over.
  dcc_detect(ctx->api.get(), ctx->dcc_store, box.host(), {});
  const auto id = scalar("SELECT id FROM dcc_installations");
  ctx->dcc_store.set_managed("blender", std::string("4.2"), false);
  // Puts the row into a state that a browse must undo: a chosen renderer, another source, hidden,
  // and two misses.
  sql("UPDATE dcc_installations SET active_renderer = 'cycles', source_tier = 'registry', hidden = 1, miss_count = 2");
  const std::string path = box.path("PF/Blender Foundation/Blender 4.2").string();
  auto v = browse("blender", path);
  // The same id shows that the row was updated in place and not replaced.
  EXPECT_EQ(scalar("SELECT id FROM dcc_installations"), id);
  // Packs three columns into one number: 100 means pinned 1, hidden 0 and miss_count 0.
  EXPECT_EQ(scalar("SELECT pinned * 100 + hidden * 10 + miss_count FROM dcc_installations"), 100);
  // Cleared although blender.exe lies in the folder: browsing does not look for the program, and
  // the scan further down fills the field in again.
  EXPECT_EQ(v["executable"], nullptr);
  EXPECT_EQ(v["active_renderer"], nullptr);
  EXPECT_EQ(v["source_tier"], "filesystem");
  // The choice made with set_managed is the user's and outlasts the browse.
  EXPECT_EQ(v["managed"], false);
  box.clock->set_unix(200);
  dcc_detect(ctx->api.get(), ctx->dcc_store, box.host(), {});  // the scan writes its own fields again and keeps the pin
  auto rows = ctx->dcc_store.list_dcc_installations();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].executable, path + "/blender.exe");
  EXPECT_TRUE(rows[0].pinned);
}

TEST_F(Browse, ARowThatDoesNotListIsLost) {
  // Hides the row as soon as it is inserted, so the write succeeds but the listing read afterwards
  // does not contain it.
  sql("CREATE TRIGGER hide_new AFTER INSERT ON dcc_installations BEGIN "
      "UPDATE dcc_installations SET hidden = 1 WHERE id = NEW.id; END;");
  const auto e = refused("maya", box.path("Maya2024").string(), std::nullopt);
  EXPECT_EQ(e.code, pmf::command::Code::dcc_browse_lost);
  EXPECT_EQ(e.message, "browsed row not listed after upsert");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dcc_installations"), 1);  // the row stays
}
