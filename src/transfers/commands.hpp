#pragma once
// The page's transfers screen: reading the per-account history and the two
// writes that go through the recorder.
#include <optional>
#include <string>

#include "app/page_events.hpp"
#include "util/json.hpp"

namespace pmf::app {
class CommandContext;
class Args;
}  // namespace pmf::app
namespace pmf::context {
class AppContext;
}

namespace pmf::transfers {

class TransfersRecorder;

// The signed-in account's owner stamp, checked against the token held now.
std::optional<std::string> transfers_owner_id(context::AppContext& ctx);

// Turns the recorder's events into the page's through the shell's sink.
void install_transfers_sink(const TransfersRecorder& recorder, app::TransfersSink sink);

OrderedJson transfers_list(context::AppContext& ctx, const Json& filter);
OrderedJson transfer_keys(context::AppContext& ctx, std::int64_t id);
OrderedJson transfer_omitted(context::AppContext& ctx, std::int64_t id);
OrderedJson transfer_guide_seen(context::AppContext& ctx, std::int64_t id);
OrderedJson transfer_set_target(context::AppContext& ctx, const std::string& engine_id, const std::string& target);

OrderedJson cmd_transfers_list(app::CommandContext&, const app::Args& args);
OrderedJson cmd_transfer_keys(app::CommandContext&, const app::Args& args);
OrderedJson cmd_transfer_omitted(app::CommandContext&, const app::Args& args);
OrderedJson cmd_transfer_guide_seen(app::CommandContext&, const app::Args& args);
OrderedJson cmd_transfer_set_target(app::CommandContext&, const app::Args& args);

}  // namespace pmf::transfers
