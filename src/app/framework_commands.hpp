#pragma once
// The framework's own commands that the page may call (after the permission
// check): the window controls of its frameless main window. Other granted
// commands answer that they are not supported on this platform.
#include "app/dispatch.hpp"

namespace pmf::app {

// Runs one permitted framework command and answers the call. Window commands
// act on the window named by the optional "label" argument, else on the
// calling window. Failures answer a bare error text.
void run_framework_command(App& app, CommandCall& call);

}  // namespace pmf::app
