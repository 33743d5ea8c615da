/*
 * Builds the shared context from a database path and an API address, and holds the few operations
 * that work across its members. The database check starts on a worker first; build_context makes
 * the API clients meanwhile, waits for the check, opens the stores, starts the transfer recorder
 * and then moves everything into one AppContext. No store may open before the check has ended,
 * since the check can replace the file under it. Damage and a missing history become start
 * notices, while an unavailable database ends the start with an exception.
 */
#include "context/app_context.hpp"

#include <ctime>
#include <filesystem>
#include <future>

#include "api/client.hpp"
#include "auth/claims.hpp"
#include "auth/keychain.hpp"
#include "auth/token_store.hpp"
#include "command/cmd_error.hpp"
#include "context/job_ids.hpp"
#include "log/log.hpp"
#include "platform/credential_store.hpp"
#include "platform/process_claim.hpp"
#include "state/pool.hpp"
#include "state/render_registries.hpp"
#include "transport/download/dest_lock.hpp"
#include "transport/download/finisher.hpp"
#include "transport/pause_switches.hpp"
#include "util/error.hpp"
#include "util/http/client.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"
#include "util/unix_time.hpp"

namespace pmf::context {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::context";

struct ApiClients {
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<api::ApiClient> upload_api;
};

// The shared HTTP client first (the main farm client), then the upload
// client: a copy of the main one over the upload HTTP client, sharing its
// token state and server clock.
ApiClients build_api_clients(const std::string& api_base, const std::shared_ptr<auth::TokenStore>& store,
                             const std::shared_ptr<const platform::Clock>& clock) {
  ApiClients c;
  c.api = std::make_shared<api::ApiClient>(api_base, util::http::build_shared_http_client(), store, clock);
  // with_http copies the client built just above, so the main client has to exist first.
  c.upload_api = std::make_shared<api::ApiClient>(c.api->with_http(util::http::build_upload_http_client()));
  return c;
}

std::optional<std::string> read_stored_access_token(auth::TokenStore* store) {
  if (!store) return std::nullopt;
  try {
    // The lambda may hold the raw pointer because get() waits for the task before this function
    // returns. get() also rethrows what the worker threw, so the catch below covers the read
    // itself.
    auto task = util::Runtime::shared().spawn_with_result([store] { return store->read_access_token(); });
    return task.get();
  } catch (const std::exception&) {
    return std::nullopt;  // a failed read counts as no stored token
  }
}

// The database's check reads the whole file: it runs on a worker while the
// caller builds what needs no database.
std::future<std::optional<state::DamagedDatabase>> start_database_check(const std::string& db_path,
                                                                        state::HealthOptions health) {
  if (health.today.empty()) health.today = util::local_day(std::time(nullptr));
  // The path and the options are captured by value: the task runs on after this function has
  // returned and its parameters are gone.
  return util::Runtime::shared().spawn_with_result(
      [db_path, health] { return state::check_database(db_path, health); });
}

StartNotice damaged_notice(const state::DamagedDatabase& d) {
  util::Json params = {{"copy", d.copy_path}, {"lost", d.lost}};
  // The detail is set just when nothing was lost; otherwise the notice carries the list of losses
  // without it.
  if (d.lost.empty()) params["detail"] = "recovered";
  return {command::Code::shell_database_damaged, std::move(params)};
}

struct Stores {
  OpenedStores opened;
  std::uint64_t job_seed = 0;
};

Stores open_stores(const std::string& db_path) {
  auto resume = state::ResumeStore::open(db_path);
  auto download = state::DownloadStore::open(db_path);
  // The seed comes from the download store's pool, so that store has to be open by now.
  std::uint64_t job_seed = seed_job_seq(download.pool());
  auto render = state::RenderJobStore::open(db_path);
  auto dcc = state::DccStore::open(db_path);
  auto realtime = state::RealtimeStore::open(db_path);
  auto settings = state::AppSettingsStore::open(db_path);
  auto bell = state::BellStore::open(db_path);
  // The bell's owner is read from the settings, which is why the bell store opens after them and
  // is restored before it is handed on.
  bell.restore_owner(settings);
  auto notify_log = state::NotifyLogStore::open(db_path);
  return {OpenedStores{std::move(resume), std::move(download), std::move(render), std::move(dcc), std::move(realtime),
                       std::move(settings), std::move(bell), std::move(notify_log)},
          job_seed};
}

// The stores on the checked file. Damage that only a store's own statements
// meet is handled as the check's is, once; a full disk, a read-only file or
// a lock held elsewhere is said as the check says it.
Stores open_checked_stores(const std::string& db_path, const state::HealthOptions& health,
                           std::optional<state::DamagedDatabase>& damaged) {
  // At most two rounds. If the first open meets damage, the file is recovered and the second open
  // is the last try. If the check had already recovered the file, `damaged` is set on entry and
  // even the first failure is passed on.
  for (int attempt = 0;; ++attempt) {
    try {
      return open_stores(db_path);
    } catch (const std::exception& e) {
      // Asked before the damage test, so that a full disk or a foreign lock is reported as such
      // and does not get the database moved aside.
      if (auto cause = state::unavailable_cause(e, db_path, health)) throw *cause;
      if (attempt > 0 || damaged || !state::is_damage(e)) throw;
      // Filling `damaged` has two uses: it rules out a further recovery, and the caller turns it
      // into the start notice.
      damaged = state::move_aside_and_recover(db_path, health, util::error_chain_text(e));
    }
  }
}

}  // namespace

