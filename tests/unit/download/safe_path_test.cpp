/*
 * Checks how a relative storage key becomes a local path, or the reason it may not. Two functions
 * are under test: a pure one that applies the naming rules of Windows, and one that joins the key
 * to a root folder by the rules of the local volume. Both answer with a variant of a result or an
 * UnsafePath, which the helpers below flatten to text, so table rows compare as strings. The last
 * test covers keys that end on one path and the helpers for part files and collisions.
 */
#include "transport/download/safe_path.hpp"

#include <gtest/gtest.h>

namespace pmf::transport::download {
namespace {

using Result = std::variant<std::filesystem::path, UnsafePath>;

// The prefix keeps the two outcomes apart: a file that happened to be named like a reason text
// would still not equal that refusal.
std::string show(const Result& r) {
  if (auto* p = std::get_if<std::filesystem::path>(&r)) return "path:" + p->string();
  return std::string("refused:") + std::string(unsafe_path_text(std::get<UnsafePath>(r)));
}

std::string show(const std::variant<std::string, UnsafePath>& r) {
  if (auto* p = std::get_if<std::string>(&r)) return "path:" + *p;
  return std::string("refused:") + std::string(unsafe_path_text(std::get<UnsafePath>(r)));
}

// Builds the expected text from the same reason table that show() reads, so a reworded reason does
// not break the rows.
std::string no(UnsafePath u) { return std::string("refused:") + std::string(unsafe_path_text(u)); }

// The rules of a Windows folder, a pure function that holds on every
// platform: what a Windows machine would write for each key.
TEST(SafeDownloadPath, WindowsRules) {
  // The Windows function returns a relative path, so no root is added here, unlike in the local
  // test.
  auto ok = [](const std::string& rel) { return "path:" + rel; };
  struct Case {
    std::string relative;
    std::string want;
  };
  // The length counts a, /, two dots, NUL and b. Without it the string would end at the NUL and
  // the row would test a plain "a/..".
  const std::string nul_key = std::string("a/..\0b", 6);
  // Some rows fix which reason wins: "/.." is absolute and "x:y/.." is a colon, though both also
  // hold a "..". A name of 250 characters passes and 251 does not: with the five of ".part" added,
  // 250 gives 255, the usual limit for one name.
  const std::vector<Case> cases = {
      {"shots\\sh010\\beauty.0001.exr", ok("shots/sh010/beauty.0001.exr")},
      {"./a//b/", ok("a/b")},
      {"", no(UnsafePath::empty)},
      {".", no(UnsafePath::empty)},
      {"./", no(UnsafePath::empty)},
      {"...", no(UnsafePath::empty)},
      {"/etc/passwd", no(UnsafePath::absolute)},
      {"\\\\server\\share\\f", no(UnsafePath::absolute)},
      {"\\\\?\\C:\\x", no(UnsafePath::absolute)},
      {"/..", no(UnsafePath::absolute)},
      {"C:/x", no(UnsafePath::colon)},
      {"a/b.txt:hidden", no(UnsafePath::colon)},
      {"x:y/..", no(UnsafePath::colon)},
      {"a/../b", no(UnsafePath::traversal)},
      {nul_key, no(UnsafePath::nul_byte)},
      {"CON", no(UnsafePath::reserved_name)},
      {"con.txt", no(UnsafePath::reserved_name)},
      {"Aux.png", no(UnsafePath::reserved_name)},
      {"COM1.log", no(UnsafePath::reserved_name)},
      {"lpt3", no(UnsafePath::reserved_name)},
      {"Nul.tar.gz", no(UnsafePath::reserved_name)},
      // Windows resolves these to devices too.
      {"CON ", no(UnsafePath::reserved_name)},
      {"aux.", no(UnsafePath::reserved_name)},
      {"NUL .txt", no(UnsafePath::reserved_name)},
      {"d/COM0", no(UnsafePath::reserved_name)},
      {"CONOUT$", no(UnsafePath::reserved_name)},
      {"COM\xC2\xB9", no(UnsafePath::reserved_name)},
      {"COM10", ok("COM10")},
      {"CONFIG.sys", ok("CONFIG.sys")},
      {"lpt10", ok("lpt10")},
      {"console", ok("console")},
      {"x.con", ok("x.con")},
      {"what?.txt", ok("what%3F.txt")},
      {"a+b=c?.png", ok("a+b=c%3F.png")},
      {"a|b", ok("a%7Cb")},
      {"t\tab", ok("t%09ab")},
      {"name. . .", ok("name")},
      {" lead", ok(" lead")},
      {"k\xC3\xA9p/\xCE\xB1\xCE\xB2\xCE\xB3.png", ok("k\xC3\xA9p/\xCE\xB1\xCE\xB2\xCE\xB3.png")},
      {std::string(250, 'n'), ok(std::string(250, 'n'))},
      {std::string(251, 'n'), no(UnsafePath::too_long)},
      {std::string(256, 'd').append("/f"), no(UnsafePath::too_long)},
  };
  for (const auto& c : cases) EXPECT_EQ(show(windows_relative_path(c.relative)), c.want) << c.relative;
}

// This Linux folder takes every name but "/" and NUL: a download keeps the
// key's names as they are, and refuses only what would leave the folder,
// what no name can hold, or a name too long for the volume.
TEST(SafeDownloadPath, LocalFolderKeepsEveryNameItAllows) {
  const std::filesystem::path root = "/dl/R";
  // Joining with an absolute path would drop the root, so this helper is only for rows whose
  // result stays relative. On Linux "C:/x" is such a path.
  auto ok = [&](const std::string& rel) { return "path:" + (root / rel).string(); };
  struct Case {
    std::string relative;
    std::string want;
  };
  // Backslashes still separate folders here, which is why "x\..\..\etc" counts as traversal and is
  // not kept as one odd name.
  const std::vector<Case> cases = {
      {"shots\\sh010\\beauty.0001.exr", ok("shots/sh010/beauty.0001.exr")},
      {"./a//b/", ok("a/b")},
      {"tab\tin name.png", ok("tab\tin name.png")},
      {"a+b=c?.png", ok("a+b=c?.png")},
      {"say \"hi\" <x> *|.png", ok("say \"hi\" <x> *|.png")},
      {"con.txt", ok("con.txt")},
      {"C:/x", ok("C:/x")},
      {"a/b.txt:hidden", ok("a/b.txt:hidden")},
      {"name. . .", ok("name. . .")},
      {"...", ok("...")},
      {"", no(UnsafePath::empty)},
      {".", no(UnsafePath::empty)},
      {"/etc/passwd", no(UnsafePath::absolute)},
      {"\\\\server\\share\\f", no(UnsafePath::absolute)},
      {"a/../b", no(UnsafePath::traversal)},
      {"x\\..\\..\\etc", no(UnsafePath::traversal)},
      {std::string("a/..\0b", 6), no(UnsafePath::nul_byte)},
      {std::string(250, 'n'), ok(std::string(250, 'n'))},
      {std::string(251, 'n'), no(UnsafePath::too_long)},
  };
  for (const auto& c : cases) EXPECT_EQ(show(safe_download_path(root, c.relative)), c.want) << c.relative;
}

TEST(SafeDownloadPath, DistinctKeysCanShareOnePath) {
  const std::filesystem::path root = "/dl";
  EXPECT_EQ(show(safe_download_path(root, "a\\b")), show(safe_download_path(root, "a/b")));
  // A percent sign already in a key is not escaped again, so "x?" and "x%3F" meet in one Windows
  // name. The local folder escapes neither and keeps them apart.
  EXPECT_EQ(show(windows_relative_path("x?")), show(windows_relative_path("x%3F")));
  EXPECT_NE(show(safe_download_path(root, "x?")), show(safe_download_path(root, "x%3F")));
  // The suffix follows the whole name and does not replace the extension, so a .exr and a .png of
  // the same stem get different part files.
  EXPECT_EQ(part_path_for("/dl/frame_0001.exr"), std::filesystem::path("/dl/frame_0001.exr.part"));
  EXPECT_EQ(collision_key("/dl/A.EXR"), collision_key("/dl/a.exr"));
}

}  // namespace
}  // namespace pmf::transport::download
