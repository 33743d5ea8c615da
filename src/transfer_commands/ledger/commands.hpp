#pragma once
// The page's transfers screen: reading the per-account history and the two
// writes that go through the recorder.
#include <optional>
#include <string>

#include "command/page_events.hpp"
#include "util/json.hpp"

namespace pmf::context {
class AppContext;
}
namespace pmf::api {
class ApiClient;
}
namespace pmf::transfers {
class TransfersRecorder;
}

namespace pmf::transfer_commands::ledger {

using transfers::TransfersRecorder;

// The signed-in account's owner stamp, checked against the token `api` holds
// now (none before the sign-in work built the farm client: no owner).
std::optional<std::string> transfers_owner_id(const TransfersRecorder& recorder, const api::ApiClient* api);

// Turns the recorder's events into the page's through the shell's sink.
void install_transfers_sink(const TransfersRecorder& recorder, command::TransfersSink sink);

util::OrderedJson transfers_list(context::AppContext& ctx, const util::Json& filter);
util::OrderedJson transfer_keys(context::AppContext& ctx, std::int64_t id);
util::OrderedJson transfer_omitted(context::AppContext& ctx, std::int64_t id);
util::OrderedJson transfer_guide_seen(context::AppContext& ctx, std::int64_t id);
util::OrderedJson transfer_set_target(context::AppContext& ctx, const std::string& engine_id,
                                      const std::string& target);

}  // namespace pmf::transfer_commands::ledger
