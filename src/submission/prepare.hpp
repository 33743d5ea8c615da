#pragma once
// Between the driver and the package stages: the sidecar checks, the
// account check and profile, the claim of the in-flight row, the queue
// copies of a post, then the package route.
#include <chrono>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "api/records.hpp"
#include "submission/driver.hpp"
#include "submission/route.hpp"

namespace pmf::submission {

// What preparation asks beyond its store: the account's answers from the
// farm, and the package route. AttemptPreparation below is the pipeline's.
class PrepareSteps {
 public:
  virtual ~PrepareSteps() = default;
  // The profile through a client pinned to the key; throws on failure.
  virtual api::Profile fetch_profile(const std::string& account_key) = 0;
  virtual std::optional<std::string> current_account_key() = 0;
  // Done, a refusal of its own (Failed), or throws a stage's CmdError.
  virtual AttemptOutcome route(const RouteInputs& in) = 0;
};

struct PrepareDeps {
  const state::RenderJobStore& store;
  PrepareSteps& steps;
};

inline constexpr const char* kNotAbsoluteText =
    "the scene path the plugin sent is not an absolute path — submit again from the plugin";

// The scene's extension in ASCII lower case, without the dot.
std::string scene_extension(const std::string& scene_path);

AttemptOutcome prepare_submission(const PrepareArgs& args, PrepareDeps& deps);

// One attempt's preparation as the pipeline runs it: every farm exchange
// through the submission's watched client, and the package route's stages
// through that client pinned to the submitting account.
class AttemptPreparation final : public Preparation, public PrepareSteps {
 public:
  // `profile_limit`: a post's profile read ends there (none: the client's own limit).
  AttemptPreparation(const state::RenderJobStore& store, api::ApiClient watched,
                     std::optional<std::chrono::milliseconds> profile_limit, const StageServices& services);

  // prepare_submission over these steps.
  AttemptOutcome prepare(const PrepareArgs& args) override;
  api::Profile fetch_profile(const std::string& account_key) override;
  std::optional<std::string> current_account_key() override;
  // run_package_route.
  AttemptOutcome route(const RouteInputs& in) override;

 private:
  const state::RenderJobStore& store_;
  api::ApiClient watched_;
  std::optional<std::chrono::milliseconds> profile_limit_;
  const StageServices& services_;
};

}  // namespace pmf::submission
