/*
 * Pauses or resumes one transfer, named either by its engine id or by its history row number. The
 * id is tried as a running engine first and as a row number second, and each way has its own owner
 * check. Both end in an engine id registered under the requested family. The pause switch is set
 * before the recorder is told, so the history follows the switch.
 */
#include "transfers_cmd/control.hpp"

#include <charconv>
#include <optional>

#include "api/client.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "state/pool.hpp"
#include "state/sqlite.hpp"
#include "transfers_cmd/commands.hpp"
#include "transport/pause_switches.hpp"
#include "util/quoted.hpp"

namespace pmf::transfers_cmd {

using namespace transfers;
namespace {

// from_chars accepts no leading plus, so one is stripped by hand: "+7" gives 7, while "++7", "7a",
// an empty string and a number beyond 64 bits give nullopt.
std::optional<std::int64_t> row_number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view family_word(TransferFamily f) { return f == TransferFamily::Upload ? "Upload" : "Download"; }

std::optional<std::string> engine_of_row(context::AppContext& ctx, std::int64_t row, TransferFamily family) {
  auto owner = transfers_owner_id(ctx);
  if (!owner) return std::nullopt;
  const auto& store = ctx.transfers_recorder.store();
  if (!store) return std::nullopt;
  std::string sql =
      "SELECT engine_id FROM transfers\n             WHERE id = ? AND finished_at IS NULL AND owner_id = ? AND kind IN (";
  try {
    return store->pool().with([&](state::Connection& c) -> std::optional<std::string> {
      auto fetch = [&](auto... kinds) {
        std::string q = sql;
        const char* sep = "";
        // One placeholder per kind, each bound below: the four download kinds end the statement
        // with "IN (?,?,?,?)".
        for (std::size_t i = 0; i < sizeof...(kinds); ++i, sep = ",") q += std::string(sep) + "?";
        q += ")";
        auto query = c.query(q, row, *owner, kinds...);
        auto r = query.next();
        return r ? r->opt_text("engine_id") : std::nullopt;
      };
      if (family == TransferFamily::Upload) return fetch(std::string("upload"));
      return fetch(std::string("output"), std::string("folder"), std::string("autodl"), std::string("keys"));
    });
  } catch (const std::exception&) {
    return std::nullopt;  // "select open transfer engine id": reads as no engine
  }
}

}  // namespace

// A missing remembered owner, API client or current account key reads as not belonging.
bool engine_belongs_to_account(context::AppContext& ctx, const std::string& engine_id) {
  auto owner = engine_owner(ctx.engine_owners, engine_id);
  if (!owner || !ctx.api) return false;
  auto current = api::current_account_key(*ctx.api);
  return current && *current == *owner;
}

command::CmdError unknown_transfer_error(const std::string& id) {
  return command::CmdError("transfers.unknown-id", "no running transfer with id " + quoted_text(id));
}

bool is_running_engine(context::AppContext& ctx, TransferFamily family, const std::string& engine_id) {
  auto e = ctx.pause_switches->find(engine_id);
  return e && e->kind == family;
}

void set_transfer_paused(context::AppContext& ctx, const std::string& id, TransferFamily family, bool paused) {
  std::optional<std::string> engine;
  if (is_running_engine(ctx, family, id)) {
    // Another account's engine leaves `engine` empty and is not retried as a row number, so the
    // caller gets the same error as for an unknown id.
    if (engine_belongs_to_account(ctx, id)) engine = id;
  } else if (auto n = row_number(id)) {
    auto e = engine_of_row(ctx, *n, family);
    // A row without finished_at does not prove that its engine runs, so the pause switches are
    // asked as well.
    if (e && is_running_engine(ctx, family, *e)) engine = e;
  }
  // set_paused is called only once an engine is found; if it returns false, the throw keeps the
  // change out of history and log.
  if (!engine || !ctx.pause_switches->set_paused(*engine, family, paused))
    throw command::CmdError("transfers.unknown-id", "no running " + std::string(family_word(family)) +
                                                    " transfer with id " + quoted_text(id));
  if (ctx.transfers_recorder.is_recording()) ctx.transfers_recorder.send(msg::Paused{*engine, paused});
  log::info("pmf_desktop_lib::transfers", "transfer paused state changed",
            {log::text("engine_id", *engine), log::flag("paused", paused)});
}

}  // namespace pmf::transfers_cmd
