#pragma once
// The framework's own commands that the page may call (after the permission
// check): the window controls of its frameless main window. Other granted
// commands answer that they are not supported on this platform.
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch.hpp"

namespace pmf::app {

// Runs one permitted framework command and answers the call. Window commands
// act on the window named by the optional "label" argument, else on the
// calling window. Failures answer a bare error text.
void run_framework_command(App& app, command::CommandCall& call);

// The answer of the open chooser as the page reads it: null when cancelled
// (or nothing was chosen), one path text, or with `multiple` an array of them.
util::Json open_dialog_answer(const std::optional<std::vector<std::string>>& chosen, bool multiple);

}  // namespace pmf::app