AppContext::AppContext(std::string base, std::shared_ptr<auth::TokenStore> tokens, OpenedStores s,
                       transfers::TransfersRecorder recorder, std::uint64_t job_seed,
                       std::shared_ptr<const platform::Clock> clk)
    : api_base(std::move(base)),
      clock(std::move(clk)),
      token_store(std::move(tokens)),
      resume_store(std::move(s.resume_store)),
      download_store(std::move(s.download_store)),
      render_store(std::move(s.render_store)),
      dcc_store(std::move(s.dcc_store)),
      realtime_store(std::move(s.realtime_store)),
      settings_store(std::move(s.settings_store)),
      bell_store(std::move(s.bell_store)),
      notify_log_store(std::move(s.notify_log_store)),
      pause_switches(std::make_shared<transport::PauseSwitchRegistry>()),
      dest_locks(std::make_shared<transport::download::DestLockRegistry>()),
      transfers_recorder(std::move(recorder)),
      job_seq(job_seed) {
  // Uses the member, since the parameter clk was moved from in the initialiser list.
  render_store.registries().use_clock(clock);
}

AppContext::~AppContext() = default;

std::string next_job_id(AppContext& ctx) { return next_job_id(ctx.job_seq); }

api::ApiClient& farm_client(const std::shared_ptr<api::ApiClient>& api) {
  if (!api) throw command::CmdError(command::Code::internal, "the farm API client is not available");
  return *api;
}

transport::UploadRegistries upload_registries(const std::shared_ptr<AppContext>& ctx) {
  return {{ctx, &ctx->running_uploads}, {ctx, &ctx->upload_channels}};
}

// The API client goes in as a raw pointer, null while none is built, and the result does not keep
// it alive.
transfers::TransferControl transfer_control(AppContext& ctx) {
  return {*ctx.pause_switches, ctx.engine_owners, ctx.transfers_recorder, ctx.api.get()};
}

namespace {

constexpr std::string_view kTransfersPausedKey = "transfers_paused";

// The pause the last launch left; unreadable reads as not paused.
bool stored_global_pause(const state::AppSettingsStore& settings) {
  try {
    auto v = settings.get_app_setting(kTransfersPausedKey);
    // A setting that was never written reads as not paused, like an unreadable one.
    return v && state::parse_setting_bool(*v);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "the kept pause of transfers could not be read — transfers start unpaused",
              {log::display("error", util::error_chain_text(e))});
    return false;
  }
}

}  // namespace

