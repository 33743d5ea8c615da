#pragma once
// Control of running transfers for the signed-in account only: who started
// an engine run, the refusal for ids that name nothing of this account, and
// the per-run pause by engine id or history row id.
#include <cstdint>
#include <string>

#include "command/cmd_error.hpp"
#include "transport/pause_switches.hpp"

namespace pmf::context {
class AppContext;
}

namespace pmf::transfer_commands::ledger {

using transport::TransferFamily;

// The run's recorded owner equals the signed-in account key.
bool engine_belongs_to_account(context::AppContext& ctx, const std::string& engine_id);
// "transfers.unknown-id", "no running transfer with id " + the quoted id.
command::CmdError unknown_transfer_error(const std::string& id);
bool is_running_engine(context::AppContext& ctx, TransferFamily family, const std::string& engine_id);
// Throws "transfers.unknown-id" ("no running Upload transfer with id ...")
// when no live run of this account and family is found.
void set_transfer_paused(context::AppContext& ctx, const std::string& id, TransferFamily family, bool paused);

}  // namespace pmf::transfer_commands::ledger
