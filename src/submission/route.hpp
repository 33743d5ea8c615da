#pragma once
// The package route of one attempt: the scene's 3D program from its
// extension, the plug-in's manifest fast path, or an enumerator (whose
// interpreter only a PMF_* variable names), and the stages in order.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "dcc/kind.hpp"
#include "submission/enumerate.hpp"
#include "submission/manifest.hpp"
#include "submission/payload.hpp"
#include "submission/sidecars.hpp"
#include "submission/types.hpp"
#include "util/locked.hpp"

namespace pmf::context {
class AppContext;
}

namespace pmf::submission {

class SubmissionRegistry;
class SubmissionControl;

// What the route of one attempt works with.
struct RouteInputs {
  std::string scene_path;
  std::string extension;  // ASCII lower case, no dot
  std::string sid;
  std::string account_key;
  std::string project_prefix;
  std::string user_name;
  FilesSidecar files;
  // The render driver's note: the job id of the queue row it wrote.
  std::shared_ptr<util::Locked<std::optional<std::string>>> note;
};

struct SceneKind {
  dcc::DccKind kind;
  const char* display;
};
// By the lower-cased extension; none for any other.
std::optional<SceneKind> scene_kind_of(std::string_view extension);
// What the words of a scene only checked take: its files ("count"), their
// "bytes" and its "program" (the scene's by its extension).
util::Json packaged_params(const PackageCount& packaged, const std::string& scene);

// What the stages use of the application, the same for every attempt.
struct StageServices {
  context::AppContext& app;      // the upload's byte budget, ledger, pause switch and leases; the queue's store
  SubmissionRegistry& registry;  // the upload's progress
  std::chrono::milliseconds release_limit;                            // bounds every give-back of the lease
  const std::function<std::optional<std::string>(const char*)>& env;  // the process environment
  const EnumeratorLimits& limits;
  // The artist's hold on this attempt from its row; none: nobody steers it.
  SubmissionControl* control = nullptr;
};

// The stages of one attempt, each through the client pinned to the
// submitting account; each throws CmdError on failure.
struct RouteStages {
  api::ApiClient client;
  const StageServices& services;

  // The plan's files into the account's space under the project's lease
  // (upload_submission_package), their progress on the submission's record.
  void upload_package(const RouteInputs& in, const std::vector<PlanEntry>& entries) const;
  // The sidecars signed and sent (upload_sidecars).
  SidecarKeys upload_sidecars(const RouteInputs& in) const;
  // The request into the render queue under a frozen key and sent once
  // (enqueue_render_job); the farm job id.
  std::int64_t enqueue(const RouteInputs& in, render::RenderRequest request) const;
};

// The enumerator the environment names for this scene, or none.
std::unique_ptr<SceneEnumerator> enumerator_for(const std::string& extension, const StageServices& services);

// Done, a kind-0 refusal (Failed), or throws a stage's CmdError.
AttemptOutcome run_package_route(const RouteInputs& in, const RouteStages& stages);

// The plan's entries through the stages to a queued job (the enumerator road).
std::int64_t run_submission_stages(const RouteInputs& in, SceneEnumerator& enumerator, dcc::DccKind kind,
                                   const RouteStages& stages);

}  // namespace pmf::submission
