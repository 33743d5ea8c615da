// The package planner over real folders: the case-blind find, sequences
// from the first folder that has any, nested scenes walked once, links
// keyed by their target, problems (enumeration failure, two files on one
// key, unsafe keys) and the packaged-only text.
#include "submission/plan.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "../state/db_test_util.hpp"
#include "command/cmd_error.hpp"

using namespace pmf::submission;
using pmf::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Runs the package planner on real files in a temporary folder, while the references of each scene
// come from in-memory maps. A test creates files with touch, lists references in refs under the
// scene's absolute path, and then compares the plan's entries and missing list with the paths it
// kept. The maps must be filled before the planner runs, because a scene without an entry in refs
// makes its walk throw. The walk counts show that scenes which refer to each other do not send the
// planner round in circles.
struct FakeEnumerator : SceneEnumerator {
  std::map<std::string, std::vector<SceneRef>> refs;
  std::map<std::string, std::vector<std::string>> extra;
  std::map<std::string, int> walks;
  std::vector<SceneRef> list_references(const std::string& scene) override {
    ++walks[scene];
    auto it = refs.find(scene);
    // A scene not listed is a failed walk, not an empty one; a scene without references needs an
    // explicit empty list.
    if (it == refs.end()) throw std::runtime_error("mayapy exited with status 1");
    return it->second;
  }
  std::vector<std::string> extra_folders(const std::string& scene) override {
    auto it = extra.find(scene);
    return it == extra.end() ? std::vector<std::string>{} : it->second;
  }
};

struct Planner : ::testing::Test {
  TempDir tmp;
  // Canonical, because the planner answers resolved paths: with a link in the temporary folder's
  // own path the expected strings would not match.
  std::string root = fs::canonical(tmp.path()).string();
  FakeEnumerator en;
  std::string touch(const std::string& rel) {
    fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    // The content is the relative path, so a file's size is that path's length; the stream closes
    // at the end of the statement, before anyone reads the size.
    std::ofstream(p) << rel;
    return p.string();
  }
  // Drops the leading slash: "/tmp/a.png" becomes "u7/tmp/a.png". The path must be absolute.
  std::string key(const std::string& path) { return "u7/" + path.substr(1); }
  std::vector<std::string> locals(const PackagePlan& p) {
    std::vector<std::string> out;
    for (const auto& e : p.entries) out.push_back(e.local_path);
    return out;
  }
};

SceneRef sref(const std::string& p, RefKind k = RefKind::image) { return classify_scene_ref(p, k); }

}  // namespace

TEST_F(Planner, FindsFilesInTheirFoldersCaseBlindAndOnce) {
  const std::string scene = touch("shot/scene.mb");
  const std::string wall = touch("shot/tex/Wall.PNG");
  const std::string moved = touch("shot/moved.png");
  const std::string extra = touch("lib/extra.png");
  // In turn: a name in the wrong case, a lost folder whose file lies beside the scene, a bare name
  // found only through the extra folder, and the first file again, which must add no entry.
  en.refs[scene] = {sref(root + "/shot/tex/wall.png"), sref("/gone/folder/moved.png"), sref("extra.png"),
                    sref(root + "/shot/tex/Wall.PNG")};
  en.extra[scene] = {root + "/lib"};
  auto plan = check_package_paths("u7/", scene, en);
  EXPECT_EQ(plan.scene_key, key(scene));
  EXPECT_EQ(locals(plan), (std::vector<std::string>{scene, wall, moved, extra}));
  EXPECT_EQ(plan.entries[1].key, key(wall));
  EXPECT_TRUE(plan.missing.empty());
}

TEST_F(Planner, SequencesComeFromTheFirstFolderWithFrames) {
  const std::string scene = touch("s/scene.mb");
  // Frame 2 is stored first, so the sorted plan names frames[1] before frames[0].
  std::vector<std::string> frames{touch("a/img.0002.jpg"), touch("a/img.0001.jpg")};
  // Two digits do not fit the four hashes, so this file stays out.
  touch("a/img.01.jpg");
  touch("s/img.0003.jpg");  // the scene's folder comes second
  en.refs[scene] = {sref(root + "/a/img.####.jpg"), sref(root + "/nowhere/t.<UDIM>.exr")};
  auto plan = check_package_paths("u7/", scene, en);
  EXPECT_EQ(locals(plan), (std::vector<std::string>{scene, frames[1], frames[0]}));
  EXPECT_EQ(plan.missing, std::vector<std::string>{root + "/nowhere/t.<UDIM>.exr"});
}

