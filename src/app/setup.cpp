#include "app/setup.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>

#include "account/account_commands.hpp"
#include "api/client.hpp"
#include "app/app.hpp"
#include "app/dispatch.hpp"
#include "app/setup_services.hpp"
#include "auto_download/start.hpp"
#include "bell/hook.hpp"
#include "bridge/server.hpp"
#include "bridge/submit_route.hpp"
#include "command/page_events.hpp"
#include "config/app_config.hpp"
#include "context/app_context.hpp"
#include "dcc/auto_manage_request.hpp"
#include "dcc/host.hpp"
#include "dcc/install/auto_manage.hpp"
#include "dcc/install/auto_manage_state.hpp"
#include "dcc/install/plugin_telemetry.hpp"
#include "i18n/catalogue.hpp"
#include "lifecycle/lifecycle_state.hpp"
#include "lifecycle/start_failure.hpp"
#include "lifecycle/tray.hpp"
#include "log/log.hpp"
#include "log/setup.hpp"
#include "notify/kept_failure.hpp"
#include "notify/listener.hpp"
#include "platform/desktop.hpp"
#include "platform/known_folders.hpp"
#include "platform/owner_only_file.hpp"
#include "realtime/hub.hpp"
#include "realtime/session.hpp"
#include "submission/farm_versions_cmd.hpp"
#include "submission/pipeline.hpp"
#include "submission/submission_registry.hpp"
#include "transfer_commands/ledger/commands.hpp"
#include "transfer_commands/upload/heartbeat.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace pmf::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib";

// What the management queue and its runs reach of the application: the
// context and state, page events, the tray's refresh. A run may outlive the
// application (a test ends it while the start-up run goes on): the context
// and state are held weakly, and events and refreshes go through the
// application's link, which its end closes.
std::shared_ptr<dcc::install::AutoManageApp> auto_manage_app(App& app, const std::shared_ptr<context::AppContext>& ctx,
                                                             const dcc::DccHost& machine) {
  auto a = std::make_shared<dcc::install::AutoManageApp>();
  std::shared_ptr<command::HostLink> link = app.link();
  std::weak_ptr<context::AppContext> weak_ctx = ctx;
  std::weak_ptr<dcc::install::AutoManageState> weak_state = ctx->auto_manage_state;
  a->context = [weak_ctx] { return weak_ctx.lock(); };
  a->state = [weak_state] { return weak_state.lock(); };
  a->host = machine;
  a->follow_up = dcc::install::follow_up_timing_from_environment();
  a->emit = [link](std::string_view event, const util::OrderedJson& payload) {
    command::emit_page_event(*link, event, payload);
  };
  a->refresh_tray = [link] { link->with([](command::Host& host) { lifecycle::spawn_tray_refresh(host); }); };
  return a;
}

}  // namespace

bool hidden_start(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--hidden") != args.end();
}

std::optional<fs::path> app_log_folder() {
  return log::app_log_folder(platform::resolve_known_folders(platform::process_environment()).state_home);
}

FdLimit raise_fd_limit() {
  FdLimit out;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return out;
  out.old_nofile = lim.rlim_cur;
  out.new_nofile = lim.rlim_cur;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0 && getrlimit(RLIMIT_NOFILE, &lim) == 0) out.new_nofile = lim.rlim_cur;
  }
  return out;
}

namespace {

void show_main_window_unless_hidden(App& app) {
  if (hidden_start(app.args())) return;
  try {
    if (app.desktop().has_window("main")) app.desktop().show_window("main");
  } catch (const std::exception&) {
    // A window that will not show is no reason to stop the start.
  }
}

// Uploads keep many files and sockets open at once.
void raise_open_file_limit() {
  FdLimit fd = raise_fd_limit();
  log::info(kLogTarget, "fd limit (RLIMIT_NOFILE) raised for high-concurrency uploads",
            {log::num("old_nofile", fd.old_nofile), log::num("new_nofile", fd.new_nofile)});
}

// The folder holds the job history, scene paths and upload keys: the user's
// alone, an existing one narrowed too. A folder that cannot be narrowed is
// used as it is; the database check that follows tells one that cannot be
// used at all.
fs::path product_folder() {
  auto product = platform::product_data_folder();
  if (!product) throw util::Error("could not resolve the application-data folder");
  try {
    platform::make_owner_only_folder(product->string());
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "the data folder could not be kept to this user", {log::display("error", e.what())});
  }
  return *product;
}

