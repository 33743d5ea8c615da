// What is already on disk: the folder scan, the counts of one job, and the
// reveal with the opener calls recorded by the headless desktop.
#include "auto_download/local_output.hpp"

#include <gtest/gtest.h>

#include "auto_download/output_dir.hpp"
#include "auto_download/reveal.hpp"
#include "autodl_fixture.hpp"
#include "headless_desktop.hpp"

namespace pmf::auto_download {
namespace {

namespace fs = std::filesystem;

using test::error_of;
using test::make_temp;
using test::write_file;

// The functions under test here take a path and a Tuning, so these tests need nothing but a
// temporary tree, made anew for each of them. Expected sizes come from the text handed to
// write_file: "12345" is a file of 5 bytes.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override { root = make_temp("pmf-autodl-tree"); }
  // The error_code overload keeps a failed cleanup from throwing out of TearDown. remove_all
  // deletes symlinks themselves and does not descend into their targets.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

// Folder 46 carries most of the rules. Its frames.part/f.exr counts (3 bytes), because the suffix
// matters on the file's own name and not on a folder above it; a.PART counts (1 byte), because the
// suffix is matched by case; ".part" and the linked z.exr do not. That gives 2 files and 4 bytes.
// Folder 43 drops out for having nothing finished, 45 because its file lies five folders down, 47
// for being a link.
TEST_F(Tree, ScanListsJobFoldersWithFinishedFiles) {
  write_file(root / "42" / "a.exr", "12345");
  write_file(root / "42_Scene" / "b.exr", "12");
  write_file(root / "42_Scene" / "c.exr.part", "123456789");
  // Neither this name nor "Job-42" yields a job id: the "job-" form is lower case and takes no
  // scene part.
  write_file(root / "job-42_Scene" / "x.exr");
  write_file(root / "Job-42" / "x.exr");
  write_file(root / "43" / "only.part");
  fs::create_directories(root / "44" / "empty");
  write_file(root / "45" / "a" / "b" / "c" / "d" / "e" / "deep.exr");
  write_file(root / "46" / "frames.part" / "f.exr", "123");
  write_file(root / "46" / ".part");
  write_file(root / "46" / "a.PART", "1");
  write_file(root / "elsewhere" / "z.exr", "zzzz");
  fs::create_directory_symlink(root / "elsewhere", root / "46" / "link");
  fs::create_directory_symlink(root / "elsewhere", root / "47");
  write_file(root / "48");  // a file, no folder

  auto s = scan_output_dirs(root, Tuning::production());
  EXPECT_FALSE(s.truncated);
  // Higher job ids come first; the two folders of job 42 stay separate entries, the bare id ahead
  // of the one with a scene.
  ASSERT_EQ(s.entries.size(), 3u);
  EXPECT_EQ(s.entries[0].folder, "46");
  EXPECT_EQ(s.entries[0].files, 2u);  // frames.part/f.exr and a.PART
  EXPECT_EQ(s.entries[0].bytes, 4u);
  EXPECT_EQ(s.entries[1].folder, "42");
  EXPECT_EQ(s.entries[1].bytes, 5u);
  EXPECT_EQ(s.entries[1].dir, (root / "42").string());
  EXPECT_EQ(s.entries[2].folder, "42_Scene");
  EXPECT_EQ(s.entries[2].files, 1u);
  // The unfinished c.exr.part beside it does not make the entry partial. That flag speaks of a
  // count cut short, not of downloads in progress.
  EXPECT_FALSE(s.entries[2].partial);
  // A root that does not exist gives an empty, complete answer rather than an error.
  EXPECT_EQ(scan_output_dirs(root / "missing", Tuning::production()).entries.size(), 0u);
  EXPECT_FALSE(scan_output_dirs(root / "missing", Tuning::production()).truncated);
}

// The download root is the user's choice and may be a link to the real
// folder; only entries below it are refused as links.
TEST_F(Tree, ScanFollowsADownloadRootThatIsALink) {
  write_file(root / "real" / "42" / "a.exr", "12345");
  write_file(root / "elsewhere" / "z.exr", "zz");
  fs::create_directory_symlink(root / "elsewhere", root / "real" / "43");
  fs::create_directory_symlink(root / "real", root / "root-link");
  auto s = scan_output_dirs(root / "root-link", Tuning::production());
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.entries[0].folder, "42");
  EXPECT_EQ(s.entries[0].files, 1u);
  // The answered path keeps the root as it was passed in; the link is not resolved into "real".
  EXPECT_EQ(s.entries[0].dir, (root / "root-link" / "42").string());
}

// Eight folders meet two caps: five may be kept, three answered. The answer is jobs 8, 7 and 6, so
// the caps must favour the highest ids whatever order the directory lists them in.
TEST_F(Tree, ScanCapsTruncate) {
  Tuning t = Tuning::production();
  t.kept_folders_cap = 5;
  t.answered_entries_cap = 3;
  for (int i = 1; i <= 8; ++i) write_file(root / std::to_string(i) / "f");
  auto s = scan_output_dirs(root, t);
  EXPECT_TRUE(s.truncated);
  ASSERT_EQ(s.entries.size(), 3u);
  EXPECT_EQ(s.entries[0].job_id, 8);
  EXPECT_EQ(s.entries[2].job_id, 6);

  // A folder at the file cap is whole; one entry more makes it partial.
  Tuning f = Tuning::production();
  f.files_per_folder_cap = 3;
  // This second root lies inside the first, but "cap" holds no job id and so adds no entry to
  // later scans of root.
  fs::path r2 = root / "cap";
  for (int i = 0; i < 3; ++i) write_file(r2 / "9" / ("f" + std::to_string(i)));
  auto whole = scan_output_dirs(r2, f);
  ASSERT_EQ(whole.entries.size(), 1u);
  EXPECT_EQ(whole.entries[0].files, 3u);
  EXPECT_FALSE(whole.entries[0].partial);
  EXPECT_FALSE(whole.truncated);
  write_file(r2 / "9" / "f3");
  auto part = scan_output_dirs(r2, f);
  EXPECT_TRUE(part.entries[0].partial);
  EXPECT_TRUE(part.truncated);

  // A spent budget or deadline stops the scan.
  Tuning b = Tuning::production();
  // Eight job folders and "cap" are more than two entries, so the budget runs out midway.
  b.scan_budget_entries = 2;
  EXPECT_TRUE(scan_output_dirs(root, b).truncated);
  Tuning d = Tuning::production();
  // A limit of zero has passed before the first folder is read, hence no entries at all, yet still
  // marked truncated.
  d.dirs_scan_deadline = std::chrono::milliseconds(0);
  auto late = scan_output_dirs(root, d);
  EXPECT_TRUE(late.truncated);
  EXPECT_TRUE(late.entries.empty());
}

TEST_F(Tree, CountsOfOneJobAtTheRealCap) {
  // 100 000 empty files and one more: the count stops at the cap.
  fs::path job = root / "42";
  fs::create_directories(job);
  for (int i = 0; i < 100'000; ++i) std::ofstream(job / std::to_string(i));
  Tuning t = Tuning::production();
  // Creating and walking this many files can be slow. The wide deadline leaves the file cap as the
  // one limit that can end the count.
  t.counts_deadline = std::chrono::minutes(5);
  auto c = count_local_outputs({job}, t);
  EXPECT_EQ(c.files, 100'000u);
  EXPECT_FALSE(c.files_capped);
  // This is the 100 001st entry, but an unfinished one, so it neither counts nor sets the flag.
  // The finished file after it does set the flag, while the number stays at the cap.
  std::ofstream(job / "more.part");
  EXPECT_FALSE(count_local_outputs({job}, t).files_capped);
  std::ofstream(job / "more.exr");
  c = count_local_outputs({job}, t);
  EXPECT_EQ(c.files, 100'000u);
  EXPECT_TRUE(c.files_capped);
}

// The candidates are tried as 42_Scene, 42, job-42. The first holds only a .part file and the
// second does not exist, so the third answers with its 3 bytes.
TEST_F(Tree, CountsPickTheFirstFolderWithFinishedFiles) {
  write_file(root / "42_Scene" / "a.exr.part");
  write_file(root / "job-42" / "a.exr", "abc");
  auto c = count_local_outputs(job_folder_candidates(root, 42, "42_Scene"), Tuning::production());
  EXPECT_EQ(c.dir, (root / "job-42").string());
  EXPECT_EQ(c.files, 1u);
  EXPECT_EQ(c.bytes, 3u);
  auto none = count_local_outputs(job_folder_candidates(root, 7, "7"), Tuning::production());
  EXPECT_EQ(none.dir, std::nullopt);
  // With no folder found the JSON still has its full set of members, with dir as null and not an
  // empty string.
  EXPECT_EQ(local_output_counts_json(none).dump(),
            R"({"present":false,"dir":null,"files":0,"bytes":0,"filesCapped":false})");
}

// The tree holds the ways out of the download folder: "rootx", whose path starts with the same
// characters as "root", and "away", a link inside the folder that points outside. The root is
// stored in the config because reveal_in_folder takes no root argument and looks it up through the
// context.
class Reveal : public test::LocalContext {
 protected:
  void SetUp() override {
    LocalContext::SetUp();
    root = dir / "root";
    write_file(root / "42" / "a.exr");
    write_file(dir / "rootx" / "b.exr");
    write_file(dir / "outside" / "c.exr");
    fs::create_directory_symlink(dir / "outside", root / "42" / "away");
    ctx->realtime_store.set_auto_download_config(true, root.string());
  }
  // Plain pairs can be compared and printed by gtest without operators for OpenerCall.
  std::vector<std::pair<int, std::string>> calls() const {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& c : desktop.opener_calls()) out.emplace_back(static_cast<int>(c.kind), c.target);
    return out;
  }
  fs::path root;
  shell::HeadlessDesktop desktop;
};

TEST_F(Reveal, OnlyInsideTheDownloadFolder) {
  using K = shell::HeadlessDesktop::OpenerCall::Kind;
  // The opener gets resolved paths, and the temporary directory may itself be reached through a
  // link, so the expected values start from the canonical root.
  const std::string canon = fs::canonical(root).string();
  reveal_in_folder(*ctx, desktop, root.string());
  reveal_in_folder(*ctx, desktop, (root / "42" / "a.exr").string());
  // The ".." is folded away before the check and the call. A folder is opened as a path, while a
  // file is revealed in its folder.
  reveal_in_folder(*ctx, desktop, (root / "42" / ".." / "42").string());
  EXPECT_EQ(calls(), (std::vector<std::pair<int, std::string>>{
                         {int(K::path), canon}, {int(K::reveal), canon + "/42/a.exr"}, {int(K::path), canon + "/42"}}));
  struct Case {
    std::string path, code;
  } refused[] = {
      {(root / ".." / "outside" / "c.exr").string(), "shell.path-not-allowed"},
      {(root / "42" / "away" / "c.exr").string(), "shell.path-not-allowed"},
      {(dir / "rootx" / "b.exr").string(), "shell.path-not-allowed"},
      {(root / "missing.exr").string(), "shell.path-not-found"},
  };
  for (const auto& c : refused) {
    auto e = error_of([&] { reveal_in_folder(*ctx, desktop, c.path); });
    EXPECT_EQ(pmf::command::code_text(e.code), c.code) << c.path;
    if (e.code == pmf::command::Code::shell_path_not_found) {
      EXPECT_EQ(e.message.rfind(c.path + ": ", 0), 0u) << e.message;
    }
  }
  // Still the three calls from above: a refused path does not reach the opener.
  EXPECT_EQ(calls().size(), 3u);

  // The requested folder "outside" exists. The error names the download folder instead, since
  // without it there is nothing to check the path against.
  fs::remove_all(root);
  auto gone = error_of([&] { reveal_in_folder(*ctx, desktop, (dir / "outside").string()); });
  EXPECT_EQ(gone.code, pmf::command::Code::shell_path_not_found);
  EXPECT_EQ(gone.message.rfind("download folder " + root.string() + ": ", 0), 0u) << gone.message;

  // No folder stored: refused even while a default could be made.
  ctx->realtime_store.set_auto_download_config(true, std::nullopt);
  EXPECT_EQ(error_of([&] { reveal_in_folder(*ctx, desktop, dir.string()); }).code,
            pmf::command::Code::shell_no_download_folder);
}

TEST_F(Reveal, LogFolder) {
  using K = shell::HeadlessDesktop::OpenerCall::Kind;
  fs::path logs = dir / "state" / "logs";
  // Asking for the path creates nothing; opening it makes both missing levels first.
  EXPECT_EQ(log_dir_get(logs), logs.string());
  EXPECT_FALSE(fs::exists(logs));
  open_log_dir(desktop, logs);
  EXPECT_TRUE(fs::is_directory(logs));
  EXPECT_EQ(calls(), (std::vector<std::pair<int, std::string>>{{int(K::path), logs.string()}}));
  EXPECT_EQ(error_of([&] { log_dir_get(std::nullopt); }).code, pmf::command::Code::shell_no_log_dir);
  EXPECT_EQ(error_of([&] { open_log_dir(desktop, std::nullopt); }).code, pmf::command::Code::shell_no_log_dir);
  // Where the folder lies depends on the machine, so only its last component is checked.
  auto resolved = resolve_log_dir();
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->filename(), "logs");
}

}  // namespace
}  // namespace pmf::auto_download