bool claim_take_up(AppContext& ctx) {
  // The lock is kept for the whole call, so two threads of this process cannot both go for the
  // lock file: the second waits, then finds the claim held and answers true.
  auto held = ctx.take_up_claim.lock();
  if (*held) return true;
  try {
    *held = platform::ProcessClaim::take(ctx.take_up_claim_path);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "the take-up of interrupted transfers could not be claimed — none taken up",
              {log::display("error", util::error_chain_text(e))});
    // Else the rows would wait for good with no word of why.
    ctx.transfers_recorder.send(
        transfers::msg::TakeUpUnclaimed{true, util::Json{{"path", ctx.take_up_claim_path.string()}}.dump()});
    return false;
  }
  // An empty claim without an exception means another process has it. That process does the work,
  // so the rows are not marked as unclaimed here.
  if (!*held) {
    log::info(kLogTarget,
              "another process of this data folder takes up the interrupted transfers — none taken up here");
    return false;
  }
  // What an earlier refusal left on the rows no longer holds.
  ctx.transfers_recorder.send(transfers::msg::TakeUpUnclaimed{false, {}});
  return true;
}

void set_global_pause(AppContext& ctx, bool paused) {
  // The switch is set before the write, so transfers are held or freed without waiting for the
  // database and whatever the write does.
  ctx.pause_switch.set(paused);
  try {
    ctx.settings_store.set_app_setting(kTransfersPausedKey, paused ? "1" : "0");
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "the pause of transfers could not be kept for the next launch",
              {log::flag("paused", paused), log::display("error", util::error_chain_text(e))});
  }
}

namespace {

std::shared_ptr<AppContext> build_context(const std::string& api_base, const std::string& db_path,
                                          std::shared_ptr<auth::TokenStore> token_store,
                                          std::shared_ptr<const platform::Clock> clock, const InitOptions& options,
                                          std::future<std::optional<state::DamagedDatabase>> check) {
  // The clients take their own shares of the token store and the clock here; both parameters are
  // moved into the context further down.
  ApiClients clients = build_api_clients(api_base, token_store, clock);
  state::HealthOptions health = options.health;
  // start_database_check filled the day in its own copy of the options. This copy serves the
  // unavailable-cause test and a later recovery, so it needs a day as well.
  if (health.today.empty()) health.today = util::local_day(std::time(nullptr));
  std::optional<state::DamagedDatabase> damaged;
  try {
    // Waits for the worker and rethrows its failure here. Everything below relies on the file
    // having been checked.
    damaged = check.get();
  } catch (const std::exception& e) {
    if (auto cause = state::unavailable_cause(e, db_path, health)) throw *cause;
    util::rethrow_with_context("check the database");
  }
  Stores stores = open_checked_stores(db_path, health, damaged);
  std::vector<StartNotice> notices;
  if (damaged) notices.push_back(damaged_notice(*damaged));
  // Refers into `stores`, so it may be used only until stores.opened is moved into the context.
  auto& settings = stores.opened.settings_store;

  std::optional<std::string> stored_token = read_stored_access_token(token_store.get());

  try {
    // Runs before the recorder is started on the same download store and before any take-up can
    // look at those rows.
    transport::download::settle_placed_files(stores.opened.download_store);
  } catch (const std::exception& e) {
    // Left verifying: the take-up fetches those files again.
    log::warn(kLogTarget, "files made final before a stop could not be counted done",
              {log::display("error", util::error_chain_text(e))});
  }
  bool history_on = settings.ui_v2_cached().load() == state::kUiV2On;
  std::optional<transfers::TransfersRecorder> recorder;
  try {
    // The history store is opened even with the history off; the flag then selects the recorder's
    // mode.
    auto store = state::TransfersStore::open(db_path, history_on, util::unix_now_secs());
    recorder = transfers::TransfersRecorder::start(
        std::move(store), history_on ? transfers::RecorderMode::on : transfers::RecorderMode::off, settings,
        stores.opened.download_store);
  } catch (const std::exception& e) {
    log::error(kLogTarget, "transfers history unavailable this launch — running without it",
               {log::display("error", util::error_chain_text(e))});
    // The disabled recorder also guarantees that the optional holds a value, which both the owner
    // step and the context's construction dereference.
    recorder = transfers::TransfersRecorder::disabled();
    notices.push_back({command::Code::transfers_history_unavailable, util::Json::object()});
  }

  // The history's owner: the last screen's owner, but only while the
  // credential store holds a token of that very account; after a sign-out
  // the previous user's data must not come back on its own.
  try {
    std::optional<std::string> subject;
    if (stored_token && options.token_subject) subject = options.token_subject(*stored_token);
    auto owner = settings.get_app_setting("last_screen_owner");
    // All three must agree: a kept owner "42" with a token of subject "42" sets the owner, while a
    // token of subject "7", no token or an empty owner leaves the history without one.
    if (owner && !owner->empty() && subject && *subject == *owner) {
      transfers::set_session_owner(*recorder, *owner, /*force=*/false);
    }
  } catch (const std::exception&) {
    // Unreadable: the history starts without an owner, as after a sign-out.
  }

  auto ctx = std::make_shared<AppContext>(api_base, std::move(token_store), std::move(stores.opened),
                                          std::move(*recorder), stores.job_seed, std::move(clock));
  ctx->api = std::move(clients.api);
  ctx->upload_api = std::move(clients.upload_api);
  // Only the path is fixed here; the claim itself is taken when claim_take_up is first called.
  ctx->take_up_claim_path = std::filesystem::path(db_path).parent_path() / "take-up.lock";
  // Sets the switch directly, as set_global_pause would write back the value just read.
  if (stored_global_pause(ctx->settings_store)) ctx->pause_switch.set(true);
  *ctx->start_notices.lock() = std::move(notices);
  // Registered before the context is returned, so no caller can run a switch without these steps.
  add_held_switch_steps(*ctx);
  return ctx;
}

}  // namespace