std::shared_ptr<context::AppContext> open_context(const fs::path& product_dir,
                                                  const std::shared_ptr<const platform::Clock>& clock) {
  std::string api_base = config::api_base();
  fs::path db_path = product_dir / kDatabaseFile;
  try {
    return util::Runtime::shared().block_on(
        [&] { return context::open_app_context(api_base, db_path.string(), clock); });
  } catch (const std::exception&) {
    util::rethrow_with_context("init AppContext");
  }
}

// The ledger reaches the page through its sink slot; the signed-in user of
// a submission comes from the API client's token held in memory.
std::shared_ptr<submission::SubmissionRegistry> connect_page_sinks(App& app, const context::AppContext& ctx) {
  transfer_commands::ledger::install_transfers_sink(ctx.transfers_recorder, command::make_transfers_sink(app.link()));
  std::weak_ptr<api::ApiClient> api = ctx.api;
  api::AccountKeySource account_key = [api]() -> std::optional<std::string> {
    if (auto client = api.lock()) return client->cached_account_key();
    return std::nullopt;
  };
  return std::make_shared<submission::SubmissionRegistry>(command::make_submission_status_publisher(app.link()),
                                                          api::make_signed_in_user_provider(account_key));
}

// The submission pipeline over the autopack folder, registered with the
// registry and the farm-versions command. The sweep's history owner defaults
// to the transfer ledger's session owner.
std::shared_ptr<submission::AutopackagePipeline> register_submission_pipeline(
    App& app, const std::shared_ptr<context::AppContext>& ctx,
    const std::shared_ptr<submission::SubmissionRegistry>& registry, const std::string& autopack_dir) {
  submission::PipelineOptions pipeline_options;
  pipeline_options.autopack_dir = autopack_dir;
  auto pipeline = std::make_shared<submission::AutopackagePipeline>(ctx, registry, std::move(pipeline_options));
  app.state().manage("SubmissionRegistry", registry);
  app.state().manage("AutopackagePipeline", pipeline);
  app.state().manage("FarmVersionsCommand", submission::make_farm_versions_command(ctx->api, ctx->clock));
  return pipeline;
}

struct BridgeStart {
  std::shared_ptr<bridge::BridgeHandle> handle;
  std::string error;
};

BridgeStart start_bridge(App& app, const std::shared_ptr<context::AppContext>& ctx,
                         const std::shared_ptr<submission::AutopackagePipeline>& pipeline, const fs::path& product_dir,
                         const std::string& autopack_dir) {
  BridgeStart out;
  try {
    const BridgePorts ports = bridge_ports();
    bridge::BridgeOptions options{
        .data_dir = product_dir,
        .autopack_dir = autopack_dir,
        .first_port = ports.first,
        .last_port = ports.last,
        .version = config::app_config().version,
        .submitter = submission::make_pipeline_submitter(pipeline),
        .emit = [link = app.link()](std::string_view name,
                                    const util::Json& payload) { command::emit_page_event(*link, name, payload); },
        .system = nullptr,
        .farm_versions = {}};
    out.handle = util::Runtime::shared().block_on([&] { return bridge::start_plugin_bridge(ctx, std::move(options)); });
  } catch (const std::exception& e) {
    out.error = util::error_chain_text(e);
  }
  return out;
}

void tell_bridge_outcome(App& app, const BridgeStart& bridge) {
  if (bridge.handle) {
    log::info(kLogTarget, "plugin bridge listening on " + bridge.handle->address());
    app.state().manage("BridgeHandle", bridge.handle);
  } else {
    log::warn(kLogTarget, "plugin bridge :2546 not started: " + bridge.error);
  }
}

// A plug-in told that its submission is kept follows it to its end at the
// bridge.
void follow_submissions_at_the_bridge(submission::SubmissionRegistry& registry,
                                      const std::shared_ptr<bridge::BridgeHandle>& handle) {
  if (!handle) return;
  // Weak: the bridge's state holds the pipeline that holds the registry.
  registry.add_follower(
      [weak = std::weak_ptr<const bridge::BridgeState>(handle->state())](const submission::SubmissionStatus& s) {
        if (auto state = weak.lock())
          bridge::follow_submission(*state, s.submission_id, s.owner_user_id, submission::plugin_news_of(s));
      });
}

// How long the end of the process waits for the bridge to write the answers
// of the calls in hand.
constexpr std::chrono::seconds kBridgeDrainLimit{3};

