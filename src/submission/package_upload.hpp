#pragma once
// The upload phase of one plug-in submission: every plan entry into the
// account's space under the project's shared lease, progress to the status
// record, and the run's end turned into success or one CmdError. A run that
// ends unconfirmed, or is left half-way, gives the lease back early.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "bridge/submitter.hpp"
#include "command/cmd_error.hpp"
#include "submission/manifest.hpp"
#include "transport/progress.hpp"
#include "transport/upload/engine.hpp"

namespace pmf::context {
class AppContext;
}

namespace pmf::submission {

class SubmissionControl;

struct PackageUploadCtx {
  std::string project_prefix;
  api::ApiClient client;     // pinned to the submitting account
  context::AppContext& app;  // byte budget, upload ledger, pause switch, shared leases
  transport::ProgressSink progress;
  std::chrono::milliseconds release_limit{10000};  // every give-back is bounded by this
  SubmissionControl* control = nullptr;            // its hold from the row and the sign-out's;
                                                   // none: the run is not listed
};

// None on success, else the outcome table's error.
std::optional<command::CmdError> upload_run_error(const transport::upload::UploadRunResult& r);

// A run that stopped short of its end by the line's or the farm's trouble
// (files unsent, the completion unconfirmed), or held back by another
// machine's lease on the space: the application holds all it needs to
// finish it later. Its code is "render.upload-incomplete", or
// "render.upload-locked" for the lease.
class UploadUnfinished : public command::CmdError {
 public:
  explicit UploadUnfinished(command::CmdError e, std::optional<command::Code> run_reason = std::nullopt)
      : command::CmdError(std::move(e)), run_reason(run_reason) {}
  std::optional<command::Code> run_reason;  // the run's recorded code, if any
};

// What a run stopped short waits for, by its recorded code: a line too
// slow ("net.slow"), a farm or storage that answered it cannot serve now
// ("api.busy"), else the connection ("net.unreachable").
command::Code unfinished_waits_for(const UploadUnfinished& e);

// The code of a run that a sign-out stopped: kept for its account.
inline constexpr command::Code kStoppedBySignOut = bridge::kStoppedBySignOutCode;

// Throws CmdError on failure (UploadUnfinished for a run stopped short, with
// kStoppedBySignOut when a sign-out stopped it).
void upload_submission_package(const std::vector<PlanEntry>& entries, PackageUploadCtx& ctx);

// Gives the lease back within `limit`: the farm's answer, or the error text
// ("lease release timed out after 10s").
struct ReleaseOutcome {
  std::optional<bool> released;
  std::string error;
};
ReleaseOutcome release_lease_bounded(const api::ApiClient& client, const std::string& prefix_with_slash,
                                     const std::string& token, std::chrono::milliseconds limit);

// Held from joining the lease to the run's normal end; dropped while still
// armed (a failure escaped), it gives the lease back from a background task
// when this run alone holds it and the token cell is free at that moment.
class PluginLeaseGuard {
 public:
  PluginLeaseGuard(std::unique_ptr<transport::upload::SharedLeaseHolder> holder, std::string project_prefix,
                   api::ApiClient client, std::chrono::milliseconds limit);
  ~PluginLeaseGuard();
  PluginLeaseGuard(const PluginLeaseGuard&) = delete;
  PluginLeaseGuard& operator=(const PluginLeaseGuard&) = delete;
  const transport::upload::SharedLeaseHolder& holder() const { return *holder_; }
  void disarm() { armed_ = false; }

 private:
  std::unique_ptr<transport::upload::SharedLeaseHolder> holder_;
  std::string project_prefix_;
  api::ApiClient client_;
  std::chrono::milliseconds limit_;
  bool armed_ = true;
};

void release_dropped_plugin_lease(const api::ApiClient& client, const std::string& prefix_with_slash,
                                  const std::string& space, const std::string& token, std::chrono::milliseconds limit);

}  // namespace pmf::submission