std::shared_ptr<AppContext> init_app_context(const std::string& api_base, const std::string& db_path,
                                             std::shared_ptr<auth::TokenStore> token_store,
                                             std::shared_ptr<const platform::Clock> clock, const InitOptions& options) {
  // Started before build_context so that the check overlaps with the building of the clients.
  auto check = start_database_check(db_path, options.health);
  return build_context(api_base, db_path, std::move(token_store), std::move(clock), options, std::move(check));
}

std::shared_ptr<AppContext> open_app_context(const std::string& api_base, const std::string& db_path,
                                             std::shared_ptr<const platform::Clock> clock) {
  InitOptions options;
  auto check = start_database_check(db_path, options.health);
  // The file stand-in lives beside the database, in the user's data folder.
  std::string folder = (std::filesystem::path(db_path).parent_path() / "credentials").string();
  auto backend = platform::open_credential_store(folder);
  log::info(kLogTarget, "credential store opened", {log::text("backend", backend->backend_name())});
  // With this set, build_context can compare the stored token's account with the last screen's
  // owner; left empty, it would find no subject and restore no owner.
  options.token_subject = [](const std::string& token) { return auth::token_subject(token); };
  return build_context(api_base, db_path, std::make_shared<auth::KeychainStore>(std::move(backend)), std::move(clock),
                       options, std::move(check));
}

void AppContext::close_databases() const {
  for (state::Pool* pool :
       {&resume_store.pool(), &download_store.pool(), &render_store.pool(), &dcc_store.pool(), &realtime_store.pool(),
        &settings_store.pool(), &bell_store.pool(), &notify_log_store.pool()})
    pool->close();
  // The recorder may have no store, as when the history could not be opened, so its pool is closed
  // only if there is one.
  if (const auto& history = transfers_recorder.store()) history->pool().close();
}

}  // namespace pmf::context
