// The autopack clean-up over real folders and links: the flat layout in
// order, links and folders left alone, the per-submit folder removed whole,
// the refused per-submit shapes, and scenes elsewhere untouched.
#include "submission/cleanup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../state/db_test_util.hpp"
#include "log/testing.hpp"

using namespace pmf::submission;
using pmf::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Holds a copy of each event logged under kCleanupLogTarget for as long as the object lives. The
// capture callback holds `this`, so the destructor must replace it before the mutex and vector go
// away. Events arrive from the logging thread while the test reads them, hence the lock on both
// sides.
struct Lines {
  std::mutex mu;
  std::vector<pmf::log::testing::CapturedEvent> events;
  Lines() {
    pmf::log::testing::set_capture([this](const pmf::log::testing::CapturedEvent& e) {
      if (e.target != kCleanupLogTarget) return;
      std::lock_guard l(mu);
      events.push_back(e);
    });
  }
  ~Lines() { pmf::log::testing::set_capture({}); }
  // Logging runs on its own thread: wait for the line.
  std::optional<pmf::log::testing::CapturedEvent> wait(const std::string& message) {
    // At most 500 polls of 10 ms, so about five seconds before the answer is nullopt. The lock
    // ends before the sleep; held across it, it would keep the callback from adding the awaited
    // event.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard l(mu);
        for (const auto& e : events)
          if (e.message == message) return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
};

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the file is on disk before a
  // clean-up looks for it.
  std::ofstream(p) << "x";
}

}  // namespace

TEST(AutopackCleanup, FlatLayout) {
  TempDir tmp;
  const fs::path root = tmp.path() / "autopack";
  touch(root / "shot.max");
  touch(root / "shot_scene_info.json");
  touch(root / "shot_files.json");
  fs::create_directory(root / "shot_analyze.json");  // a folder is no candidate
  touch(tmp.path() / "elsewhere.json");
  fs::create_symlink(tmp.path() / "elsewhere.json", root / "shot_manifest.json");
  // Must exist before the clean-up runs, as events logged earlier are not captured.
  Lines lines;
  clean_autopack_scratch(root.string(), (root / "shot.max").string());
  auto info = lines.wait("autopack scratch removed");
  ASSERT_TRUE(info);
  // The three are shot.max, shot_scene_info.json and shot_files.json. The folder and the link
  // count neither as removed nor as candidates, otherwise "of" would be 5.
  EXPECT_EQ(*info->field("removed"), "3");
  EXPECT_EQ(*info->field("of"), "3");
  EXPECT_FALSE(fs::exists(root / "shot.max"));
  EXPECT_FALSE(fs::exists(root / "shot_files.json"));
  EXPECT_TRUE(fs::is_directory(root / "shot_analyze.json"));
  // is_symlink looks at the link itself, whereas exists would follow it to elsewhere.json.
  EXPECT_TRUE(fs::is_symlink(root / "shot_manifest.json"));
  EXPECT_TRUE(fs::exists(tmp.path() / "elsewhere.json"));

  // Already gone: nothing applies.
  clean_autopack_scratch(root.string(), (root / "shot.max").string());
  EXPECT_TRUE(lines.wait("autopack cleanup skipped: neither the flat nor the per-submit layout applies"));
}

TEST(AutopackCleanup, PerSubmitLayoutAndItsRefusals) {
  TempDir tmp;
  const fs::path root = tmp.path() / "autopack";
  const fs::path own = root / "shot__0a1b2c3d";
  touch(own / "shot__0a1b2c3d.max");
  touch(own / "tex" / "a.png");
  fs::create_symlink(tmp.path(), own / "link-out");  // removed as a link, never followed
  touch(tmp.path() / "keep.txt");
  clean_autopack_scratch(root.string(), (own / "shot__0a1b2c3d.max").string());
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(tmp.path() / "keep.txt"));

  // Each pair departs from the accepted shape in one way: upper-case hex, seven digits, nine
  // digits, nothing before the underscores, a scene stem unlike its folder, a folder one level too
  // deep, and a parent other than autopack.
  struct Case {
    std::string folder, scene;
  } refused[] = {
      {"autopack/shot__0A1B2C3D", "shot__0A1B2C3D.max"},   {"autopack/shot__0a1b2c3", "shot__0a1b2c3.max"},
      {"autopack/shot__0a1b2c3d9", "shot__0a1b2c3d9.max"}, {"autopack/__0a1b2c3d", "__0a1b2c3d.max"},
      {"autopack/shot__0a1b2c3d", "other__0a1b2c3d.max"},  {"autopack/x/shot__0a1b2c3d", "shot__0a1b2c3d.max"},
      {"project/shot__0a1b2c3d", "shot__0a1b2c3d.max"},
  };
  for (const auto& c : refused) {
    const fs::path scene = tmp.path() / c.folder / c.scene;
    touch(scene);
    clean_autopack_scratch(root.string(), scene.string());
    EXPECT_TRUE(fs::exists(scene)) << c.folder;
  }
  // A per-submit folder that is a link, and a scene that is a link.
  touch(tmp.path() / "real" / "shot__00000000.max");
  fs::create_directory_symlink(tmp.path() / "real", root / "shot__00000000");
  clean_autopack_scratch(root.string(), (root / "shot__00000000" / "shot__00000000.max").string());
  // Checked by its real path, since a clean-up through the link would have deleted this very file.
  EXPECT_TRUE(fs::exists(tmp.path() / "real" / "shot__00000000.max"));
  fs::create_directories(root / "shot__11111111");
  fs::create_symlink(tmp.path() / "keep.txt", root / "shot__11111111" / "shot__11111111.max");
  clean_autopack_scratch(root.string(), (root / "shot__11111111" / "shot__11111111.max").string());
  // Here the folder is real and only the scene is a link, which is enough to keep the whole
  // folder.
  EXPECT_TRUE(fs::exists(root / "shot__11111111"));
  // No autopack folder at all.
  clean_autopack_scratch("", (tmp.path() / "keep.txt").string());
  EXPECT_TRUE(fs::exists(tmp.path() / "keep.txt"));
}
