// The files manifest: its plan (scene row, missing files, one key twice),
// the rows of the content check, the content-addressed test, the content
// check through the stamp seam, the key of a local file and the refusals.
#include "submission/manifest.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../state/db_test_util.hpp"
#include "command/cmd_error.hpp"
#include "util/digest.hpp"

using namespace pmf::submission;
using pmf::testing::TempDir;
using pmf::util::Json;

namespace {

// Runs f and returns the text of the CmdError it throws, checking on the way that its code is
// render_not_packaged. When f throws nothing the marker text comes back instead, so a comparison
// with an expected message fails and shows why. An exception of another type is not caught here.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const pmf::command::CmdError& e) {
    EXPECT_EQ(e.code, pmf::command::Code::render_not_packaged);
    return e.message;
  }
  return "<no refusal>";
}

Json row(const std::string& local, const std::string& server) {
  return {{"path_local", local}, {"path_server", server}};
}

}  // namespace

TEST(ObjectKey, LocalPathsAndTheOwnOutputArea) {
  // Each case has either a key or an error. The prefix joins alike with and without its final
  // slash, and colon and backslash both become slashes: "u7" with "/a:b\c.png" gives
  // "u7/a/b/c.png". A path already inside the prefix's own output area is kept as it is, not
  // prefixed again. The last case derives 3 + 1100 bytes, over the limit of 1024.
  struct Case {
    std::string prefix, path, key, error;
  } cases[] = {
      {"u7/", "/jobs/shot/scene.mb", "u7/jobs/shot/scene.mb", ""},
      {"u7", "/a:b\\c.png", "u7/a/b/c.png", ""},
      {"u7/", "u7/PloverManticOutput/j1/f.exr", "u7/PloverManticOutput/j1/f.exr", ""},
      // Another account's output area, or a dirty one, goes through the key rule.
      {"u7/", "u9/PloverManticOutput/j1/f.exr", "u7/u9/PloverManticOutput/j1/f.exr", ""},
      {"u7/", "u7/PloverManticOutput/../../u9/x", "", "path traversal (`..`) is not allowed"},
      {"u7/", "plovermantic_x_pmfspaces/PloverManticOutput/f", "u7/plovermantic_x_pmfspaces/PloverManticOutput/f", ""},
      {"/", "/a", "", "empty space prefix"},
      {"u7/", "/" + std::string(1100, 'a'), "", "derived key exceeds 1024 bytes"},
  };
  for (const auto& c : cases) {
    auto k = object_key_for_local_path(c.prefix, c.path);
    // A refused path has no key, which value_or turns into the empty key of its case.
    EXPECT_EQ(k.key.value_or(""), c.key) << c.path;
    EXPECT_EQ(k.error, c.error) << c.path;
  }
}

