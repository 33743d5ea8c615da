// The page's control of running uploads: list, re-attach, cancel, pause.
// In-memory only; the history hears of a pause through the recorder.
#include "api/client.hpp"
#include "command/cmd_error.hpp"
#include "command/ipc_protocol.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "transfer_commands/ledger/control.hpp"
#include "transfer_commands/upload/boot_resume.hpp"
#include "transfer_commands/upload/registries.hpp"
#include "transfer_commands/upload/upload_commands.hpp"
#include "transport/pause_switches.hpp"

namespace pmf::transfer_commands::upload {
namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::transport::cmd";

}  // namespace

bool run_paused(const transport::PauseSwitchRegistry& switches, const std::string& engine_id) {
  auto e = switches.find(engine_id);
  return e && e->kind == transport::TransferFamily::upload && e->sw && e->sw->get();
}

util::OrderedJson upload_active(context::AppContext& ctx) {
  // The first call after a start lists what the start-up take-up takes up.
  await_upload_take_up(ctx.upload_take_up_registering);
  util::OrderedJson out = util::OrderedJson::array();
  std::optional<std::string> account = ctx.api ? api::current_account_key(*ctx.api) : std::nullopt;
  if (!account) return out;
  auto runs = ctx.running_uploads.lock();
  for (const auto& [id, run] : *runs) {
    if (!run || !run->latest) continue;
    auto owner = transfers::engine_owner(ctx.engine_owners, id);
    if (!owner || *owner != *account) continue;
    util::OrderedJson item;
    item["jobId"] = id;
    item["progress"] = transport::to_json(*run->latest);
    item["label"] = run->label;
    item["paused"] = run_paused(*ctx.pause_switches, id);
    out.push_back(std::move(item));
  }
  return out;
}

void upload_attach(context::AppContext& ctx, const std::string& job_id,
                   std::shared_ptr<command::ipc::PageChannel> on_progress) {
  if (!transfer_commands::ledger::engine_belongs_to_account(ctx.engine_owners, ctx.api.get(), job_id)) return;
  std::optional<transport::ProgressEvent> snapshot;
  {
    auto runs = ctx.running_uploads.lock();
    auto it = runs->find(job_id);
    if (it != runs->end() && it->second) snapshot = it->second->latest;
  }
  if (!snapshot || !on_progress) return;
  try {
    on_progress->send(transport::to_json(*snapshot));
  } catch (const std::exception&) {
    // A page that cannot take the snapshot gets the next event.
  }
  set_upload_channel(ctx.upload_channels, job_id, std::move(on_progress));
}

void upload_cancel(const transfers::EngineOwners& owners, const api::ApiClient* api, transport::RunningUploads& running,
                   const std::string& job_id) {
  if (!transfer_commands::ledger::engine_belongs_to_account(owners, api, job_id))
    throw transfer_commands::ledger::unknown_transfer_error(job_id);
  std::vector<std::shared_ptr<transport::RunningUpload>> runs_to_stop;
  {
    auto runs = running.lock();
    if (job_id == "resume:all") {
      // Also the resume task's own entry, so prefixes not started yet stay put.
      for (auto& [id, run] : *runs)
        if (id.size() >= 7 && id.compare(0, 7, "resume:") == 0 && run) runs_to_stop.push_back(run);
    } else if (auto it = runs->find(job_id); it != runs->end() && it->second) {
      runs_to_stop.push_back(it->second);
    }
  }
  // Outside the lock: stopping runs the engine's wake-ups, which must not
  // wait on a progress report that needs this registry.
  bool too_late = false;
  for (auto& r : runs_to_stop) too_late = !r->cancel_by_user() || too_late;
  // A plug-in submission whose render request is on its way: what was sent
  // goes on, and the user is told so rather than that it stopped.
  if (too_late)
    throw command::CmdError(command::Code::render_cancel_too_late,
                            "the render request of this submission is already on its way to the farm — it can no "
                            "longer be cancelled");
}

std::size_t cancel_running_uploads(transport::RunningUploads& uploads, std::chrono::steady_clock::time_point until) {
  std::vector<std::shared_ptr<transport::RunningUpload>> running;
  {
    auto runs = uploads.lock();
    for (auto& [id, run] : *runs)
      if (run) running.push_back(run);
  }
  // Outside the lock, as upload_cancel does. Marked first: the run's end
  // tells the sign-out, not a cancel of the user's.
  for (auto& r : running) {
    r->stopped_by_sign_out.store(true);
    r->cancel.request_stop();
  }
  for (auto& r : running)
    if (!r->wait_ended(until)) {
      log::warn(kLogTarget, "an upload stopped for the sign-out did not end in time — its clean-up may fail");
      break;
    }
  return running.size();
}

void upload_pause_all(context::AppContext& ctx) {
  context::set_global_pause(ctx, true);
  log::info(kLogTarget, "transfers paused (tray/overlay)");
}

void upload_resume_paused(context::AppContext& ctx) {
  context::set_global_pause(ctx, false);
  log::info(kLogTarget, "transfers resumed");
}

bool upload_paused(context::AppContext& ctx) { return ctx.pause_switch.get(); }

void upload_pause(const transfers::TransferControl& control, const std::string& id) {
  transfer_commands::ledger::set_transfer_paused(control, id, transport::TransferFamily::upload, true);
}

void upload_resume(const transfers::TransferControl& control, const transport::PauseSwitchRegistry& switches,
                   const std::function<void()>& take_up_ended, const std::string& id) {
  constexpr auto kUpload = transport::TransferFamily::upload;
  try {
    transfer_commands::ledger::set_transfer_paused(control, id, kUpload, false);
  } catch (const command::CmdError& e) {
    if (e.code != command::Code::transfers_unknown_id) throw;
    // A row the page lists that no run drives: its Resume takes it up, and
    // the run goes at once rather than held as the row was left.
    auto engine = transfer_commands::ledger::ended_row_engine(control, id, kUpload);
    if (!engine) throw;
    take_up_ended();
    if (!transfer_commands::ledger::is_running_engine(switches, kUpload, *engine)) throw;
    transfer_commands::ledger::set_transfer_paused(control, *engine, kUpload, false);
  }
}

}  // namespace pmf::transfer_commands::upload
