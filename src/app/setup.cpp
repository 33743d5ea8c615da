#include "app/setup.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "account/account_commands.hpp"
#include "api/client.hpp"
#include "app/app.hpp"
#include "app/setup_services.hpp"
#include "auto_download/start.hpp"
#include "bell/hook.hpp"
#include "bridge/server.hpp"
#include "command/page_events.hpp"
#include "config/app_config.hpp"
#include "context/app_context.hpp"
#include "dcc/auto_manage_request.hpp"
#include "dcc/host.hpp"
#include "dcc/install/auto_manage.hpp"
#include "dcc/install/auto_manage_state.hpp"
#include "dcc/install/plugin_telemetry.hpp"
#include "submission/farm_versions_cmd.hpp"
#include "submission/pipeline.hpp"
#include "submission/submission_registry.hpp"
#include "lifecycle/tray.hpp"
#include "log/log.hpp"
#include "log/setup.hpp"
#include "notify/listener.hpp"
#include "platform/desktop.hpp"
#include "platform/known_folders.hpp"
#include "realtime/hub.hpp"
#include "realtime/session.hpp"
#include "transfer_commands/ledger/commands.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace pmf::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "pmf_desktop_lib";

// What the management queue and its runs reach of the application: the
// context and state, page events, the tray's refresh. A run may outlive the
// application (a test ends it while the start-up run goes on): the context
// and state are held weakly, and events and refreshes stop once the
// registered queue handle is gone with the application's state.
std::shared_ptr<dcc::install::AutoManageApp> auto_manage_app(command::Host& app,
                                                             const std::shared_ptr<context::AppContext>& ctx,
                                                             const dcc::DccHost& machine) {
  auto a = std::make_shared<dcc::install::AutoManageApp>();
  command::Host* host = &app;
  std::weak_ptr<dcc::install::AutoManageApp> alive = a;
  std::weak_ptr<context::AppContext> weak_ctx = ctx;
  std::weak_ptr<dcc::install::AutoManageState> weak_state = ctx->auto_manage_state;
  a->context = [weak_ctx] { return weak_ctx.lock(); };
  a->state = [weak_state] { return weak_state.lock(); };
  a->host = machine;
  a->emit = [host, alive](std::string_view event, const util::OrderedJson& payload) {
    if (alive.lock()) command::emit_page_event(*host, event, payload);
  };
  a->refresh_tray = [host, alive] {
    if (alive.lock()) lifecycle::spawn_tray_refresh(*host);
  };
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

void app_setup(App& app) {
  auto& desktop = app.desktop();
  auto& state = app.state();

  // 1-2. Logging and the start banner.
  log::setup_logging(app_log_folder());

  // 3. Hidden start.
  if (!hidden_start(app.args())) {
    try {
      if (desktop.has_window("main")) desktop.show_window("main");
    } catch (const std::exception&) {
      // A window that will not show is no reason to stop the start.
    }
  }

  // 4. Open-file limit: uploads keep many files and sockets open at once.
  FdLimit fd = raise_fd_limit();
  log::info(kTarget, "fd limit (RLIMIT_NOFILE) raised for high-concurrency uploads",
            {log::num("old_nofile", fd.old_nofile), log::num("new_nofile", fd.new_nofile)});

  // 5-6. API base and database path.
  std::string api_base = config::api_base();
  auto product = platform::product_data_folder();
  if (!product) throw util::Error("could not resolve the application-data folder");
  fs::path product_dir = *product;
  fs::path db_path = product_dir / kDatabaseFile;

  // 7. Context.
  std::shared_ptr<context::AppContext> ctx;
  try {
    ctx = util::Runtime::shared().block_on([&] { return context::open_app_context(api_base, db_path.string()); });
  } catch (const std::exception& e) {
    throw util::Error("init AppContext: " + util::error_chain_text(e));
  }

  // 8. Page-event sinks: the ledger reaches the page through its sink slot;
  // the signed-in user comes from the API client's token held in memory.
  transfer_commands::ledger::install_transfers_sink(ctx->transfers_recorder, command::make_transfers_sink(app));
  std::weak_ptr<api::ApiClient> api = ctx->api;
  api::AccountKeySource account_key = [api]() -> std::optional<std::string> {
    if (auto client = api.lock()) return client->cached_account_key();
    return std::nullopt;
  };
  auto registry = std::make_shared<submission::SubmissionRegistry>(command::make_submission_status_publisher(app),
                                                            api::make_signed_in_user_provider(account_key));

  // 9-11. Autopack folder, pipeline, first registrations.
  fs::path autopack_dir = product_dir / "autopack";
  std::string autopack_text = autopack_dir.string();
  // The sweep's history owner defaults to the transfer ledger's session owner.
  submission::PipelineOptions pipeline_options;
  pipeline_options.autopack_dir = autopack_text;
  auto pipeline = std::make_shared<submission::AutopackagePipeline>(ctx, registry, std::move(pipeline_options));
  state.manage("SubmissionRegistry", registry);
  state.manage("AutopackagePipeline", pipeline);
  state.manage("FarmVersionsCommand", submission::make_farm_versions_command(ctx->api));

  // 12. Bridge start; its outcome is told after the context is registered.
  std::shared_ptr<bridge::BridgeHandle> bridge;
  std::string bridge_error;
  try {
    const BridgePorts ports = bridge_ports();
    bridge::BridgeOptions options{
        .data_dir = product_dir,
        .autopack_dir = autopack_text,
        .first_port = ports.first,
        .last_port = ports.last,
        .version = config::app_config().version,
        .submitter = submission::make_pipeline_submitter(pipeline),
        .emit = [&app](std::string_view name, const util::Json& payload) { command::emit_page_event(app, name, payload); },
        .system = nullptr,
        .farm_versions = {}};
    bridge = util::Runtime::shared().block_on([&] { return bridge::start_plugin_bridge(ctx, std::move(options)); });
  } catch (const std::exception& e) {
    bridge_error = util::error_chain_text(e);
  }

  // 13-14. The context for everyone.
  state.manage("AppContext", ctx);

  // 15. Bridge outcome.
  if (bridge) {
    log::info(kTarget, "plugin bridge listening on " + bridge->address());
    state.manage("BridgeHandle", bridge);
  } else {
    log::warn(kTarget, "plugin bridge :2546 not started: " + bridge_error);
  }

  // 17. Automatic plug-in management: its state, the machine it looks at and
  // the one queue that every trigger asks.
  ctx->auto_manage_state = std::make_shared<dcc::install::AutoManageState>();
  ctx->plugin_telemetry = std::make_shared<dcc::install::PluginTelemetry>();
  state.manage("AutoManageState", ctx->auto_manage_state);
  auto machine = std::make_shared<dcc::DccHost>(dcc::machine_dcc_host());
  auto auto_manage = auto_manage_app(app, ctx, *machine);
  auto requester = std::make_shared<dcc::AutoManageRequester>(dcc::install::auto_manage_requester(*auto_manage));
  state.manage("DccHost", machine);
  state.manage("AutoManageApp", auto_manage);
  state.manage("AutoManageRequester", requester);

  // 18-21. Live events: the hub, its automatic-download hook with the
  // start-up task (the resume of submissions inside), its listeners (the
  // bell first, then the notifications), then the realtime client.
  auto live = state.get<context::AppContext>("AppContext");
  auto hub = realtime::build_hub(live);
  auto_download::start_auto_download(*hub, live, [live, pipeline] { boot_resume_submissions(live, pipeline); });
  auto bell_changed = [&app] { command::emit_page_event(app, "bell-changed", util::Json()); };
  realtime::with_listener(*hub, bell::start_bell(live, bell_changed));
  realtime::with_listener(*hub, notify::start_notifications(live, desktop));
  std::weak_ptr<context::AppContext> weak = live;
  realtime::SessionCalls calls{[weak] {
    if (auto c = weak.lock()) account::clear_session_slot(*c);
  }};
  state.manage("RealtimeClient", realtime::start_client(live, std::move(hub), std::move(calls)));

  // 22. Tray, start-at-log-on seed, hidden start, periodic tasks.
  lifecycle::lifecycle_setup(app, *requester);

  // 23. The start-up management run.
  dcc::install::request_auto_manage(*auto_manage, dcc::AutoManageTrigger::app_start);
}

}  // namespace pmf::app
