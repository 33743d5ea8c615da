/*
 * Pauses, resumes and cancels running downloads by id. The command functions unpack the arguments
 * and return JSON null; the work happens in set_download_paused and download_cancel, which first
 * check that the engine belongs to the current account.
 */
#include "transport/download/download_commands.hpp"

#include "app/cmd_error.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "transport/download/run_context.hpp"

namespace pmf::transport::download {

namespace {

bool engine_belongs_to_account(context::AppContext& ctx, const std::string& engine_id) {
  auto owner = transfers::engine_owner(ctx.engine_owners, engine_id);
  auto current = ctx.current_account.lock()->owner_key;
  // Both keys must be present: an engine without an owner, or no current account, gives false.
  return owner && current && *owner == *current;
}

}  // namespace

void set_download_paused(context::AppContext& ctx, const std::string& id, bool paused) {
  // The same error serves every refusal, so a caller cannot tell another account's transfer from
  // one that does not exist.
  auto unknown = [&] {
    return app::CmdError("transfers.unknown-id", "no running Download transfer with id " + id);
  };
  auto entry = ctx.pause_switches->find(id);
  if (!entry || entry->kind != 1) throw unknown();
  if (!engine_belongs_to_account(ctx, id)) throw unknown();
  // The entry found above may be gone by now, so the answer of this call counts too.
  if (!ctx.pause_switches->set_paused(id, 1, paused)) throw unknown();
  log::info("pmf_desktop_lib::transfers", "transfer paused state changed",
            {log::text("engine_id", id), log::flag("paused", paused)});
}

void download_cancel(context::AppContext& ctx, const std::string& job_id) {
  if (!engine_belongs_to_account(ctx, job_id))
    throw app::CmdError("transfers.unknown-id", "no running transfer with id " + job_id);
  auto map = ctx.download_cancels.lock();
  // Only asks the run to stop and does not wait for it. An owned id without an entry is silently
  // ignored.
  if (auto it = map->find(job_id); it != map->end()) it->second.request_stop();
}

OrderedJson cmd_download_pause(app::CommandContext&, const app::Args& args) {
  set_download_paused(*args.managed<context::AppContext>("ctx"), args.text("id"), true);
  return nullptr;
}

OrderedJson cmd_download_resume(app::CommandContext&, const app::Args& args) {
  set_download_paused(*args.managed<context::AppContext>("ctx"), args.text("id"), false);
  return nullptr;
}

OrderedJson cmd_download_cancel(app::CommandContext&, const app::Args& args) {
  download_cancel(*args.managed<context::AppContext>("ctx"), args.text("jobId"));
  return nullptr;
}

}  // namespace pmf::transport::download
