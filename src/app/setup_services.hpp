#pragma once
// The services of other subsystems that the setup sequence and the shell
// call. Each subsystem fills its entry here when it lands; until then an
// entry does what its caller copes with (the bridge does not start, the
// tasks have nothing to do, a management request is dropped).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace pmf::context {
class AppContext;
}
namespace pmf::dcc {
class SubmissionRegistry;
}

namespace pmf::app {

class App;

// The plug-in submission pipeline (opaque to the shell).
struct AutopackagePipeline;
std::shared_ptr<AutopackagePipeline> build_autopackage_pipeline(const std::filesystem::path& autopack_dir,
                                                                const std::shared_ptr<context::AppContext>& ctx,
                                                                const std::shared_ptr<dcc::SubmissionRegistry>& reg);

// The running bridge server; releasing it stops the server.
struct BridgeHandle {
  std::string address;  // "127.0.0.1:2546"
  std::shared_ptr<void> server;
};
// Binds the first free port from 2546 to 2556 and writes the discovery file;
// throws pmf::Error with the cause.
std::shared_ptr<BridgeHandle> start_plugin_bridge(App& app, const std::filesystem::path& product_dir,
                                                  const std::string& autopack_dir_text,
                                                  const std::shared_ptr<context::AppContext>& ctx,
                                                  const std::shared_ptr<AutopackagePipeline>& pipeline);

// Automatic download state built on the context (opaque to the shell).
struct AutoDownloadTrigger;
std::shared_ptr<AutoDownloadTrigger> new_auto_download_trigger(const std::shared_ptr<context::AppContext>& ctx);

// The body of the start-up task: auto-download start pass with the resume
// step inside, then the re-verification (30 s base delay, 8 attempts).
void run_startup_task(std::shared_ptr<AutoDownloadTrigger> trigger, std::shared_ptr<context::AppContext> ctx,
                      std::shared_ptr<AutopackagePipeline> pipeline);
// The resume step: pending render submissions, then unfinished plug-in
// submissions; returns the two counts it logs.
struct ResumeCounts {
  std::uint64_t renders = 0;
  std::uint64_t plugins = 0;
};
ResumeCounts boot_resume_submissions(const std::shared_ptr<context::AppContext>& ctx,
                                     const std::shared_ptr<AutopackagePipeline>& pipeline);
// The page's `render_resume_all`: the same two steps; answers the rows sent.
std::uint64_t render_resume_all_for_page(context::AppContext& ctx, const AutopackagePipeline& pipeline);

}  // namespace pmf::app
