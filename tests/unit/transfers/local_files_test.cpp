// Local folder walk, path kinds and scene texts on real files, links, FIFOs.
#include "transfer_commands/upload/local_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "command/cmd_error.hpp"
#include "transfers_test_util.hpp"

namespace pmf {
namespace {

namespace fs = std::filesystem;
using namespace transfer_commands::upload;

void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const command::CmdError& e) {
    return e.text();
  }
  return "ok";
}

TEST(LocalFiles, WalkSkipsLinksCountsProgressAndRefusesNonFolders) {
  test::TempDir t;
  fs::path root = t.dir / "proj";
  for (int i = 0; i < 1234; ++i) write_file(root / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)), "xy");
  fs::create_directories(t.dir / "outside");
  write_file(t.dir / "outside" / "secret", "s");
  fs::create_directory_symlink(t.dir / "outside", root / "link-dir");
  fs::create_symlink(t.dir / "outside" / "secret", root / "link-file");
  std::vector<std::pair<std::uint64_t, bool>> progress;
  auto files = enumerate_dir_files(root.string() + "/", [&](std::uint64_t n, bool d) { progress.emplace_back(n, d); });
  ASSERT_EQ(files.size(), 1234u);
  for (const auto& f : files) {
    EXPECT_EQ(f.size, 2u);
    EXPECT_EQ(f.path.find("link"), std::string::npos) << f.path;
    EXPECT_EQ(f.path.find("//"), std::string::npos) << f.path;  // no second separator
  }
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, bool>>{{500, false}, {1000, false}, {1234, true}}));

  fs::create_directories(t.dir / "empty");
  progress.clear();
  EXPECT_TRUE(enumerate_dir_files((t.dir / "empty").string(), [&](std::uint64_t n, bool d) {
                progress.emplace_back(n, d);
              }).empty());
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, bool>>{{0, true}}));
  auto none = [](std::uint64_t, bool) {};
  std::string f = (root / "d0" / "f0").string();
  EXPECT_EQ(code_of([&] { enumerate_dir_files(f, none); }), "uploads.not-a-dir: " + f + " is not a directory");
  EXPECT_EQ(code_of([&] { enumerate_dir_files("/no/such", none); }), "uploads.not-a-dir: /no/such is not a directory");
  if (::geteuid() != 0) {
    fs::path locked = root / "locked";
    fs::create_directories(locked);
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(code_of([&] {
                enumerate_dir_files(root.string(), none);
              }).rfind("uploads.readdir-failed: " + locked.string() + ": ", 0),
              0u);
    ::chmod(locked.c_str(), 0700);
  }
}

// A tree deeper than any project (here 200 levels, a file at each): the
// walk takes the first 64 levels below the picked folder and leaves out,
// and counts, what lies further down, instead of refusing the whole folder
// once the paths outgrow what the file system opens.
TEST(LocalFiles, WalkLeavesOutWhatLiesPastTheDepthLimit) {
  test::TempDir t;
  fs::path root = t.dir / "deep";
  fs::create_directories(root);
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  for (int level = 0; level < 200; ++level) {
    int f = ::openat(dir, "f.bin", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    ::close(f);
    ASSERT_EQ(::mkdirat(dir, "d", 0755), 0);
    int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY);
    ::close(dir);
    ASSERT_GE(next, 0);
    dir = next;
  }
  ::close(dir);
  write_file(root / "side" / "g.bin", "g");
  auto walk = walk_dir_files(root.string(), [](std::uint64_t, bool) {});
  EXPECT_EQ(walk.files.size(), 65u + 1) << "levels 0 to 64 and the side folder";
  EXPECT_EQ(walk.too_deep, 1u);
  std::size_t deepest = 0;
  for (const auto& f : walk.files)
    deepest = std::max<std::size_t>(deepest, std::count(f.path.begin(), f.path.end(), '/'));
  const std::string top = root.string();
  EXPECT_EQ(deepest, static_cast<std::size_t>(std::count(top.begin(), top.end(), '/')) + 65u);
}

// The listing order of the serial depth-first walk: a folder's files as the
// file system lists them, then the subfolder found last first. Answers the
// first folder that cannot be listed, if any, in `blocked`.
std::vector<std::string> serial_walk_order(const std::string& root, std::string& blocked) {
  std::vector<std::string> out;
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    std::string folder = stack.back();
    stack.pop_back();
    DIR* d = ::opendir(folder.c_str());
    if (!d) {
      blocked = folder;
      return out;
    }
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string p = folder + "/" + name;
      if (fs::is_symlink(p)) continue;
      if (fs::is_directory(p))
        stack.push_back(p);
      else
        out.push_back(p);
    }
    ::closedir(d);
  }
  return out;
}

