#pragma once
// Every test and benchmark process keeps what it writes under one folder of
// its own, "pmf-run-<pid>" in the temporary folder: TMPDIR points
// there from before main, so the folders a test makes with
// temp_directory_path() land in it, and it is removed when the process ends
// (at exit, or on SIGINT, SIGTERM and SIGHUP). A process that cannot remove it
// (SIGKILL: a CTest timeout sends it) leaves it to the next test or benchmark
// process, which removes every such folder whose process is gone. A process
// started inside a run (a child run of the test binary; a test of make test,
// whose run folder tools/run-tests makes) keeps to that run's folder.
// The page's end-to-end runs follow the same rule (tests/ui/e2e_env.mjs).
#include <filesystem>
#include <string_view>

namespace pmf::test {

// This process's folder in the temporary folder it was started with.
const std::filesystem::path& run_folder();

// `base` when it is the run folder or inside it; else a run folder of this
// process made in `base` (removed the same way), for data kept elsewhere on
// purpose, such as the farm emulator's in /dev/shm.
std::filesystem::path run_folder_under(const std::filesystem::path& base);

// A new folder "<stem>-XXXXXX" in the temporary folder (within the run
// folder); throws when it cannot be made.
std::filesystem::path temp_folder(std::string_view stem);

}  // namespace pmf::test
