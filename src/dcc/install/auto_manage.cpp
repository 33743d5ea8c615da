/*
 * Answers a request by logging its trigger as a number at debug level; no run is started.
 */
#include "dcc/install/auto_manage.hpp"

#include "log/log.hpp"

namespace pmf::dcc {

void request_auto_manage(command::Host&, AutoManageTrigger trigger) {
  log::debug("pmf_desktop_lib::dcc", "automatic plug-in management is not built yet — request dropped",
             {log::num("trigger", static_cast<unsigned>(trigger))});
}

}  // namespace pmf::dcc
