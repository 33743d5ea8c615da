#pragma once
// The updater calls that the page's permission set grants: check, download,
// install and download_and_install. They answer on the runtime.
#include "command/command_spec.hpp"

namespace pmf::updater {

// `command` is the part after "plugin:updater|".
void run_updater_command(command::Host& app, command::CommandCall& call, std::string_view command);

}  // namespace pmf::updater
