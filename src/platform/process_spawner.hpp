#pragma once
// Starts a program that runs on by itself: an argument vector (the program's
// path first), no shell, the caller's environment and working folder, and
// no wait. The legacy application's uninstaller is started this way.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pmf::platform {

class ProcessSpawner {
 public:
  virtual ~ProcessSpawner() = default;
  // Throws std::system_error with the operating system's error when the
  // process cannot be created (no file, no access, not executable).
  virtual void spawn_detached(const std::vector<std::string>& argv) = 0;
};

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
