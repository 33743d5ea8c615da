#include "submission/pipeline.hpp"

#include <cstdlib>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "bridge/ids.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "submission/cleanup.hpp"
#include "submission/control.hpp"
#include "submission/driver.hpp"
#include "submission/inflight.hpp"
#include "submission/prepare.hpp"
#include "submission/route.hpp"
#include "util/error.hpp"

namespace pmf::submission {

namespace {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

// A post's run as its task holds it, and the answer its post waits for.
struct AutopackagePipeline::PostRun {
  bridge::SubmissionId id;
  std::string scene_name;
  std::optional<std::string> client_id;
  GivenKey given_key;
  std::shared_ptr<api::ExchangeWatch> watch;  // the sid's, shared with its run's exchanges
  std::optional<PluginReply> answer;          // under the watch's lock

  // Read under the watch's lock: a copy of the answer, when there is one.
  bool answered(std::optional<PluginReply>& copy) const {
    copy = answer;
    return copy.has_value();
  }
};

void AutopackagePipeline::Waker::wake() {
  std::lock_guard lk(mu);
  if (pipeline) pipeline->retry_->wake();
}

void AutopackagePipeline::Waker::kick() {
  std::lock_guard lk(mu);
  if (pipeline) pipeline->kick_if_waiting();
}

void AutopackagePipeline::Waker::poke(const SubmissionStatus& s) {
  if (s.state != SubmissionState::paused) return;
  std::lock_guard lk(mu);
  if (!pipeline) return;
  std::shared_ptr<api::ExchangeWatch> watch;
  {
    std::lock_guard wl(pipeline->watches_mu_);
    if (auto it = pipeline->watches_.find(s.submission_id); it != pipeline->watches_.end()) watch = it->second.lock();
  }
  if (watch) watch->update([] {});
}

AutopackagePipeline::AutopackagePipeline(std::shared_ptr<context::AppContext> ctx,
                                         std::shared_ptr<SubmissionRegistry> registry, PipelineOptions options)
    : ctx_(std::move(ctx)), registry_(std::move(registry)), options_(std::move(options)) {
  if (ctx_ && registry_) registry_->attach_recorder(ctx_->transfers_recorder);
  if (!options_.env) options_.env = process_env;
  if (!options_.clock && ctx_) options_.clock = ctx_->clock;
  KeptRetryFarm farm{[this] { return waits_for_farm(); }, {}};
  if (ctx_ && ctx_->api) farm.asked_wait = [api = ctx_->api] { return api->reach().asked_wait(); };
  retry_ = std::make_unique<KeptJobRetry>([this] { resend_kept(ResumeCause::kept_retry); },
                                          [this] { return kept_job_waiting(); }, options_.retry, std::move(farm),
                                          options_.clock);
  waker_->pipeline = this;
  if (ctx_ && ctx_->api) {
    on_return_ = std::make_shared<const std::function<void()>>([w = waker_] { w->wake(); });
    ctx_->api->reach().on_return(on_return_);
  }
  if (ctx_) pause_follow_.spawn([this](std::stop_token stop) { follow_global_pause(stop); });
  // A pause answers the plug-in waiting for it: no exchange of a paused run
  // is out to end its wait.
  if (registry_) registry_->add_follower([w = waker_](const SubmissionStatus& s) { w->poke(s); });
  // A sign-in of the account that owns kept submissions sends them on.
  if (ctx_)
    ctx_->account_switch.add(context::SwitchStage::kept_submissions, "kept plug-in submissions",
                             [w = waker_](context::AppContext&, const context::SwitchedAccount&) { w->kick(); });
}

AutopackagePipeline::~AutopackagePipeline() {
  {
    std::lock_guard lk(waker_->mu);
    waker_->pipeline = nullptr;
  }
  // The runs end before the pipeline goes: a paused one would wait for a
  // resume that nobody can give any more. The retry's pass drives through
  // the pipeline's members: it is joined here, before any of them goes, and
  // a drive it begins meanwhile is stopped as it lists itself.
  {
    std::lock_guard lk(controls_mu_);
    ending_ = true;
    for (auto* c : controls_) c->stop_for_shutdown();
  }
  retry_->stop_and_join();
}

bool AutopackagePipeline::take_held(const std::string& sid) {
  std::lock_guard lk(controls_mu_);
  return held_.erase(sid) > 0;
}

std::optional<std::chrono::milliseconds> AutopackagePipeline::profile_limit(const DriveMode& mode) const {
  if (!mode.is_post()) return std::nullopt;
  return options_.answer_limit;
}

std::shared_ptr<api::ExchangeWatch> AutopackagePipeline::watch_of(const std::string& sid) {
  std::lock_guard lk(watches_mu_);
  std::erase_if(watches_, [](const auto& w) { return w.second.expired(); });
  auto& slot = watches_[sid];
  auto watch = slot.lock();
  if (!watch) slot = watch = std::make_shared<api::ExchangeWatch>();
  return watch;
}

SubmitResult AutopackagePipeline::drive(const std::string& scene, const std::string& sid,
                                        const std::optional<std::string>& client_id,
                                        const std::optional<std::string>& account_key,
                                        const std::optional<InflightOwner>& resume_owner, const DriveMode& mode) {
  auto& app = *ctx_;
  SubmissionControl control(
      {app.running_uploads, app.upload_channels, app.pause_switches, app.engine_owners, app.signing_out}, sid,
      account_key, scene_file_name(scene), take_held(sid));
  struct Listed {
    AutopackagePipeline& p;
    SubmissionControl& c;
    Listed(AutopackagePipeline& pipeline, SubmissionControl& control) : p(pipeline), c(control) {
      std::lock_guard lk(p.controls_mu_);
      p.controls_.insert(&c);
      if (p.ending_) c.stop_for_shutdown();
    }
    ~Listed() {
      std::lock_guard lk(p.controls_mu_);
      p.controls_.erase(&c);
    }
  } listed(*this, control);
  SettleContext settle{app.render_store, *registry_, options_.autopack_dir, clean_autopack_scratch, options_.clock};
  const StageServices services{app, *registry_, options_.release_limit, options_.env, options_.limits, &control};
  AttemptPreparation preparation{app.render_store, app.api->with_watch(watch_of(sid)), profile_limit(mode), services};
  DriveDeps deps{settle, *registry_, preparation, options_.clock};
  SubmitResult result = drive_submission(scene, sid, client_id, account_key, deps, resume_owner, mode);
  kick_if_waiting();
  return result;
}

std::optional<std::string> AutopackagePipeline::current_account_key() { return api::current_account_key(*ctx_->api); }

SubmitResult AutopackagePipeline::drive_post(const std::string& scene_name, const std::string& sid,
                                             const std::optional<std::string>& client_id,
                                             const std::optional<std::string>& account_key, const DriveMode& mode) {
  return drive(scene_name, sid, client_id, account_key, std::nullopt, mode);
}

std::optional<std::string> AutopackagePipeline::ledger_owner() {
  if (options_.ledger_owner) return options_.ledger_owner();
  return ctx_ ? ctx_->transfers_recorder.session_owner() : std::nullopt;
}

api::Profile AutopackagePipeline::fetch_profile() { return api::fetch_profile(*ctx_->api); }

SubmitResult AutopackagePipeline::drive_resume(const std::string& scene_name, const std::string& sid,
                                               const std::optional<std::string>& client_id,
                                               const std::optional<std::string>& account_key,
                                               const InflightOwner& owner, const DriveMode& mode) {
  return drive(scene_name, sid, client_id, account_key, owner, mode);
}

void AutopackagePipeline::kick_if_waiting() {
  if (retry_ && kept_job_waiting()) retry_->kick();
}

PluginReply AutopackagePipeline::plugin_submit(const std::string& scene_name,
                                               const std::optional<std::string>& client_id, const GivenKey& given_key) {
  const bridge::SubmissionId id = bridge::derive_submission_id(scene_name);
  auto post = std::make_shared<PostRun>(PostRun{id, scene_name, client_id, given_key, watch_of(id.id), std::nullopt});
  posts_.spawn([this, post](std::stop_token) { run_post(*post); });
  std::optional<PluginReply> got;
  post->watch->wait(options_.answer_limit,
                    [&] { return post->answered(got) || closing_.load() || registry_->is_paused(id.id); });
  PluginReply reply = got ? *got : kept_reply(id.id, closing_.load());
  // Kept while a pause holds it: it waits for the artist's Resume first.
  if (bridge::is_held_answer(reply.state) && registry_->is_paused(id.id)) {
    log::info(kLogTarget, "plugin submit: the submission is paused — the plug-in hears it waits for the resume",
              {log::display("sid", id.id)});
    return SubmitResult::paused_job();
  }
  return reply;
}

void AutopackagePipeline::follow_global_pause(std::stop_token stop) {
  const auto& pause = ctx_->pause_switch;
  std::uint64_t seen = pause.version();
  registry_->set_all_held(pause.get());
  while (auto next = pause.wait_changed(seen, stop)) {
    seen = next->second;
    registry_->set_all_held(next->first);
  }
}

void AutopackagePipeline::run_post(PostRun& post) {
  PluginReply reply;
  try {
    EntryDeps deps{entries_, *this};
    reply = submission::plugin_submit(post.id, post.scene_name, post.client_id, post.given_key, deps);
  } catch (const std::exception& e) {
    reply = SubmitResult::failure(util::error_chain_text(e), command::Code::internal);
  }
  post.watch->update([&] { post.answer = std::move(reply); });
}

PluginReply AutopackagePipeline::kept_reply(const std::string& sid, bool closing) const {
  if (closing) {
    log::info(kLogTarget, "plugin submit: the app ends — the plug-in hears its job is kept for the next start",
              {log::display("sid", sid)});
    return SubmitResult::kept_job(kKeptForNextStart, command::Code::lifecycle_closing);
  }
  log::info(kLogTarget, "plugin submit: the farm has not answered — the plug-in hears its job is kept; it goes on",
            {log::display("sid", sid)});
  const bool queued = has_pending_copy(ctx_->render_store, sid, std::nullopt) == Tri::yes;
  return SubmitResult::kept_job(queued ? kRetryNotice : kWaitingForFarm, command::Code::net_slow);
}

void AutopackagePipeline::answer_posts_before_exit() {
  closing_.store(true);
  std::vector<std::shared_ptr<api::ExchangeWatch>> live;
  {
    std::lock_guard lk(watches_mu_);
    for (const auto& [_, w] : watches_)
      if (auto watch = w.lock()) live.push_back(std::move(watch));
  }
  for (const auto& watch : live) watch->update([] {});
}

bridge::PluginSubmitOutcome plugin_outcome_of(const PluginReply& r, const std::string& scene_path) {
  bridge::PluginSubmitOutcome o{r.state, r.text, r.never_sent, r.code};
  if (r.params) o.params = *r.params;
  o.job_id = r.job_id;
  if (r.packaged) {
    o.packaged = true;
    o.params = packaged_params(*r.packaged, scene_path);
  }
  return o;
}

namespace {

class PipelineSubmitter final : public bridge::PluginSubmitter {
 public:
  explicit PipelineSubmitter(std::shared_ptr<AutopackagePipeline> p) : pipeline_(std::move(p)) {}
  bridge::PluginSubmitOutcome plugin_submit(const std::string& scene_path, const std::optional<std::string>& client_id,
                                            const std::optional<std::string>& owner) override {
    return plugin_outcome_of(pipeline_->plugin_submit(scene_path, client_id, GivenKey(owner)), scene_path);
  }

 private:
  std::shared_ptr<AutopackagePipeline> pipeline_;
};

}  // namespace

std::shared_ptr<bridge::PluginSubmitter> make_pipeline_submitter(std::shared_ptr<AutopackagePipeline> pipeline) {
  return std::make_shared<PipelineSubmitter>(std::move(pipeline));
}

}  // namespace pmf::submission
