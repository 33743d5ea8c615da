#include "submission/pipeline.hpp"

#include <cstdlib>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "bridge/ids.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "render/cmd.hpp"
#include "render/queue.hpp"
#include "submission/cleanup.hpp"
#include "submission/inflight.hpp"
#include "submission/package_upload.hpp"
#include "submission/prepare.hpp"
#include "submission/route.hpp"
#include "submission/sidecar_upload.hpp"
#include "submission/sweep.hpp"
#include "transport/progress_event.hpp"
#include "util/error.hpp"

namespace pmf::submission {

namespace {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

AutopackagePipeline::AutopackagePipeline(std::shared_ptr<context::AppContext> ctx,
                                         std::shared_ptr<SubmissionRegistry> registry, PipelineOptions options)
    : ctx_(std::move(ctx)), registry_(std::move(registry)), options_(std::move(options)) {
  if (ctx_ && registry_) registry_->attach_recorder(ctx_->transfers_recorder);
  if (!options_.env) options_.env = process_env;
  if (!options_.ledger_owner) {
    std::weak_ptr<context::AppContext> weak = ctx_;
    options_.ledger_owner = [weak]() -> std::optional<std::string> {
      auto c = weak.lock();
      return c ? c->transfers_recorder.session_owner() : std::nullopt;
    };
  }
  KeptRetryFarm farm{[this] { return waits_for_farm(); }, {}};
  if (ctx_ && ctx_->api) farm.asked_wait = [api = ctx_->api] { return api->reach().asked_wait(); };
  retry_ = std::make_unique<KeptJobRetry>([this] { render_resume_all_for_page(*ctx_, *this); },
                                          [this] { return kept_job_waiting(); }, options_.retry, std::move(farm),
                                          options_.clock);
  waker_->pipeline = this;
  if (ctx_ && ctx_->api) {
    on_return_ = std::make_shared<const std::function<void()>>([w = waker_] {
      std::lock_guard lk(w->mu);
      if (w->pipeline) w->pipeline->retry_->wake();
    });
    ctx_->api->reach().on_return(on_return_);
  }
  // A sign-in of the account that owns kept submissions sends them on.
  if (ctx_)
    ctx_->account_switch.add(context::SwitchStage::kept_submissions, "kept plug-in submissions",
                             [w = waker_](context::AppContext&, const context::SwitchedAccount&) {
                               std::lock_guard lk(w->mu);
                               if (w->pipeline) w->pipeline->kick_if_waiting();
                             });
}

AutopackagePipeline::~AutopackagePipeline() {
  std::lock_guard lk(waker_->mu);
  waker_->pipeline = nullptr;
}

bool AutopackagePipeline::kept_job_waiting() const {
  const auto user = registry_->signed_in_user();
  if (!user) return false;
  try {
    for (const auto& row : ctx_->render_store.inflight_pending())
      if (row.owner && row.owner->user_id == user) return true;
    for (const auto& copy : ctx_->render_store.select_pending_render_jobs())
      if (copy.owner_user_id == user) return true;
  } catch (const std::exception& e) {
    // An unreadable queue may hold a kept job: the passes go on at their cap.
    log::warn(kLogTarget, "plugin submit: the queue could not be read for kept jobs",
              {log::display("error", util::error_chain_text(e))});
    return true;
  }
  return false;
}

bool AutopackagePipeline::waits_for_farm() const {
  if (ctx_ && ctx_->api && !ctx_->api->reach().reachable()) return true;
  try {
    for (const auto& row : ctx_->render_store.inflight_pending())
      if (row.last_error == std::optional<std::string>(kWaitingForFarm)) return true;
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "plugin submit: the kept jobs could not be read for the farm's trouble",
              {log::display("error", util::error_chain_text(e))});
  }
  return false;
}

std::optional<std::chrono::steady_clock::time_point> AutopackagePipeline::profile_deadline(
    const DriveMode& mode) const {
  if (!mode.is_post()) return std::nullopt;
  return std::chrono::steady_clock::now() + options_.answer_limit;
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
  // Every farm exchange of the run counts in the sid's watch.
  const api::ApiClient watched = app.api->with_watch(watch_of(sid));
  SettleContext settle{app.render_store, *registry_, options_.autopack_dir, clean_autopack_scratch, options_.clock};
  PrepareDeps prepare{app.render_store,
                      [&](const std::string& key) {
                        return api::fetch_profile(api::pin_client_to_account(watched, key), profile_deadline(mode));
                      },
                      [&] { return api::current_account_key(watched); },
                      [&](const RouteInputs& in) {
                        const api::ApiClient pinned = api::pin_client_to_account(watched, in.account_key);
                        RouteStages stages;
                        stages.env = options_.env;
                        stages.limits = options_.limits;
                        stages.upload_package = [&, pinned](const std::vector<PlanEntry>& entries) {
                          PackageUploadCtx up{in.project_prefix, pinned, app,
                                              [this, sid = in.sid](const transport::ProgressEvent& e) {
                                                registry_->update_submission_progress(sid, submission_progress_of(e));
                                              },
                                              options_.release_limit};
                          upload_submission_package(entries, up);
                        };
                        stages.upload_sidecars = [&, pinned] {
                          return upload_sidecars(pinned, in.scene_path, in.user_name);
                        };
                        stages.enqueue = [&, pinned](render::RenderRequest r) {
                          render::RenderQueueDriver d = render::new_render_driver(pinned, app.render_store);
                          d.pinned = true;
                          d.owner = api::parse_sub_user_id(in.account_key);
                          d.last_job_id = in.note;
                          return render::enqueue_render_job(d, r);
                        };
                        return run_package_route(in, stages);
                      }};
  DriveDeps deps{settle, *registry_, [&](const PrepareArgs& a) { return prepare_submission(a, prepare); },
                 options_.clock};
  SubmitResult result = drive_submission(scene, sid, client_id, account_key, deps, resume_owner, mode);
  kick_if_waiting();
  return result;
}

void AutopackagePipeline::kick_if_waiting() {
  if (retry_ && kept_job_waiting()) retry_->kick();
}

PluginReply AutopackagePipeline::plugin_submit(const std::string& scene_name,
                                               const std::optional<std::string>& client_id, const GivenKey& given_key) {
  const bridge::SubmissionId id = bridge::derive_submission_id(scene_name);
  const std::shared_ptr<api::ExchangeWatch> watch = watch_of(id.id);
  // The run's answer; written under the watch's lock.
  auto answer = std::make_shared<std::optional<PluginReply>>();
  posts_.spawn([this, id, watch, answer, scene_name, client_id, given_key](std::stop_token) {
    PluginReply reply;
    try {
      EntryDeps deps{entries_, [this] { return api::current_account_key(*ctx_->api); },
                     [this](const std::string& scene, const std::string& sid, const std::optional<std::string>& client,
                            const std::optional<std::string>& key,
                            const DriveMode& mode) { return drive(scene, sid, client, key, std::nullopt, mode); }};
      reply = submission::plugin_submit(id, scene_name, client_id, given_key, deps);
    } catch (const std::exception& e) {
      reply = PluginReply{"failed", util::error_chain_text(e)};
    }
    watch->update([&] { *answer = std::move(reply); });
  });
  std::optional<PluginReply> got;
  watch->wait(options_.answer_limit, [&] {
    got = *answer;
    return got || closing_.load();
  });
  return got ? *got : kept_reply(id.id, closing_.load());
}

PluginReply AutopackagePipeline::kept_reply(const std::string& sid, bool closing) const {
  if (closing) {
    log::info(kLogTarget, "plugin submit: the app ends — the plug-in hears its job is kept for the next start",
              {log::display("sid", sid)});
    return PluginReply{"ok", kKeptForNextStart};
  }
  log::info(kLogTarget, "plugin submit: the farm has not answered — the plug-in hears its job is kept; it goes on",
            {log::display("sid", sid)});
  const bool queued = has_pending_copy(ctx_->render_store, sid, std::nullopt) == Tri::yes;
  return PluginReply{"ok", queued ? kRetryNotice : kWaitingForFarm};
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

std::uint64_t AutopackagePipeline::resume_inflight(bool manual) {
  SweepDeps deps{ctx_->render_store,
                 *registry_,
                 entries_,
                 options_.ledger_owner,
                 [this] { return api::fetch_profile(*ctx_->api); },
                 [this] { return api::current_account_key(*ctx_->api); },
                 [this](const std::string& scene, const std::string& sid, const std::optional<std::string>& client,
                        const std::optional<std::string>& key, const InflightOwner& owner,
                        const DriveMode& mode) { return drive(scene, sid, client, key, owner, mode); },
                 options_.clock};
  std::uint64_t resumed = submission::resume_inflight(deps, manual);
  // A sweep that found no farm drove nothing: what it left waits for it.
  kick_if_waiting();
  return resumed;
}

std::uint64_t resume_inflight(AutopackagePipeline& pipeline, bool manual) { return pipeline.resume_inflight(manual); }

std::uint64_t render_resume_all_for_page(context::AppContext& ctx, AutopackagePipeline& pipeline) {
  return render::render_resume_all(ctx, [&pipeline] { return resume_inflight(pipeline, true); });
}

namespace {

class PipelineSubmitter final : public bridge::PluginSubmitter {
 public:
  explicit PipelineSubmitter(std::shared_ptr<AutopackagePipeline> p) : pipeline_(std::move(p)) {}
  bridge::PluginSubmitOutcome plugin_submit(const std::string& scene_path, const std::optional<std::string>& client_id,
                                            const std::optional<std::string>& owner,
                                            const std::shared_ptr<context::AppContext>&, bool owner_given) override {
    GivenKey given;
    if (owner_given) given = owner;
    PluginReply r = pipeline_->plugin_submit(scene_path, client_id, given);
    return {bridge::answer_state_of_text(r.state), r.text, r.never_sent};
  }

 private:
  std::shared_ptr<AutopackagePipeline> pipeline_;
};

}  // namespace

std::shared_ptr<bridge::PluginSubmitter> make_pipeline_submitter(std::shared_ptr<AutopackagePipeline> pipeline) {
  return std::make_shared<PipelineSubmitter>(std::move(pipeline));
}

}  // namespace pmf::submission