TEST(ManifestPlan, RowsToEntries) {
  TempDir dir;
  // The disk name is Shot.mb while the row below says SHOT.MB: the scene row is found without
  // regard to case, and the key keeps the manifest's spelling.
  const std::string scene = dir.file("Shot.mb"), tex = dir.file("wall.png");
  // Both files must exist, since the plan refuses rows whose local file is missing. Each temporary
  // stream closes at the end of its statement, so the content is on disk before the plan is made.
  std::ofstream(scene) << "s";
  std::ofstream(tex) << "t";
  auto plan = plan_from_files_manifest(
      {row(scene, "proj/SHOT.MB"), row(tex, "proj/tex/wall.png"), row(tex, "proj/tex/wall.png")}, scene, "u7/");
  EXPECT_EQ(plan.scene_key, "u7/proj/SHOT.MB");
  // The wall.png row was given twice with the same local file and the same key, and folds into one
  // entry.
  EXPECT_EQ(plan.entries, (std::vector<PlanEntry>{{scene, "u7/proj/SHOT.MB", std::nullopt},
                                                  {tex, "u7/proj/tex/wall.png", std::nullopt}}));

  // One row that exists and seven that do not: the message counts all seven but names only gone0
  // to gone4.
  std::vector<Json> missing{row(scene, "p/shot.mb")};
  for (int i = 0; i < 7; ++i) missing.push_back(row(dir.file("gone" + std::to_string(i)), "p/g" + std::to_string(i)));
  // Row numbers count from 0. A row that is not an object is told like one without path_server.
  // The last case differs from the folded duplicate above: two different local files claim one
  // key, so the later row is refused and names the earlier one.
  struct Case {
    std::vector<Json> rows;
    std::string message;
  } cases[] = {
      {{Json(5)}, "_files.json row 0: missing 'path_server'"},
      {{row(scene, "p/shot.mb"), {{"path_server", "p/x"}}}, "_files.json row 1: missing 'path_local'"},
      {{row(scene, "p/../../x")},
       "_files.json row 0: invalid path_server 'p/../../x': path traversal (`..`) is not allowed"},
      {missing, "7 missing local files from _files.json manifest: " + dir.file("gone0") + ", " + dir.file("gone1") +
                    ", " + dir.file("gone2") + ", " + dir.file("gone3") + ", " + dir.file("gone4")},
      {{row(tex, "p/wall.png")}, "_files.json manifest has no row with path_server filename matching 'Shot.mb'"},
      {{row(scene, "p/shot.mb"), row(tex, "p/shot.mb")},
       "_files.json row 1: invalid path_server 'p/shot.mb': key already used by row 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { plan_from_files_manifest(c.rows, scene, "u7/"); }), c.message);
}

TEST(ManifestRows, ShaRowsAndContentAddressing) {
  const std::string good(64, 'a');
  // Rows that are no object or carry no sha256 are passed over, so only /b is left to check.
  EXPECT_EQ(read_files_manifest_rows({Json(1), {{"path_local", "/a"}}, {{"path_local", "/b"}, {"sha256", good}}}),
            (std::vector<ManifestRow>{{"/b", good}}));
  // The right length is not enough: upper-case hex is refused.
  EXPECT_EQ(refusal([&] {
              read_files_manifest_rows({{{"path_local", "/a"}, {"sha256", std::string(64, 'A')}}});
            }),
            "_files.json row 0: 'sha256' is not 64 lowercase hex characters");
  // Skipped rows still count in the numbering: Json(1) is row 0, so the row without path_local is
  // row 1.
  EXPECT_EQ(refusal([&] {
              read_files_manifest_rows({Json(1), {{"sha256", good}}});
            }),
            "_files.json row 1: missing 'path_local'");

  // Each key is tried against both folder names with their hash lengths, 32 for _cas and 8 for
  // _sub. Segments before autopackage and after the hash are allowed; 31 digits, an upper-case
  // digit or an empty segment in the middle are not.
  struct Case {
    std::string key;
    bool cas, sub;
  } keys[] = {
      {"x/autopackage/shot/_cas/" + std::string(32, 'f') + "/y", true, false},
      {"autopackage/shot/_sub/0123abcd", false, true},
      {"autopackage/shot/_cas/" + std::string(31, 'f'), false, false},
      {"autopackage/shot/_cas/" + std::string(31, 'f') + "F", false, false},
      {"autopackage//_cas/" + std::string(32, 'f'), false, false},
  };
  for (const auto& k : keys) {
    EXPECT_EQ(is_autopackage_object_key(k.key, "_cas", 32), k.cas) << k.key;
    EXPECT_EQ(is_autopackage_object_key(k.key, "_sub", 8), k.sub) << k.key;
  }
  // The presence of a sha256 member decides, whatever its value; here it is a number.
  EXPECT_TRUE(manifest_is_content_addressed({{{"sha256", 3}}}));
  // Without sha256, one row whose path_server has the _sub form is enough, and the row that is no
  // object does not get in the way.
  EXPECT_TRUE(manifest_is_content_addressed({Json(2), {{"path_server", keys[1].key}}}));
  // A bare string "sha256" is not a row with that member.
  EXPECT_FALSE(manifest_is_content_addressed({{{"path_server", "a/b"}}, Json("sha256")}));
}

TEST(ManifestContent, ChangedAfterPackagingOrWhileHashed) {
  TempDir dir;
  const std::string f = dir.file("wall.png");
  std::ofstream(f) << "pixels";
  const std::string sha = pmf::util::sha256_hex("pixels");
  // The snapshot maps each local path to the fingerprint the upload layer takes of the same
  // unchanged file, so the two can be compared.
  auto snap = verify_manifest_files({{f, sha}});
  EXPECT_EQ(snap.at(f), pmf::transport::upload::source_fingerprint(f));

  // Reopening truncates the file, so its digest no longer matches the one taken from "pixels".
  std::ofstream(f) << "pixels, saved again";
  EXPECT_EQ(refusal([&] {
              verify_manifest_files({{f, sha}});
            }),
            "wall.png changed after the plugin packaged it — save your scene and submit again");
  // Every reading gives a new stamp, as if the file were being written during the check. The file
  // also still holds the second text, so its digest is wrong too; the expected message shows that
  // a moved stamp is told ahead of a wrong digest.
  int reads = 0;
  StampReader moving = [&](const std::string&) { return Fingerprint{1, static_cast<std::uint64_t>(++reads)}; };
  EXPECT_EQ(refusal([&] {
              verify_manifest_files({{f, sha}}, moving);
            }),
            "wall.png changed while it was being checked — save your scene and submit again");
  // rfind with position 0 tests only the start of the message, leaving the reason after it open.
  // The text has the file's name, not its path.
  EXPECT_EQ(refusal([&] {
              verify_manifest_files({{dir.file("gone.png"), sha}});
            }).rfind("gone.png could not be read to confirm its content: ", 0),
            0u);
}

TEST(ManifestRefusal, Texts) {
  const std::string scene = "/jobs/shot.mb";
  // The manifest's name comes from the scene: /jobs/shot.mb gives shot_files.json. Only the absent
  // case shows the full path, to say where it was expected.
  EXPECT_EQ(plugin_manifest_error("Maya", scene, SidecarAbsent{}, std::nullopt),
            "Maya plugin manifest not found next to the scene (expected /jobs/shot_files.json) — submit again from the "
            "PloverMantic plugin");
  EXPECT_EQ(plugin_manifest_error("Maya", scene, FilesPresent{}, "row 0 bad"),
            "Maya plugin manifest shot_files.json could not be used: row 0 bad");
  EXPECT_EQ(plugin_manifest_error("3ds Max", scene, FilesPresent{}, std::nullopt),
            "3ds Max scene could not be packaged from the plugin manifest shot_files.json");
  // What the plug-in shows as it is: the count's form, the first five.
  EXPECT_EQ(missing_assets_text({"a", "b", "c", "d", "e", "f", "g"}), "7 missing assets: a, b, c, d, e");
  EXPECT_EQ(missing_assets_text({"a"}), "1 missing asset: a");
}
