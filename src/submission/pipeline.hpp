#pragma once
// The submission pipeline as the setup builds it: the entry map, the
// registry and the autopack folder over the application's context, with
// the two doors the neighbours use (a plug-in's post, the resume sweep)
// and the bridge's PluginSubmitter port.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "api/reach.hpp"
#include "bridge/submitter.hpp"
#include "platform/clock.hpp"
#include "submission/entry.hpp"
#include "submission/enumerate.hpp"
#include "submission/kept_retry.hpp"
#include "submission/submission_registry.hpp"
#include "submission/sweep.hpp"
#include "util/task_group.hpp"

namespace pmf::context {
class AppContext;
}

namespace pmf::submission {

class SubmissionControl;

struct PipelineOptions {
  std::string autopack_dir;  // empty: no scratch clean-up
  // The transfer ledger's owner id of the signed-in account (the sweep's
  // history owner); when not given, the recorder's session owner.
  std::function<std::optional<std::string>()> ledger_owner;
  // Seams for tests; no clock: the context's.
  std::shared_ptr<const platform::Clock> clock;
  std::function<std::optional<std::string>(const char*)> env;
  EnumeratorLimits limits;
  std::chrono::milliseconds release_limit{10000};
  KeptRetryTiming retry;
  // How long a plug-in waits while a farm exchange of its submission has no
  // answer (the limit of a post's profile read too): then it hears that the
  // job is kept, and the submission goes on without it.
  std::chrono::milliseconds answer_limit{5000};
};

// The pipeline drives the posts of the entry and the rows of the sweep.
class AutopackagePipeline final : private PostDriver, private ResumeDriver {
 public:
  AutopackagePipeline(std::shared_ptr<context::AppContext> ctx, std::shared_ptr<SubmissionRegistry> registry,
                      PipelineOptions options);
  ~AutopackagePipeline();
  AutopackagePipeline(const AutopackagePipeline&) = delete;
  AutopackagePipeline& operator=(const AutopackagePipeline&) = delete;

  // One post: the sid from the scene's sidecar (or derived), one run per
  // sid at a time. `given_key`: the account key the bridge read, when it
  // supplies one. Answers the run's outcome; or, once a farm exchange of
  // the run has waited answer_limit or the application ends, that the job
  // is kept, while the run goes on.
  PluginReply plugin_submit(const std::string& scene_name, const std::optional<std::string>& client_id,
                            const GivenKey& given_key);
  // The application ends: every post still waiting hears at once that its
  // job is kept and is sent at the next start.
  void answer_posts_before_exit();
  // A pass over the kept submissions, for its cause; answers the rows resumed.
  std::uint64_t resume_inflight(ResumeCause cause);
  // Sends again what is kept unsettled for the signed-in account: its
  // pending render requests, then its in-flight submissions without counting
  // an attempt, so none is refused for its age or its retries. Answers the
  // render requests sent. The retry of kept jobs runs it for its own cause.
  std::uint64_t resend_kept(ResumeCause cause);
  // What the database keeps unsettled for an account, listed as kept before
  // any farm exchange: after a start it shows (and can be followed) at once,
  // and the sweep sends it on. Answers the submissions listed.
  std::size_t list_kept_submissions();

  SubmissionRegistry& registry() { return *registry_; }
  SubmitEntries& entries() { return entries_; }
  const std::string& autopack_dir() const { return options_.autopack_dir; }
  // Passes of the retry of kept jobs so far (tests).
  std::uint64_t kept_retry_passes() const { return retry_->passes(); }

