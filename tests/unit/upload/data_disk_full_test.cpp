// An upload run whose ledger's disk (the data folder's) is full: every file's
// ledger write fails, the run is poisoned, and its reason says the cause.
// The ledger lives on a small tmpfs of a child process of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "support/full_folder.hpp"
#include "support/test_child.hpp"
#include "upload_test_util.hpp"

namespace {

constexpr const char* kFullDataVariable = "PMF_TEST_FULL_DATA";

// Before main, while the process has no other thread: the child's ledger folder.
const bool g_full_data_mounted = [] {
  const char* dir = std::getenv(kFullDataVariable);
  return dir && pmf::test::mount_small_folder(dir, 1024 * 1024);
}();

}  // namespace

namespace pmf::test {

TEST_F(UploadTest, DataDiskFullChild) {
  const char* dir = std::getenv(kFullDataVariable);
  if (!dir) GTEST_SKIP() << "only as the child of UploadDataDiskFull";
  if (!g_full_data_mounted) {
    std::ofstream(std::string(dir) + ".skip") << "no mount namespace";
    GTEST_SKIP() << "this system forbids a mount namespace";
  }
  store_ = std::make_unique<state::ResumeStore>(state::ResumeStore::open(std::string(dir) + "/resume.sqlite3"));
  fill_disk(std::string(dir) + "/fill");
  std::vector<up::UploadFileSpec> files;
  for (int i = 0; i < 25; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    files.push_back(spec(name, dir_.write(name, 1000 + i)));
  }
  auto run = engine(files);
  auto result = up::run_project_upload(*run->orch, files);
  EXPECT_EQ(result.state.kind, up::UploadRunState::Kind::failed) << up::debug_text(result.state);
  EXPECT_EQ(result.failed_reason, "transfers.data-disk-full");
  EXPECT_EQ(run->last_event().failed_reason, "transfers.data-disk-full");
}

TEST(UploadDataDiskFull, ARunPoisonedByAFullDataFolderSaysSo) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("pmf-full-ledger-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  const pid_t child = spawn_test_child("UploadTest.DataDiskFullChild", kFullDataVariable, dir);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const bool skipped = std::filesystem::exists(dir + ".skip");
  std::filesystem::remove_all(dir);
  std::filesystem::remove(dir + ".skip");
  if (skipped) GTEST_SKIP() << "this system forbids a mount namespace";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's run failed (its output is above)";
}

}  // namespace pmf::test
