/*
 * Resolves an id sent by the page to an engine run or history row of the signed-in account, and
 * pauses or resumes running transfers. An id is tried first as the engine id of a live run and
 * otherwise as a history row number, which must lead to a live engine too. Ownership is checked on
 * both paths: by the recorded engine owners for an engine id, by the store's owner for a row. A
 * separate lookup finds the engine of a row that ended short of complete.
 */
#include "transfer_commands/ledger/control.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "log/log.hpp"
#include "transfer_commands/ledger/commands.hpp"
#include "transfers/recorder.hpp"
#include "transport/pause_switches.hpp"
#include "util/quoted.hpp"

namespace pmf::transfer_commands::ledger {

using namespace transfers;
namespace {

// from_chars takes no leading plus, so one is dropped here and a second refused: "+12" gives 12,
// "++12" nothing. The parse must use the whole text, so "12a" is no row number.
std::optional<std::int64_t> row_number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view family_word(TransferFamily f) { return f == TransferFamily::upload ? "Upload" : "Download"; }

// The lists are static so that each call returns the same vector: ended_row_engine compares an
// iterator from one call with end() from another.
const std::vector<std::string>& family_kinds(TransferFamily family) {
  static const std::vector<std::string> kUpload = {"upload"};
  static const std::vector<std::string> kDownload = {"output", "folder", "autodl", "keys"};
  return family == TransferFamily::upload ? kUpload : kDownload;
}

std::optional<std::string> engine_of_row(const TransferControl& on, std::int64_t row, TransferFamily family) {
  auto owner = transfers_owner_id(on.recorder, on.api);
  if (!owner) return std::nullopt;
  const auto& store = on.recorder.store();
  if (!store) return std::nullopt;
  try {
    return store->select_open_engine_id(row, *owner, family_kinds(family));
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable row is no running transfer: the caller answers "unknown id"
  }
}

}  // namespace

bool engine_belongs_to_account(const transfers::EngineOwners& owners, const api::ApiClient* api,
                               const std::string& engine_id) {
  auto owner = engine_owner(owners, engine_id);
  if (!owner || !api) return false;
  auto current = api::current_account_key(*api);
  return current && *current == *owner;
}

command::CmdError unknown_transfer_error(const std::string& id) {
  return command::CmdError(command::Code::transfers_unknown_id, "no running transfer with id " + util::quoted_text(id));
}

bool is_running_engine(const transport::PauseSwitchRegistry& switches, TransferFamily family,
                       const std::string& engine_id) {
  auto e = switches.find(engine_id);
  return e && e->kind == family;
}

void set_transfer_paused(const TransferControl& on, const std::string& id, TransferFamily family, bool paused) {
  std::optional<std::string> engine;
  if (is_running_engine(on.switches, family, id)) {
    // A live engine id of another account leaves `engine` empty and is not tried as a row number,
    // so the answer is the same as for an unknown id.
    if (engine_belongs_to_account(on.owners, on.api, id)) engine = id;
  } else if (auto n = row_number(id)) {
    auto e = engine_of_row(on, *n, family);
    if (e && is_running_engine(on.switches, family, *e)) engine = e;
  }
  if (!engine || !on.switches.set_paused(*engine, family, paused))
    throw command::CmdError(command::Code::transfers_unknown_id, "no running " + std::string(family_word(family)) +
                                                                     " transfer with id " + util::quoted_text(id));
  // Sent only after the switch took the change, so a refused pause does not reach the history.
  if (on.recorder.is_recording()) on.recorder.send(msg::Paused{*engine, paused});
  log::info("pmf_desktop_lib::transfers", "transfer paused state changed",
            {log::text("engine_id", *engine), log::flag("paused", paused)});
}

std::optional<std::string> ended_row_engine(const TransferControl& on, const std::string& id, TransferFamily family) {
  auto n = row_number(id);
  const auto& store = on.recorder.store();
  auto owner = transfers_owner_id(on.recorder, on.api);
  if (!n || !store || !owner) return std::nullopt;
  auto row = store->get_transfer(*n);
  // The family counts as well as the state: an ended "output" row asked for as an upload gives
  // nothing.
  if (!row || std::ranges::find(family_kinds(family), row->kind) == family_kinds(family).end() || !row->finished_at ||
      row->state == TransferState::complete || store->select_transfer_owner(*n) != owner)
    return std::nullopt;
  return row->engine_id;
}

}  // namespace pmf::transfer_commands::ledger
