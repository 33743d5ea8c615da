#pragma once
// The package route of one attempt: the scene's 3D program from its
// extension, the plug-in's manifest fast path, or an enumerator (whose
// interpreter only a PMF_* variable names), and the stages in order.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dcc/kind.hpp"
#include "submission/enumerate.hpp"
#include "submission/manifest.hpp"
#include "submission/payload.hpp"
#include "submission/prepare.hpp"

namespace pmf::submission {

struct SceneKind {
  dcc::DccKind kind;
  const char* display;
};
// By the lower-cased extension; none for any other.
std::optional<SceneKind> scene_kind_of(std::string_view extension);

// The stages the route runs; each throws CmdError on failure.
struct RouteStages {
  std::function<void(const std::vector<PlanEntry>&)> upload_package;
  std::function<SidecarKeys()> upload_sidecars;
  std::function<std::int64_t(render::RenderRequest)> enqueue;  // the farm job id
  std::function<std::optional<std::string>(const char*)> env;  // the process environment
  EnumeratorLimits limits;
};

// The enumerator the environment names for this scene, or none.
std::unique_ptr<SceneEnumerator> enumerator_for(const std::string& extension, const RouteStages& stages);

// Done, a kind-0 refusal (Failed), or throws a stage's CmdError.
AttemptOutcome run_package_route(const RouteInputs& in, const RouteStages& stages);

// The plan's entries through the stages to a queued job (the enumerator road).
std::int64_t run_submission_stages(const RouteInputs& in, SceneEnumerator& enumerator, dcc::DccKind kind,
                                   const RouteStages& stages);

}  // namespace pmf::submission
