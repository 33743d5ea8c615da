#pragma once
// One snapshot of the executable names of the running processes ("maya.exe",
// "Cinema 4D.exe"). Blocking. A snapshot that cannot be taken throws
// pmf::util::Error; a process that ends during the walk is simply not listed.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pmf::platform {

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  virtual std::vector<std::string> executable_names() = 0;
};

// A process of that id runs on this machine (one of another user's
// included). An id reused since is a false yes, never a false no.
bool process_runs(std::uint32_t pid);

// Here: the last component of /proc/<pid>/exe, else the process's comm
// where the link cannot be read.
std::shared_ptr<ProcessList> machine_process_list();

// Forwards to another list; a test makes snapshots fail, or runs a hook
// once each snapshot is taken (on the snapshotting thread), and counts them.
class FaultyProcessList : public ProcessList {
 public:
  explicit FaultyProcessList(std::shared_ptr<ProcessList> target = machine_process_list())
      : target_(std::move(target)) {}
  void fail_snapshots(bool on);
  // The hook gets the 1-based number of the snapshot just taken (or failed).
  void set_hook(std::function<void(int)> hook);
  int snapshots() const;

  std::vector<std::string> executable_names() override;

 private:
  std::shared_ptr<ProcessList> target_;
  mutable std::mutex mu_;
  bool fail_ = false;
  int count_ = 0;
  std::function<void(int)> hook_;
};

}  // namespace pmf::platform