 private:
  struct PostRun;
  // A post's run, in its task: the entry, then the answer onto the post.
  void run_post(PostRun& post);
  // The entry's and the sweep's steps.
  std::optional<std::string> current_account_key() override;
  SubmitResult drive_post(const std::string& scene_name, const std::string& sid,
                          const std::optional<std::string>& client_id, const std::optional<std::string>& account_key,
                          const DriveMode& mode) override;
  std::optional<std::string> ledger_owner() override;
  api::Profile fetch_profile() override;
  SubmitResult drive_resume(const std::string& scene_name, const std::string& sid,
                            const std::optional<std::string>& client_id, const std::optional<std::string>& account_key,
                            const InflightOwner& owner, const DriveMode& mode) override;
  // One attempt: drive_submission with its settling and its preparation,
  // every farm exchange counted in the sid's watch; then the retry is kicked
  // if a kept job waits.
  SubmitResult drive(const std::string& scene, const std::string& sid, const std::optional<std::string>& client_id,
                     const std::optional<std::string>& account_key, const std::optional<InflightOwner>& resume_owner,
                     const DriveMode& mode);
  // A submission of the signed-in user that is not settled: an in-flight
  // row, or a render request armed in the queue.
  bool kept_job_waiting() const;
  // A kept submission waits for a farm that did not serve it.
  bool waits_for_farm() const;
  // Passes are kicked when a kept job waits after a drive, a sweep or a
  // sign-in.
  void kick_if_waiting();
  // A post's profile read ends at the answer limit: a farm that has not
  // answered by then keeps the post for its passes, which read it within the
  // client's own limit (a slow farm is not taken for one that is away).
  std::optional<std::chrono::milliseconds> profile_limit(const DriveMode& mode) const;
  // The sid's watch of farm exchanges, shared by its run and its posts.
  std::shared_ptr<api::ExchangeWatch> watch_of(const std::string& sid);
  // What a post hears when its answer cannot wait for the run's end.
  PluginReply kept_reply(const std::string& sid, bool closing) const;

  std::shared_ptr<context::AppContext> ctx_;
  std::shared_ptr<SubmissionRegistry> registry_;
  PipelineOptions options_;
  SubmitEntries entries_;
  std::unique_ptr<KeptJobRetry> retry_;  // its passes use the rest
  // The farm's return and a sign-in wake the passes; emptied before the
  // pipeline goes.
  struct Waker {
    std::mutex mu;
    AutopackagePipeline* pipeline = nullptr;
    void wake();                           // the farm answers again: the passes go now
    void kick();                           // a sign-in: the passes go if a kept job waits
    void poke(const SubmissionStatus& s);  // its row is paused: a post waiting for it answers
  };
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  std::shared_ptr<const std::function<void()>> on_return_;
  std::mutex watches_mu_;
  std::map<std::string, std::weak_ptr<api::ExchangeWatch>> watches_;
  std::atomic<bool> closing_{false};
  // The attempts under way, each steerable from its row; stopped when the
  // pipeline goes, so that a paused one holds nothing up.
  std::mutex controls_mu_;
  std::set<SubmissionControl*> controls_;
  bool ending_ = false;  // the pipeline goes: a drive that begins is stopped
  // Kept submissions whose rows were paused when the application last
  // ended: their next attempt starts paused.
  std::set<std::string> held_;
  bool take_held(const std::string& sid);
  // The history row of a kept submission was paused (for the owner's id text).
  bool row_was_paused(const std::string& sid, const std::string& owner) const;
  util::TaskGroup posts_;  // the runs of posts; last: they end before the rest goes
  // Marks the rows the pause of every transfer holds; stopped first.
  void follow_global_pause(std::stop_token stop);
  util::TaskGroup pause_follow_;
};

// The bridge's port over the pipeline.
std::shared_ptr<bridge::PluginSubmitter> make_pipeline_submitter(std::shared_ptr<AutopackagePipeline> pipeline);
// What the bridge is handed of a reply to the post of `scene_path`.
bridge::PluginSubmitOutcome plugin_outcome_of(const PluginReply& reply, const std::string& scene_path);

// For boot_resume_submissions (the start's sweep), after pending_render_resume.
std::uint64_t resume_inflight(AutopackagePipeline& pipeline, ResumeCause cause);

// AutopackagePipeline::resend_kept, asked by the user (the command
// render_resume_all).
std::uint64_t resend_kept_jobs(AutopackagePipeline& pipeline);

}  // namespace pmf::submission
