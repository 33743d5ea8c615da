#include "app/setup_services.hpp"

#include <string_view>

#include "app/app.hpp"
#include "context/app_context.hpp"
#include "dcc/submit/submission_registry.hpp"
#include "log/log.hpp"
#include "render/cmd.hpp"
#include "render/resume.hpp"
#include "util/error.hpp"

namespace pmf::app {

namespace {
constexpr std::string_view kTarget = "pmf_desktop_lib";
}

struct AutopackagePipeline {
  std::filesystem::path autopack_dir;
  std::shared_ptr<context::AppContext> ctx;
  std::shared_ptr<dcc::SubmissionRegistry> registry;
};

struct AutoDownloadTrigger {
  std::shared_ptr<context::AppContext> ctx;
};

std::shared_ptr<AutopackagePipeline> build_autopackage_pipeline(const std::filesystem::path& autopack_dir,
                                                                const std::shared_ptr<context::AppContext>& ctx,
                                                                const std::shared_ptr<dcc::SubmissionRegistry>& reg) {
  return std::make_shared<AutopackagePipeline>(AutopackagePipeline{autopack_dir, ctx, reg});
}

std::shared_ptr<BridgeHandle> start_plugin_bridge(App&, const std::filesystem::path&, const std::string&,
                                                  const std::shared_ptr<context::AppContext>&,
                                                  const std::shared_ptr<AutopackagePipeline>&) {
  throw Error("the bridge server is not part of this build yet");
}

std::shared_ptr<AutoDownloadTrigger> new_auto_download_trigger(const std::shared_ptr<context::AppContext>& ctx) {
  return std::make_shared<AutoDownloadTrigger>(AutoDownloadTrigger{ctx});
}

ResumeCounts boot_resume_submissions(const std::shared_ptr<context::AppContext>& ctx,
                                     const std::shared_ptr<AutopackagePipeline>&) {
  // resume_inflight joins here with the plug-in submission pipeline.
  ResumeCounts c;
  c.renders = render::pending_render_resume(render::context_render_driver(*ctx));
  if (c.renders != 0)
    log::info(kTarget, "resumed " + std::to_string(c.renders) + " pending render submission(s)");
  if (c.plugins != 0)
    log::info(kTarget, "finished " + std::to_string(c.plugins) + " plugin submission(s) a previous session closed on");
  return c;
}

void run_startup_task(std::shared_ptr<AutoDownloadTrigger> trigger, std::shared_ptr<context::AppContext> ctx,
                      std::shared_ptr<AutopackagePipeline> pipeline) {
  // autodl_boot_nudge runs the resume step exactly once; autodl_boot_reverify
  // follows with a 30 s base delay and 8 attempts.
  boot_resume_submissions(ctx, pipeline);
  trigger.reset();
}

std::uint64_t render_resume_all_for_page(context::AppContext& ctx, const AutopackagePipeline&) {
  // The pipeline's resume_inflight becomes the second step once it is there.
  return render::render_resume_all(ctx);
}

}  // namespace pmf::app
