#pragma once
// Between the driver and the package stages: the sidecar checks, the
// account check and profile, the claim of the in-flight row, the queue
// copies of a post, then the package route.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/records.hpp"
#include "submission/driver.hpp"
#include "submission/sidecars.hpp"
#include "util/locked.hpp"

namespace pmf::submission {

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

struct PrepareDeps {
  const state::RenderJobStore& store;
  // The profile through a client pinned to the key; throws on failure.
  std::function<api::Profile(const std::string& account_key)> fetch_profile;
  std::function<std::optional<std::string>()> current_account_key;
  // Done, a refusal of its own (Failed), or throws a stage's CmdError.
  std::function<AttemptOutcome(const RouteInputs&)> route;
};

inline constexpr const char* kNotAbsoluteText =
    "the scene path the plugin sent is not an absolute path — submit again from the plugin";

// The scene's extension in ASCII lower case, without the dot.
std::string scene_extension(const std::string& scene_path);

AttemptOutcome prepare_submission(const PrepareArgs& args, PrepareDeps& deps);

}  // namespace pmf::submission
