#pragma once
// What the setup sequence composes from several subsystems: the bridge's
// port range and the start-up take-up of interrupted work.
#include <cstdint>
#include <memory>

namespace pmf::context {
class AppContext;
}
namespace pmf::submission {
class AutopackagePipeline;
}

namespace pmf::app {

// The bridge's port range: 2546 to 2556, unless PMF_BRIDGE_PORTS names
// another ("FIRST-LAST", or "0" for any free port) so that tests running
// the whole application never fight over the real ports.
struct BridgePorts {
  std::uint16_t first = 2546;
  std::uint16_t last = 2556;
};
BridgePorts bridge_ports();

// The resume step: pending render submissions, then unfinished plug-in
// submissions (the start-up sweep, which bumps attempts); returns the two
// counts it logs.
struct ResumeCounts {
  std::uint64_t renders = 0;
  std::uint64_t plugins = 0;
};
ResumeCounts boot_resume_submissions(const std::shared_ptr<context::AppContext>& ctx,
                                     const std::shared_ptr<submission::AutopackagePipeline>& pipeline);

// The start-up task's take-up, whatever page is open or not: the
// interrupted uploads (each as its row's run, held where its row was paused),
// then the submissions. A page that connects later finds the runs listed and
// joins them; it starts none again.
void boot_take_up(const std::shared_ptr<context::AppContext>& ctx,
                  const std::shared_ptr<submission::AutopackagePipeline>& pipeline);

}  // namespace pmf::app
