#pragma once
// A claim that one process at a time holds on a file's path: work several
// processes could each start on shared data (the take-up of interrupted
// transfers on one data folder) goes to the one that holds it. The system
// lets it go when the holder ends, killed or not. Within a process every
// taker of a path shares the one claim, so only other processes are kept out.
#include <filesystem>
#include <memory>

namespace pmf::platform {

class ProcessClaim {
 public:
  ~ProcessClaim();
  ProcessClaim(const ProcessClaim&) = delete;
  ProcessClaim& operator=(const ProcessClaim&) = delete;

  // The claim on `path` (the file is made when missing), shared with every
  // other holder in this process; none while another process holds it.
  // Throws pmf::util::Error when the file cannot be opened or locked for
  // another reason. The claim lasts as long as one of its holders.
  static std::shared_ptr<ProcessClaim> take(const std::filesystem::path& path);

  struct Impl;

 private:
  explicit ProcessClaim(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pmf::platform
