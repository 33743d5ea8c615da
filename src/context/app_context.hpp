#pragma once
// The one shared state of the application, built once at start and kept
// until the process ends. Commands get it by reference, tasks share it
// through its shared_ptr.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "command/cmd_error.hpp"
#include "context/account_switch.hpp"
#include "platform/clock.hpp"
#include "state/app_settings.hpp"
#include "state/bell_store.hpp"
#include "state/db_health.hpp"
#include "state/dcc_store.hpp"
#include "state/download_store.hpp"
#include "state/notify_log_store.hpp"
#include "state/realtime_store.hpp"
#include "state/render_store.hpp"
#include "state/resume_store.hpp"
#include "transfers/recorder.hpp"
#include "transport/running.hpp"
#include "util/locked.hpp"
#include "util/sync/broadcast.hpp"
#include "util/sync/semaphore.hpp"
#include "util/sync/watch.hpp"
#include "util/task_group.hpp"

namespace pmf::api {
class ApiClient;  // the farm API client (sign-in work)
}
namespace pmf::auth {
class TokenStore;
}
namespace pmf::dcc::install {
struct AutoManageState;  // automatic plug-in management
}
namespace pmf::realtime {
struct RealtimeEvent;  // what the realtime broadcast carries
}
namespace pmf::dcc::install {
class PluginTelemetry;
}
namespace pmf::transport::download {
class DestLockRegistry;  // destination folder leases of download runs
}
namespace pmf::transport {
class PauseSwitchRegistry;  // per-transfer pause switches (uploads and downloads)
}
namespace pmf::transport::upload {
struct SharedLeaseEntry;  // upload engine: shared project lease
}
namespace pmf::platform {
class ProcessClaim;  // held by one process at a time
}

namespace pmf::context {

// The signed-in account as the last profile answer named it (none: no
// account known). Not persisted.
struct SessionUser {
  std::optional<std::int64_t> user_id;
  std::string space_prefix;
};

struct CurrentAccount {
  std::optional<std::int64_t> user_id;
  std::optional<std::string> owner_key;
};

// What the start has to tell the user once, in the page's words: a code of
// the failure list with its params.
struct StartNotice {
  command::Code code = command::Code::internal;
  util::Json params = util::Json::object();
};

inline constexpr std::size_t kRealtimeSlots = 256;
inline constexpr std::uint64_t kByteBudgetPermits = 2048;

// Everything the stores open; handed to the context in one piece.
struct OpenedStores {
  state::ResumeStore resume_store;
  state::DownloadStore download_store;
  state::RenderJobStore render_store;
  state::DccStore dcc_store;
  state::RealtimeStore realtime_store;
  state::AppSettingsStore settings_store;
  state::BellStore bell_store;
  state::NotifyLogStore notify_log_store;
};

class AppContext {
 public:
  AppContext(std::string api_base, std::shared_ptr<auth::TokenStore> token_store, OpenedStores stores,
             transfers::TransfersRecorder recorder, std::uint64_t job_seed,
             std::shared_ptr<const platform::Clock> clock);
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;
  ~AppContext();

  // The application ends: every store's connections close (state::Pool::
  // close), the transfer history's too; a store used after this fails.
  void close_databases() const;

  const std::string api_base;
  // The one clock every wait, back-off and stamp of the application reads.
  const std::shared_ptr<const platform::Clock> clock;
  // Filled when the HTTP and farm API clients are built (sign-in work).
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<api::ApiClient> upload_api;
  util::Locked<CurrentAccount> current_account;
  util::Locked<std::optional<SessionUser>> session_user;
  const std::shared_ptr<auth::TokenStore> token_store;

  const state::ResumeStore resume_store;
  const state::DownloadStore download_store;
  const state::RenderJobStore render_store;
  const state::DccStore dcc_store;
  const state::RealtimeStore realtime_store;
  const state::AppSettingsStore settings_store;
  const state::BellStore bell_store;
  const state::NotifyLogStore notify_log_store;

  // The realtime broadcast to every subscribed page (kRealtimeSlots); set by
  // the realtime start.
  std::shared_ptr<util::sync::Broadcast<realtime::RealtimeEvent>> realtime_tx;
  util::sync::Semaphore byte_budget{kByteBudgetPermits};

