#pragma once
// Control of running transfers for the signed-in account only: who started
// an engine run, the refusal for ids that name nothing of this account, and
// the per-run pause by engine id or history row id.
#include <cstdint>
#include <optional>
#include <string>

#include "command/cmd_error.hpp"
#include "transport/pause_switches.hpp"

namespace pmf::api {
class ApiClient;
}
namespace pmf::transfers {
class EngineOwners;
struct TransferControl;
}  // namespace pmf::transfers

namespace pmf::transfer_commands::ledger {

using transport::TransferFamily;

// The run's recorded owner equals the signed-in account key of `api` (none
// before the sign-in work built the farm client: nobody's).
bool engine_belongs_to_account(const transfers::EngineOwners& owners, const api::ApiClient* api,
                               const std::string& engine_id);
// "transfers.unknown-id", "no running transfer with id " + the quoted id.
command::CmdError unknown_transfer_error(const std::string& id);
bool is_running_engine(const transport::PauseSwitchRegistry& switches, TransferFamily family,
                       const std::string& engine_id);

using transfers::TransferControl;
// Throws "transfers.unknown-id" ("no running Upload transfer with id ...")
// when no live run of this account and family is found.
void set_transfer_paused(const TransferControl& on, const std::string& id, TransferFamily family, bool paused);
// The engine id of the account's row number `id` of the family when the row
// ended short of complete: a take-up goes on with it.
std::optional<std::string> ended_row_engine(const TransferControl& on, const std::string& id, TransferFamily family);

}  // namespace pmf::transfer_commands::ledger
