#pragma once
// Page commands of the lifecycle besides the quit answers (quit.hpp): the
// transfer census and start at log-on.
#include "util/json.hpp"

namespace pmf::command {
class Host;
}
namespace pmf::context {
class AppContext;
}

namespace pmf::lifecycle {

// The QuitCensus JSON of the work in flight now.
util::OrderedJson transfers_census(command::Host& app, context::AppContext& ctx);
// Throw CmdError "lifecycle.autostart" when the desktop refuses.
bool autostart_get(command::Host& app);
bool autostart_set(command::Host& app, bool enabled);

}  // namespace pmf::lifecycle