  // Registries of running work, all empty at start.
  transport::CancelRegistry download_cancels;
  transport::RunningUploads running_uploads;
  transport::UploadChannels upload_channels;
  transfers::EngineOwners engine_owners;
  const std::shared_ptr<transport::PauseSwitchRegistry> pause_switches;
  const std::shared_ptr<transport::download::DestLockRegistry> dest_locks;
  util::Locked<std::map<std::string, std::shared_ptr<transport::upload::SharedLeaseEntry>>> shared_leases;

  // A sign-out stops the account's uploads: a run that starts meanwhile
  // stops at once as well.
  std::atomic<bool> signing_out{false};
  // The pause of every transfer; set through set_global_pause, which keeps it
  // for the next launch.
  util::sync::Watch<bool> pause_switch{false};
  // The claim on the take-up of the data folder's interrupted transfers
  // (claim_take_up), beside the database; held once taken.
  std::filesystem::path take_up_claim_path;
  util::Locked<std::shared_ptr<platform::ProcessClaim>> take_up_claim;
  // Set while a take-up of uploads chooses and registers its runs, from its
  // claim of the resume to their hand-over: a call meanwhile waits for them.
  util::sync::Watch<bool> upload_take_up_registering{false};
  // Set by the setup before anything reads them.
  std::shared_ptr<dcc::install::AutoManageState> auto_manage_state;
  // The plug-in state snapshot's sharing switch and last send.
  std::shared_ptr<dcc::install::PluginTelemetry> plugin_telemetry;
  const transfers::TransfersRecorder transfers_recorder;
  std::atomic<std::uint64_t> job_seq;
  // What each area forgets of the other accounts on a profile answer.
  AccountSwitch account_switch;
  // What the start has to tell the user (a damaged database, no history):
  // the page takes them once.
  util::Locked<std::vector<StartNotice>> start_notices;
  // The upload and download runs' tasks. Last, so that it is stopped and
  // waited for before anything else of the context goes.
  util::TaskGroup tasks;
};

std::string next_job_id(AppContext& ctx);
// The farm client `api` holds; a CmdError "internal" while none is built
// (before the sign-in work built it).
api::ApiClient& farm_client(const std::shared_ptr<api::ApiClient>& api);
// The context's registries of running uploads, each kept alive by the context.
transport::UploadRegistries upload_registries(const std::shared_ptr<AppContext>& ctx);
// What the pause of one of the context's running transfers reads and writes.
transfers::TransferControl transfer_control(AppContext& ctx);
// Whether this process takes up the interrupted transfers of its data
// folder. The first process to ask holds the claim for as long as its
// context lives; another process on the same folder meanwhile takes up
// nothing, since each would send or fetch every file of them a second time.
// A claim that cannot be made (the folder refuses the lock file) answers
// false too, and every interrupted transfer row says so with what to do
// (transfers.take-up-unclaimed), until a later claim is made.
bool claim_take_up(AppContext& ctx);
// Holds or frees every transfer, and keeps the choice in the settings: a
// launch after a quit starts held when the user left it so. A failed write
// is logged; the pause still holds for this launch.
void set_global_pause(AppContext& ctx, bool paused);

struct InitOptions {
  // Subject claim of a stored access token, none when it does not decode.
  // Left empty until token claims are read (sign-in work): no subject.
  std::function<std::optional<std::string>(const std::string& token)> token_subject;
  // The database's check before the stores open it (its day: today's).
  state::HealthOptions health;
};

// Builds the whole context in order: the database's check (a damaged file
// is moved aside and a fresh one filled with what reads whole; this runs
// beside the building of the HTTP clients), stores (each with schema,
// migrations and repairs), job-id seed, transfers history, history owner,
// then the account-switch steps of what it holds. A data folder that is
// full or cannot be written, or a file held by another process, ends it with
// state::DatabaseUnavailable; a store that cannot open otherwise ends it
// with that store's failure chain; the transfers store only turns the
// history off (a start notice says so).
std::shared_ptr<AppContext> init_app_context(const std::string& api_base, const std::string& db_path,
                                             std::shared_ptr<auth::TokenStore> token_store,
                                             std::shared_ptr<const platform::Clock> clock,
                                             const InitOptions& options = {});

// The start's entry: the credential store (Secret Service, else 0600 files
// in "credentials" beside the database), then init_app_context with the
// token claims' subject.
std::shared_ptr<AppContext> open_app_context(const std::string& api_base, const std::string& db_path,
                                             std::shared_ptr<const platform::Clock> clock);

}  // namespace pmf::context