TEST(LocalFiles, ParallelWalkKeepsTheSerialOrderAndMeetsFailuresWhereItWould) {
  test::TempDir t;
  fs::path root = t.dir / "tree";
  // Folders of uneven depth and width, so the workers finish out of order.
  std::vector<fs::path> folders{root};
  for (int i = 1; i < 60; ++i) folders.push_back(folders[(i * 37 + 11) % i] / ("d" + std::to_string(i)));
  for (std::size_t i = 0; i < folders.size(); ++i)
    for (std::size_t k = 0; k < 3 + (i * 5) % 40; ++k)
      write_file(folders[i] / ("f" + std::to_string(k)), std::string(k, 'x'));
  std::string blocked;
  auto want = serial_walk_order(root.string(), blocked);
  ASSERT_TRUE(blocked.empty());
  auto none = [](std::uint64_t, bool) {};
  for (int round = 0; round < 3; ++round) {
    auto files = enumerate_dir_files(root.string(), none);
    std::vector<std::string> got;
    for (const auto& f : files) {
      got.push_back(f.path);
      EXPECT_EQ(f.size, fs::file_size(f.path)) << f.path;
    }
    ASSERT_EQ(got, want) << "round " << round;
  }
  if (::geteuid() != 0) {
    // Two folders without access: the failure names the one the serial walk meets first.
    for (std::size_t i : {std::size_t{13}, std::size_t{41}}) ::chmod(folders[i].c_str(), 0);
    serial_walk_order(root.string(), blocked);
    ASSERT_FALSE(blocked.empty());
    for (int round = 0; round < 3; ++round)
      EXPECT_EQ(code_of([&] {
                  enumerate_dir_files(root.string(), none);
                }).rfind("uploads.readdir-failed: " + blocked + ": ", 0),
                0u);
    for (std::size_t i : {std::size_t{13}, std::size_t{41}}) ::chmod(folders[i].c_str(), 0700);
  }
}

TEST(LocalFiles, PathKindsAndTheirLimit) {
  test::TempDir t;
  fs::create_directories(t.dir / "d");
  fs::create_directory_symlink(t.dir / "d", t.dir / "l");
  auto out = local_paths_kind({(t.dir / "d").string(), (t.dir / "l").string(), "/no/such", (t.dir / "d").string()});
  EXPECT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]["isDir"], true);
  EXPECT_EQ(out[1]["isDir"], true);
  EXPECT_EQ(out[2]["isDir"], false);
  EXPECT_EQ(local_paths_kind(std::vector<std::string>(10000, "/")).size(), 10000u);
  EXPECT_EQ(code_of([] { local_paths_kind(std::vector<std::string>(10001, "/")); }),
            "uploads.too-many-paths: 10001 paths dropped (at most 10000)");
}

// The work of a local-file command broke (not the input): the page gets the
// command's own code and the failure's text, never "internal"; the input's
// refusals pass unchanged, under context texts too.
TEST(LocalFiles, BrokenWorkAnswersTheCommandsOwnCode) {
  struct Case {
    const char* what;
    std::function<int()> work;
    std::string answer;
  };
  const Case cases[] = {
      {"a value", [] { return 7; }, "ok"},
      {"an unexpected failure", []() -> int { throw std::runtime_error("worker lost"); },
       "uploads.enumerate-panicked: worker lost"},
      {"a refusal",
       []() -> int { throw command::CmdError(pmf::command::Code::uploads_not_a_dir, "x is not a directory"); },
       "uploads.not-a-dir: x is not a directory"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(code_of([&] { run_local_file_work(pmf::command::Code::uploads_enumerate_panicked, c.work); }), c.answer)
        << c.what;
  try {
    run_local_file_work(pmf::command::Code::uploads_scene_scan_panicked, []() -> int {
      try {
        throw command::CmdError(pmf::command::Code::uploads_readdir_failed, "gone");
      } catch (...) {
        std::throw_with_nested(util::Error("scan"));
      }
    });
    ADD_FAILURE() << "no failure";
  } catch (const command::CmdError& e) {
    ADD_FAILURE() << "replaced by " << e.code;
  } catch (const std::exception& e) {
    EXPECT_EQ(command::find_cmd_error(e)->code, pmf::command::Code::uploads_readdir_failed);
  }
}

TEST(LocalFiles, SceneTextsReadRegularFilesOnlyWithinTheirLimits) {
  test::TempDir t;
  std::string big;
  while (big.size() < 10 * 1024 * 1024) big += "line of scene text\n";
  write_file(t.dir / "big.ma", big);
  write_file(t.dir / "bad.ma", std::string("ok\xff\xfe", 4));
  fs::path fifo = t.dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO nobody writes to must neither hang nor appear.
  auto out = scan_scene_texts(
      {fifo.string(), (t.dir / "big.ma").string(), "/no/such", (t.dir / "bad.ma").string(), "/dev/zero"});
  ASSERT_EQ(out.size(), 2u);
  std::string text = out[0]["text"];
  EXPECT_LE(text.size(), 4u * 1024 * 1024);
  EXPECT_EQ(text.size(), big.substr(0, 4 * 1024 * 1024).rfind('\n'));
  EXPECT_EQ(out[1]["text"], "ok\xef\xbf\xbd\xef\xbf\xbd");
  // Five 4 MiB reads: the fifth gets only what is left of the 16 MiB budget.
  auto five = scan_scene_texts(std::vector<std::string>(5, (t.dir / "big.ma").string()));
  std::size_t total = 0;
  for (auto& s : five) total += s["text"].get<std::string>().size();
  EXPECT_LE(total, 16u * 1024 * 1024);
  EXPECT_EQ(five.size(), 5u);
  // Only the first 256 paths are examined.
  write_file(t.dir / "small", "a");
  EXPECT_EQ(scan_scene_texts(std::vector<std::string>(300, (t.dir / "small").string())).size(), 256u);
}

}  // namespace
}  // namespace pmf
