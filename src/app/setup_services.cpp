#include "app/setup_services.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "context/app_context.hpp"
#include "log/log.hpp"
#include "render/resume.hpp"
#include "submission/pipeline.hpp"
#include "transfer_commands/upload/boot_resume.hpp"
#include "util/error.hpp"

namespace pmf::app {

namespace {
constexpr std::string_view kLogTarget = "pmf_desktop_lib";
}

BridgePorts bridge_ports() {
  BridgePorts out;
  const char* v = std::getenv("PMF_BRIDGE_PORTS");
  if (!v || !*v) return out;
  const std::string text(v);
  const auto dash = text.find('-');
  try {
    const unsigned long first = std::stoul(text.substr(0, dash));
    const unsigned long last = dash == std::string::npos ? first : std::stoul(text.substr(dash + 1));
    if (first <= last && last <= 65535)
      return BridgePorts{static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)};
  } catch (const std::exception&) {
    // Not a number: told below.
  }
  log::warn(kLogTarget, "PMF_BRIDGE_PORTS ignored: " + text);
  return out;
}

ResumeCounts boot_resume_submissions(const std::shared_ptr<context::AppContext>& ctx,
                                     const std::shared_ptr<submission::AutopackagePipeline>& pipeline) {
  ResumeCounts c;
  c.renders = render::pending_render_resume(render::context_render_driver(*ctx));
  // After the render rows: a plug-in row whose queue copy was still pending
  // then finds it sent.
  if (pipeline) c.plugins = submission::resume_inflight(*pipeline, submission::ResumeCause::startup);
  if (c.renders != 0) log::info(kLogTarget, "resumed " + std::to_string(c.renders) + " pending render submission(s)");
  if (c.plugins != 0)
    log::info(kLogTarget,
              "finished " + std::to_string(c.plugins) + " plugin submission(s) a previous session closed on");
  return c;
}

void boot_take_up(const std::shared_ptr<context::AppContext>& ctx,
                  const std::shared_ptr<submission::AutopackagePipeline>& pipeline) {
  // The uploads first: their take-up registers its runs without waiting on
  // them and leaves the kept submissions' files to those, so a kept
  // submission that waits (paused, or for the farm) holds no upload up.
  try {
    transfer_commands::upload::boot_resume_uploads(ctx, nullptr);
  } catch (const std::exception& e) {
    // The rows stay interrupted: the page's take-up, or a row's own Resume, tries again.
    log::warn(kLogTarget, "start-up: interrupted uploads not taken up — they wait for the page",
              {log::display("error", util::error_chain_text(e))});
  }
  boot_resume_submissions(ctx, pipeline);
}

}  // namespace pmf::app
