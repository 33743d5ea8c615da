#pragma once
// The area's start: the hub's auto-download hook and the start-up task.
#include <functional>
#include <memory>

#include "auto_download/trigger.hpp"

namespace pmf::context {
class AppContext;
}
namespace pmf::realtime {
struct RealtimeHub;
}

namespace pmf::auto_download {

// Between building the hub and starting the realtime client: installs one
// trigger as the hub's hook and spawns the start-up task with a second one,
// around `resume` (the start-up resume of submissions, awaited once).
// Answers the hub's trigger.
std::shared_ptr<AutoDownloadTrigger> start_auto_download(realtime::RealtimeHub& hub,
                                                         const std::shared_ptr<context::AppContext>& ctx,
                                                         std::function<void()> resume);

}  // namespace pmf::auto_download