// Before the process ends, every plug-in still waiting for its answer hears
// that its job is kept for the next start, and the bridge writes it.
void answer_plugins_before_exit(App& app, const std::shared_ptr<submission::AutopackagePipeline>& pipeline,
                                const std::shared_ptr<bridge::BridgeHandle>& bridge) {
  auto state = app.state().get<lifecycle::LifecycleState>(lifecycle::kLifecycleStateName);
  if (!state) return;
  state->before_exit.lock()->push_back([pipeline, weak = std::weak_ptr<bridge::BridgeHandle>(bridge)] {
    pipeline->answer_posts_before_exit();
    auto handle = weak.lock();
    if (!handle) return;
    auto stopped = util::Runtime::shared().spawn_with_result([handle] { handle->stop(); });
    if (stopped.wait_for(kBridgeDrainLimit) != std::future_status::ready)
      log::warn(kLogTarget, "exit: the bridge did not end its calls in hand — the process ends all the same");
  });
}

// How long the end of the process waits for the farm to take the leases back.
constexpr std::chrono::seconds kLeaseGiveBackLimit{3};

// The last quit steps: the leases held by runs leave the ledger, the
// database closes (a run cut by the give-back records nothing), and the
// leases go back to the farm, so the next upload of the space is not locked
// out for the lease's time-out.
void close_before_exit(App& app, const std::shared_ptr<context::AppContext>& ctx) {
  auto state = app.state().get<lifecycle::LifecycleState>(lifecycle::kLifecycleStateName);
  if (!state) return;
  state->before_exit.lock()->push_back([weak = std::weak_ptr<context::AppContext>(ctx)] {
    auto c = weak.lock();
    if (!c) return;
    auto held = transfer_commands::upload::take_held_leases(c->shared_leases, c->resume_store);
    c->close_databases();
    log::info(kLogTarget, "exit: the database is closed",
              {log::num("leases_to_give_back", static_cast<std::uint64_t>(held.size()))});
    if (!held.empty() && c->api) transfer_commands::upload::release_held_leases(*c->api, held, kLeaseGiveBackLimit);
  });
}

struct AutoManagement {
  std::shared_ptr<dcc::install::AutoManageApp> app;
  std::shared_ptr<dcc::AutoManageRequester> requester;
};

// Automatic plug-in management: its state, the machine it looks at and the
// one queue that every trigger asks.
AutoManagement register_auto_management(App& app, const std::shared_ptr<context::AppContext>& ctx) {
  auto& state = app.state();
  ctx->auto_manage_state = std::make_shared<dcc::install::AutoManageState>();
  ctx->plugin_telemetry = std::make_shared<dcc::install::PluginTelemetry>(ctx->clock);
  state.manage("AutoManageState", ctx->auto_manage_state);
  auto machine = std::make_shared<dcc::DccHost>(dcc::machine_dcc_host(ctx->clock));
  auto auto_manage = auto_manage_app(app, ctx, *machine);
  auto requester = std::make_shared<dcc::AutoManageRequester>(dcc::install::auto_manage_requester(*auto_manage));
  state.manage("DccHost", machine);
  state.manage("AutoManageApp", auto_manage);
  state.manage("AutoManageRequester", requester);
  // A run that waits for the farm's plug-in list goes as soon as the farm
  // answers again.
  std::weak_ptr<dcc::install::AutoManageState> weak_state = ctx->auto_manage_state;
  auto farm_back = std::make_shared<const std::function<void()>>([weak_state] {
    if (auto s = weak_state.lock()) dcc::install::wake_follow_up_run(*s);
  });
  ctx->api->reach().on_return(farm_back);
  state.manage("FollowUpRunOnReturn", farm_back);
  return {auto_manage, requester};
}

// A submission whose plug-in was told it is kept and that then fails is
// told on the bell and the desktop.
void tell_kept_failures(App& app, const context::AppContext& ctx, submission::SubmissionRegistry& registry,
                        std::function<void()> bell_changed) {
  notify::KeptFailureServices services{ctx.bell_store, ctx.settings_store,
                                       std::make_shared<const notify::OsNotifier>(app.desktop()), ctx.clock,
                                       std::move(bell_changed)};
  registry.add_follower([services](const submission::SubmissionStatus& s) {
    // A cancel (a state of its own) is the user's word: nothing to tell.
    if (s.state != submission::SubmissionState::failed || !s.told_kept || !s.owner_user_id) return;
    notify::KeptFailure f{s.scene_name, s.error_code, s.error_params.value_or(nullptr), *s.owner_user_id};
    util::Runtime::shared().spawn([services, f] { notify::tell_kept_failure(services, f); });
  });
}

