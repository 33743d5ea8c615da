#pragma once
// Shows the plug-in folder of one DCC version in the system's file browser:
// the folder itself when it exists, else its parent; nothing is created.
#include <string>

#include "dcc/host.hpp"
#include "dcc/kind.hpp"

namespace pmf::platform {
class Desktop;
}

namespace pmf::dcc::install {

// Blocking. Answers the opened folder's path; CmdErrors
// "dcc.target-unresolved", "dcc.folder-missing" ("P does not exist yet —
// install the plugin first") and "shell.open-failed".
std::string open_plugin_folder_blocking(platform::Desktop& desktop, const DccHost& host, DccKind kind,
                                        const std::string& version);

// The page's command: the argument checks, then the work on a worker
// ("internal" "open folder task: ..." when it ends by a fault).
std::string dcc_open_plugin_folder(platform::Desktop& desktop, const DccHost& host, const std::string& dcc,
                                   const std::string& version);

}  // namespace pmf::dcc::install
