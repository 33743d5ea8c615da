#pragma once
// The artist's hold on one plug-in submission from its row, by the rules of
// any upload: a pause switch and a cancel flag under the submission id, from
// the start of an attempt until its render request goes to the queue. A
// cancel before that ends the submission with no job; after it, the cancel
// is told that it comes too late. Being one of the running uploads, a
// sign-out stops it as it stops them, and waits for its upload's clean-up.
#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "bridge/submitter.hpp"
#include "command/cmd_error.hpp"
#include "transport/pause_switches.hpp"
#include "transport/running.hpp"
#include "util/sync/watch.hpp"

namespace pmf::transfers {
class EngineOwners;
}
namespace pmf::context {
class AppContext;
}

namespace pmf::submission {

// Where a submission is steered from: the registries of running uploads,
// the pause switches and the owners of running engines, as every upload is.
struct ControlRegistries {
  transport::RunningUploads& runs;
  transport::UploadChannels& channels;
  std::shared_ptr<transport::PauseSwitchRegistry> switches;
  transfers::EngineOwners& owners;
  const std::atomic<bool>& signing_out;  // a run listed while it is set stops at once
};

// The end of a submission the user cancelled.
command::CmdError cancelled_error();

class SubmissionRegistry;

// upload_cancel as the page sends it, for any upload or a submission's row.
// A submission that is already a render job is told the cancel comes too
// late, naming the job, as one that meets its render request is.
void cancel_upload_or_submission(context::AppContext& ctx, const SubmissionRegistry& registry, const std::string& id);

// upload_pause and upload_resume as the page sends them: a submission's row
// also says paused, and its plug-in hears that it waits for the artist.
void pause_upload_or_submission(context::AppContext& ctx, SubmissionRegistry& registry, const std::string& id);
void resume_upload_or_submission(const std::shared_ptr<context::AppContext>& ctx, SubmissionRegistry& registry,
                                 const std::string& id);

class SubmissionControl {
 public:
  // `account_key`: the submitting account, whose page may steer it (none:
  // nobody may). `held`: it starts paused (its row was paused when the
  // application last ended).
  SubmissionControl(ControlRegistries registries, std::string sid, const std::optional<std::string>& account_key,
                    std::string label, bool held);
  ~SubmissionControl();  // leaves the registries: the run is over
  SubmissionControl(const SubmissionControl&) = delete;
  SubmissionControl& operator=(const SubmissionControl&) = delete;

  // The upload engine's cancel and own pause.
  std::stop_source cancel_source() const { return entry_->cancel; }
  std::shared_ptr<const util::sync::Watch<bool>> own_pause() const { return pause_->sw(); }
  std::vector<std::string> keys() const { return entry_->keys; }
  void set_keys(std::vector<std::string> keys);

  bool cancelled_by_user() const { return entry_->cancelled_by_user(); }
  // Throws cancelled_error() once the user cancelled.
  void check_not_cancelled() const;
  bool stopped_by_sign_out() const { return entry_->stopped_by_sign_out.load(); }
  // Its upload stopped and gave back what it held: a sign-out waits no longer.
  void upload_ended() { entry_->mark_ended(); }
  // The render request goes to the queue: from now on a cancel is too late.
  // Throws cancelled_error() when the user's cancel came first.
  void pass_cancel_point() const;
  // The application ends: the run stops where it is and stays to be taken
  // up at the next start (a paused one too, so that nothing waits for it).
  void stop_for_shutdown() { entry_->cancel.request_stop(); }

 private:
  ControlRegistries registries_;
  std::string sid_;
  std::shared_ptr<transport::RunningUpload> entry_;
  std::optional<transport::PauseSwitchRegistry::Guard> pause_;
};

}  // namespace pmf::submission
