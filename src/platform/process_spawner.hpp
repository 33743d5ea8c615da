#pragma once
// Starts programs from an argument vector (the program's path first), with
// no shell, the caller's environment and working folder, and no descriptor
// of this process but standard input, output and error: either one that
// runs on by itself, not waited for (the legacy application's uninstaller),
// or one run that is waited for with its output read (run_child).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmf::platform {

class ProcessSpawner {
 public:
  virtual ~ProcessSpawner() = default;
  // Throws std::system_error with the operating system's error when the
  // process cannot be created (no file, no access, not executable).
  virtual void spawn_detached(const std::vector<std::string>& argv) = 0;
};

// One run of a program that is waited for: its standard output handed over
// as it arrives, standard error sent to the null device, standard input
// empty, in a process group of its own. At the time limit, past the output
// bound, or when the reader asks to stop, the whole group is killed with
// SIGKILL and reaped.
struct ChildRun {
  std::vector<std::string> argv;  // argv[0]: the program's path, used as given
  std::chrono::milliseconds time_limit{std::chrono::minutes(20)};
  std::uint64_t output_limit = 1ULL << 30;
  // False ends the run (the reader has seen enough, or too much).
  std::function<bool(std::string_view chunk)> on_output;
};

struct ChildExit {
  int spawn_error = 0;             // errno when the program could not be started
  std::optional<int> exit_status;  // normal end
  std::optional<int> signal;       // ended by a signal (ours included)
  bool timed_out = false;
  bool output_exceeded = false;
};

// Blocks the calling thread until the child and its output are done.
ChildExit run_child(const ChildRun& run);

// Here: posix_spawn of argv[0] as given (no PATH search); the child is
// reaped by a short-lived waiter so that it never lingers as a zombie.
std::shared_ptr<ProcessSpawner> machine_process_spawner();

// Records every start and starts nothing; a test can make starts fail.
class RecordingSpawner : public ProcessSpawner {
 public:
  void spawn_detached(const std::vector<std::string>& argv) override;
  void fail_with(int err);  // 0: starts succeed again
  std::vector<std::vector<std::string>> started() const;

 private:
  mutable std::mutex mu_;
  int err_ = 0;
  std::vector<std::vector<std::string>> started_;
};

}  // namespace pmf::platform
