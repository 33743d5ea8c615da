// A test process keeps the farm emulator's data in a run folder of its own:
// one that ends leaves nothing, one stopped by SIGTERM removes it on the way,
// and what one killed with SIGKILL (a CTest timeout) leaves, the next run
// removes, while the folder of a run still going stays.
#include "support/run_folder.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/farm_emulator_process.hpp"
#include "support/test_child.hpp"

namespace pmf::test {
namespace {
namespace fs = std::filesystem;

constexpr const char* kChildEnv = "PMF_TEST_RUN_FOLDER_CHILD";

// This binary again as a run of its own with `base` as its temporary folder,
// running the child test `name`; `note` is where it writes what it made.
pid_t start_run(const fs::path& base, const std::string& name, const fs::path& note) {
  const std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", base.c_str(), 1);
  const pid_t pid = spawn_test_child("RunFolderChild." + name, kChildEnv, note.string());
  ::setenv("TMPDIR", saved.c_str(), 1);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// The farm's data folder a running child wrote into its note.
fs::path farm_data_of(const fs::path& note) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string line;
  while (!(std::ifstream(note) >> line) || line.empty()) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "the child never started its farm";
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return line;
}

TEST(RunFolder, AKilledRunLeavesItsFarmDataToTheNextRunAndAStoppedOneLeavesNothing) {
  const fs::path base = temp_folder("pmf-runs");
  const fs::path notes = temp_folder("pmf-run-notes");
  struct Removed {
    std::vector<fs::path> dirs;
    ~Removed() {
      std::error_code ec;
      for (const auto& d : dirs) fs::remove_all(d, ec);
    }
  } removed{{base, notes}};
  struct Case {
    int signal;
    bool left_behind;
  };
  for (const Case c : {Case{SIGKILL, true}, Case{SIGTERM, false}}) {
    SCOPED_TRACE(::strsignal(c.signal));
    const fs::path note = notes / std::to_string(c.signal);
    const pid_t farming = start_run(base, "StartsAFarmAndWaits", note);
    ASSERT_GT(farming, 0);
    const fs::path data = farm_data_of(note);
    ASSERT_FALSE(data.empty());
    const fs::path folder = data.parent_path();
    EXPECT_EQ(folder.parent_path(), base);
    EXPECT_EQ(folder.filename(), "pmf-run-" + std::to_string(farming));

    // Another run meanwhile leaves the running one's folder as it is.
    const pid_t other = start_run(base, "EndsAtOnce", notes / "other");
    ASSERT_GT(other, 0);
    EXPECT_EQ(wait_for(other), 0);
    EXPECT_EQ(entries(base), std::vector<std::string>{folder.filename().string()});

    ::kill(farming, c.signal);
    const int status = wait_for(farming);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
    EXPECT_EQ(fs::exists(data), c.left_behind);

    const pid_t next = start_run(base, "EndsAtOnce", notes / "next");
    ASSERT_GT(next, 0);
    EXPECT_EQ(wait_for(next), 0);
    EXPECT_EQ(entries(base), std::vector<std::string>{}) << "the next run leaves nothing behind";
  }
}

TEST(RunFolderChild, StartsAFarmAndWaits) {
  const char* note = std::getenv(kChildEnv);
  if (!note) GTEST_SKIP() << "runs only as the child above";
  FarmEmulatorProcess farm;
  std::ofstream(std::string(note) + ".part") << farm.data_dir() << "\n";
  fs::rename(std::string(note) + ".part", note);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(RunFolderChild, EndsAtOnce) {
  if (!std::getenv(kChildEnv)) GTEST_SKIP() << "runs only as the child above";
  std::ofstream(temp_folder("pmf-something") / "data") << "written";
}

}  // namespace
}  // namespace pmf::test
