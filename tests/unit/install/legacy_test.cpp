// What earlier versions left: the 3ds Max loader sweep and the legacy
// script block finder.
#include "dcc/install/legacy.hpp"

#include <gtest/gtest.h>

#include "install_fixture.hpp"

using namespace pmf;
using namespace pmf::dcc;
using namespace pmf::dcc::install;
using Op = platform::FaultyFileSystem::Op;
using pmf::test::DccSandbox;
namespace fs = std::filesystem;

namespace {

// Runs the sweep inside a sandbox. The member root is built from box, so box has to stay declared
// before it.
struct Sweep : ::testing::Test {
  DccSandbox box;
  fs::path root = box.folder(platform::KnownFolderId::local_app_data) / "Autodesk" / "3dsMax";
  // Takes the number from the first summary line of the sweep. "no line" keeps a sweep that logged
  // no summary apart from one that counted zero.
  std::string count(const pmf::testing::LogCapture& log) {
    for (const auto& e : log.events())
      if (e.message == "B2521: swept pre-0.1.8 Max loaders") return *e.field("candidates");
    return "no line";
  }
};

}  // namespace

TEST_F(Sweep, NoMaxFolderNothingLogged) {
  pmf::testing::LogCapture log;
  sweep_legacy_max_loaders(box.host());
  // Without a 3ds Max folder the sweep leaves out even its summary line.
  EXPECT_TRUE(log.events().empty());
}

// The two loaders are the file scripts/startup/pmf.ms and the folder scripts/pmf, each two levels
// below the 3ds Max folder: version, then language. Here they lie under different versions and
// languages, and both must go.
TEST_F(Sweep, RemovesOnlyTheTwoLoadersOfEachLanguageFolder) {
  const auto ms = box.file(root / "2024 - 64bit/ENU/scripts/startup/pmf.ms", "x");
  const auto other = box.file(root / "2024 - 64bit/ENU/scripts/startup/other.ms", "y");
  const auto tree = box.file(root / "2025 - 64bit/FRA/scripts/pmf/inner/a.ms", "z");
  const auto loose1 = box.file(root / "pmf.ms");
  const auto loose2 = box.file(root / "2024 - 64bit/scripts/pmf/a.ms");  // not inside a language folder
  pmf::testing::LogCapture log;
  sweep_legacy_max_loaders(box.host());
  EXPECT_FALSE(fs::exists(ms));
  EXPECT_TRUE(fs::exists(other));
  // The folder goes with all it holds, here a file one level further down.
  EXPECT_FALSE(fs::exists(root / "2025 - 64bit/FRA/scripts/pmf"));
  EXPECT_TRUE(fs::exists(loose1));
  EXPECT_TRUE(fs::exists(loose2));
  // One file and one folder; the neighbour and the two misplaced files are not counted.
  EXPECT_EQ(count(log), "2");
}

TEST_F(Sweep, ALoaderThatCannotGoIsLoggedAndCounted) {
  const auto ms = box.file(root / "2024/ENU/scripts/startup/pmf.ms", "x");
  box.fs->fail(Op::remove_file, ms, EBUSY);
  pmf::testing::LogCapture log;
  sweep_legacy_max_loaders(box.host());
  EXPECT_TRUE(fs::exists(ms));
  EXPECT_TRUE(log.has("B2521: could not remove pre-0.1.8 Max loader (Max may be open); will retry next install"));
  // The summary counts the loaders found, not those removed, so the one that stayed is in it.
  EXPECT_EQ(count(log), "1");
}

TEST_F(Sweep, ProfileWhenNoLocalAppDataAndNothingWithoutEither) {
  box.folders.erase(platform::KnownFolderId::local_app_data);
  // The profile folder takes the place of the missing one directly, with no AppData/Local in
  // between.
  const auto in_profile =
      box.file(box.folder(platform::KnownFolderId::profile) / "Autodesk/3dsMax/2024/ENU/scripts/startup/pmf.ms");
  sweep_legacy_max_loaders(box.host());
  EXPECT_FALSE(fs::exists(in_profile));
  box.folders.erase(platform::KnownFolderId::profile);
  // Capture starts after the first sweep, which did remove a loader, so only the second one can
  // add events.
  pmf::testing::LogCapture log;
  // An unchanged number of calls shows that the second sweep did not even probe the file system.
  const auto calls = box.fs->calls().size();
  sweep_legacy_max_loaders(box.host());  // never a relative folder: nothing at all
  EXPECT_TRUE(log.events().empty());
  EXPECT_EQ(box.fs->calls().size(), calls);
}

TEST(LegacyBlocks, FinderCases) {
  const std::string B(kLegacyBegin), E(kLegacyEnd);
  using Range = std::optional<std::pair<std::size_t, std::size_t>>;
  struct Case {
    std::string text;
    Range want;
  };
  const std::string ab = "a\n" + B + "\nx\n" + E + "\nz";
  // A range runs from the first byte of the begin marker to just past the block, so it fits
  // substr. In the first case it starts at 2, after "a" and its line break, and ends before "z".
  // Of two begin markers in a row the later one opens the block, and an end marker ahead of any
  // begin is passed over. Blanks and the line break after the end marker belong to the range: two
  // blanks, CR and LF add 4 to the marker's end. Other text there stops the range at the marker.
  const Case cases[] = {
      {ab, std::pair<std::size_t, std::size_t>(2, ab.size() - 1)},
      {"  " + B + "\n" + E + "\n", std::nullopt},  // blanks before the marker
      {"\t" + B + "\n" + E + "\n", std::nullopt},
      {B + "\nno end\n", std::nullopt},
      {E + "\n" + B + "\n", std::nullopt},  // reversed
      {B + "\n" + B + "\n" + E + "\n", std::pair<std::size_t, std::size_t>(B.size() + 1, 2 * B.size() + E.size() + 3)},
      {E + "\n" + B + "\n" + E + "\n", std::pair<std::size_t, std::size_t>(E.size() + 1, 2 * E.size() + B.size() + 3)},
      {B + "\n" + E + "\n" + E + "\n", std::pair<std::size_t, std::size_t>(0, B.size() + E.size() + 2)},
      {B + "\n" + E + "  \r\nnext", std::pair<std::size_t, std::size_t>(0, B.size() + E.size() + 5)},
      {B + "\n" + E + " tail\n", std::pair<std::size_t, std::size_t>(0, B.size() + 1 + E.size())},
      {B + "\n" + E, std::pair<std::size_t, std::size_t>(0, B.size() + 1 + E.size())},
      {"\xEF\xBB\xBF" + B + "\n" + E + "\n", std::nullopt},  // a byte-order mark before it
      {"/***PloverMantic_begin***/\n" + E + "\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_legacy_block(c.text, 0), c.want) << c.text;

  const std::string two = B + "\n1\n" + E + "\nmid\n" + B + "\n2\n" + E + "\n";
  auto first = find_legacy_block(two, 0);
  ASSERT_TRUE(first);
  // The search goes on where the first block ended, and the offsets it returns still count from
  // the start of the whole text.
  auto second = find_legacy_block(two, first->second);
  ASSERT_TRUE(second);
  EXPECT_EQ(two.substr(first->second, second->first - first->second), "mid\n");
  EXPECT_EQ(second->second, two.size());
  // A start at the very end of the text is allowed and finds nothing.
  EXPECT_FALSE(find_legacy_block(two, second->second));
  // The first marker follows an "x" and is skipped. The second stands after that "x", one marker
  // and a line break, hence the size plus 2.
  EXPECT_EQ(find_marker_line("x" + B + "\n" + B, B, 0), B.size() + 2);
}
