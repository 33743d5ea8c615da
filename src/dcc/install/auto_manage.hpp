#pragma once
// Requests of an automatic plug-in management run. Until the management run
// is built, a request is logged and dropped.
#include <cstdint>

namespace pmf::command {
class Host;
}

namespace pmf::dcc {

enum class AutoManageTrigger : std::uint8_t { app_start = 0, interval = 1, after_scan = 2, toggle_on = 3 };

// Queues one automatic plug-in management run; returns at once.
void request_auto_manage(command::Host& app, AutoManageTrigger trigger);

}  // namespace pmf::dcc
