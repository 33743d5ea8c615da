/*
 * Connects automatic download to the hub and runs the start-up task in the background, each with a
 * trigger, and so a memo of answers, of its own.
 */
#include "auto_download/start.hpp"

#include "auto_download/boot.hpp"
#include "realtime/hub.hpp"
#include "util/runtime.hpp"

namespace pmf::auto_download {

std::shared_ptr<AutoDownloadTrigger> start_auto_download(realtime::RealtimeHub& hub,
                                                         const std::shared_ptr<context::AppContext>& ctx,
                                                         std::function<void()> resume) {
  auto hook = new_auto_download_trigger(ctx);
  hub.autodl = hook;
  std::shared_ptr<const AutoDownloadTrigger> boot = new_auto_download_trigger(ctx);
  // The task owns both captures, so it does not depend on this call's arguments.
  util::Runtime::shared().spawn([boot, resume = std::move(resume)] { run_startup_task(*boot, resume); });
  return hook;
}

}  // namespace pmf::auto_download