// Live events: the hub, its automatic-download hook with the start-up task
// (the take-up of uploads and submissions inside), its listeners (the bell first, then
// the notifications), then the realtime client.
void start_live_events(App& app, const std::shared_ptr<submission::AutopackagePipeline>& pipeline) {
  auto live = app.state().get<context::AppContext>("AppContext");
  auto hub = realtime::build_hub(live);
  auto_download::start_auto_download(*hub, live, [live, pipeline] { boot_take_up(live, pipeline); });
  auto bell_changed = [link = app.link()] {
    command::emit_page_event(*link, command::events::kBellChanged, util::Json());
  };
  realtime::with_listener(*hub, bell::start_bell(live, bell_changed));
  tell_kept_failures(app, *live, pipeline->registry(), bell_changed);
  realtime::with_listener(*hub, notify::start_notifications(live, app.desktop()));
  std::weak_ptr<context::AppContext> weak = live;
  realtime::SessionCalls calls{[weak] {
    if (auto c = weak.lock()) account::clear_session_slot(c->session_user);
  }};
  realtime::ClientOptions options;
  options.timings = realtime::timings_from_environment();
  app.state().manage("RealtimeClient", realtime::start_client(live, std::move(hub), std::move(calls), options));
  // The page reads again what it could not read while the farm did not answer.
  auto farm_back = std::make_shared<const std::function<void()>>(
      [link = app.link()] { command::emit_page_event(*link, command::events::kFarmReachable, util::Json::object()); });
  live->api->reach().on_return(farm_back);
  app.state().manage("FarmReturnToPage", farm_back);
}

}  // namespace

namespace {

void start_with_context(App& app, const fs::path& product_dir, const std::shared_ptr<context::AppContext>& ctx) {
  auto registry = connect_page_sinks(app, *ctx);
  const std::string autopack_dir = (product_dir / "autopack").string();
  auto pipeline = register_submission_pipeline(app, ctx, registry, autopack_dir);
  // The bridge's outcome is told once the context is registered for everyone.
  BridgeStart bridge = start_bridge(app, ctx, pipeline, product_dir, autopack_dir);
  app.state().manage("AppContext", ctx);
  tell_bridge_outcome(app, bridge);
  follow_submissions_at_the_bridge(*registry, bridge.handle);
  pipeline->list_kept_submissions();

  AutoManagement auto_manage = register_auto_management(app, ctx);
  start_live_events(app, pipeline);
  // Tray, start-at-log-on seed, hidden start, periodic tasks.
  lifecycle::lifecycle_setup(app, *auto_manage.requester);
  answer_plugins_before_exit(app, pipeline, bridge.handle);
  close_before_exit(app, ctx);
  // The start-up management run.
  dcc::install::request_auto_manage(*auto_manage.app, dcc::AutoManageTrigger::app_start);
  // The page's calls that came meanwhile, in order.
  for (auto& call : app.start()) handle_call(app, std::move(call));
}

void try_start(App& app);

// Says why the start cannot go on, and waits for the user: Try again runs
// the start once more on the main thread, Quit ends the process with 101.
void ask_to_try_again(App& app, const std::exception& failure) {
  const std::string text = util::error_chain_text(failure);
  log::error(kLogTarget, "start failed: " + text);
  std::fprintf(stderr, "Failed to setup app: %s\n", text.c_str());
  platform::MessageDialog dialog =
      lifecycle::start_failure_dialog(failure, i18n::supported_languages(i18n::machine_locale(), std::nullopt));
  if (!hidden_start(app.args()) && app.desktop().has_window("main")) dialog.parent_label = "main";
  App* a = &app;
  // A shell answers the custom button by its label.
  app.desktop().show_message_dialog(dialog, [a, try_again = dialog.buttons.ok_label](platform::DialogAnswer answer) {
    const bool again = answer.kind == platform::DialogAnswer::Kind::custom && answer.label == try_again;
    if (!a->desktop().run_on_main_thread([a, again] {
          if (!again) return a->desktop().request_exit(101);
          try {
            try_start(*a);
          } catch (const std::exception& e) {
            // Not even a dialog can say it: the start ends as a fatal one does.
            log::error(kLogTarget, "start: the failure cannot be shown", {log::display("error", e.what())});
            a->desktop().request_exit(101);
          }
        }))
      log::warn(kLogTarget, "start: the loop ended before the answer was carried out");
  });
}

// The start from the context on. A failure says why in a dialog; a dialog
// that cannot be shown leaves the failure as it was (fatal).
void try_start(App& app) {
  fs::path product_dir;
  std::shared_ptr<context::AppContext> ctx;
  try {
    product_dir = product_folder();
    ctx = open_context(product_dir, app.clock());
  } catch (const std::exception& e) {
    ask_to_try_again(app, e);
    return;
  }
  start_with_context(app, product_dir, ctx);
}

}  // namespace

void app_setup(App& app) {
  log::setup_logging(app_log_folder());
  show_main_window_unless_hidden(app);
  raise_open_file_limit();
  try_start(app);
}

}  // namespace pmf::app