TEST_F(Planner, NestedScenesAreWalkedOnceAndLinksKeyedByTarget) {
  const std::string scene = touch("s/scene.ma");
  const std::string other = touch("s/other.ma");
  const std::string target = touch("real/t.png");
  fs::create_symlink(target, root + "/s/link.png");
  en.refs[scene] = {sref(other, RefKind::nested_scene), sref(root + "/s/link.png")};
  // A cycle: the second scene refers back to the first and to itself.
  en.refs[other] = {sref(scene, RefKind::nested_scene), sref(other, RefKind::nested_scene)};
  auto plan = check_package_paths("u7/", scene, en);
  EXPECT_EQ(locals(plan), (std::vector<std::string>{scene, other, target}));
  EXPECT_EQ(en.walks[scene], 1);
  EXPECT_EQ(en.walks[other], 1);
}

TEST_F(Planner, Problems) {
  const std::string scene = touch("s/scene.mb");
  const std::string nested = touch("s/nested.mb");  // the fake fails to walk it
  // These two clash on one key; the one referenced first keeps it, and only the second is
  // reported.
  touch("x/a:b/c.png");
  touch("x/a/b/c.png");
  const std::string deep = touch("d/" + std::string(250, 'n') + "/" + std::string(250, 'n') + "/" +
                                 std::string(250, 'n') + "/" + std::string(250, 'n') + ".png");
  en.refs[scene] = {sref(nested, RefKind::nested_scene),
                    sref(root + "/x/a:b/c.png"),
                    sref(root + "/x/a/b/c.png"),
                    sref(deep),
                    sref(root + "/s/"),
                    sref("/gone/a.png"),
                    sref("/gone/b.png"),
                    sref("/gone/c.png")};
  auto plan = check_package_paths("u7/", scene, en);
  // One clash, one overlong path, one folder, three files that are gone and one failed walk.
  ASSERT_EQ(plan.missing.size(), 7u);
  EXPECT_EQ(plan.missing[0], "unsafe path: " + root + "/x/a/b/c.png");
  EXPECT_EQ(plan.missing[1], "unsafe path: " + deep);
  EXPECT_EQ(plan.missing[2], root + "/s/");
  // The nested scene is the first reference, yet its failure comes last, after the problems of the
  // outer scene's own references.
  EXPECT_EQ(plan.missing[6], "scene enumeration failed: " + nested + ": mayapy exited with status 1");
  try {
    package_scene_files(scene, "u7/", en, "maya");
    ADD_FAILURE();
  } catch (const pmf::command::CmdError& e) {
    EXPECT_EQ(e.code, pmf::command::Code::render_not_packaged);
    EXPECT_EQ(e.message.rfind("7 missing assets: unsafe path: ", 0), 0u);
    // It is the sixth problem, at missing[5], while the count still tells all seven.
    EXPECT_EQ(e.message.find("/gone/c.png"), std::string::npos);  // only the first five
    // The page words it from its params, in the user's language and the count's form.
    ASSERT_TRUE(e.params);
    EXPECT_EQ((*e.params)["detail"], "missing-files");
    EXPECT_EQ((*e.params)["count"], 7);
    EXPECT_EQ((*e.params)["files"][0].get<std::string>().rfind("unsafe path: ", 0), 0u);
  }
  try {
    check_package_paths("/", scene, en);
    ADD_FAILURE();
  } catch (const pmf::command::CmdError& e) {
    EXPECT_EQ(e.message, "scene key: empty space prefix");
  }
}

TEST_F(Planner, PackagedOnlyText) {
  const std::string scene = touch("s/scene.blend");
  touch("s/t.png");
  en.refs[scene] = {sref("t.png")};
  PackagedScene packaged = package_scene_files(scene, "u7/", en, "blender");
  EXPECT_EQ(packaged.text,
            "packaged 2 files for blender — no submit from this path (the submit comes from the DCC plugin's sidecar "
            "fast path; no bypass-ready sidecar manifest was found next to the scene)");
  // The count of what was packaged: its files and their bytes on disk.
  EXPECT_EQ(packaged.count, (PackageCount{2, fs::file_size(scene) + fs::file_size(root + "/s/t.png")}));
  const std::string alone = touch("s/alone.blend");
  en.refs[alone] = {};
  EXPECT_EQ(package_scene_files(alone, "u7/", en, "blender").text.rfind("packaged 1 file for blender — ", 0), 0u);
}
