#pragma once
// Where every install, update, reinstall and repair of one installation
// enters: registry lookup, archive download, running check and the staged
// install; and the checks of the commands' "dcc" and "version" arguments.
// Failures are CmdErrors (a staged-install failure that carries none
// becomes "internal"). Blocking; run from a command body or a task.
#include <string>
#include <string_view>

#include "command/cmd_error.hpp"
#include "dcc/host.hpp"
#include "dcc/install/staged_install.hpp"
#include "dcc/kind.hpp"
#include "state/dcc_store.hpp"

namespace pmf::api {
class ApiClient;
}
namespace pmf::state {
class AppSettingsStore;
}

namespace pmf::dcc::install {

enum class PluginHealth { healthy, missing, corrupt, outdated };
// "Healthy", "Missing", "Corrupt", "Outdated" (the page's words).
std::string_view plugin_health_name(PluginHealth h);

// The settings that bound what one archive may unpack to ("bytes": total
// bytes; "ratio": expanded bytes per archive byte); whole numbers from 1,
// ExtractLimits' defaults when unset or not one.
inline constexpr std::string_view kMaxExpandedBytesSetting = "plugin_max_expanded_bytes";
inline constexpr std::string_view kMaxExpansionRatioSetting = "plugin_max_expansion_ratio";

// What an install reads beside the machine and the plug-in ledger: the farm
// client that asks the registry (none before the sign-in work) and the
// settings that bound what an archive may unpack to.
struct InstallSources {
  const api::ApiClient* api;
  const state::AppSettingsStore& settings;
};

// The newest published plug-in, downloaded and installed whatever is in
// place (the same version again included); `confirm` lets a version outside
// the support window through; `ask_afresh` asks the registry past its cache
// (a user's own action). The archive goes to a name of this call alone and
// is removed once the install is done with it.
InstallOutcome install_or_update_plugin(const InstallSources& from, const DccHost& host, const state::DccStore& store,
                                        DccKind kind, std::string_view version, bool confirm, bool ask_afresh = false);

// Judges the plug-in folder and reinstalls unless it is healthy; answers the
// verdict found before any action. Healthy: a readable marker whose files
// record (when it has one) matches the folder, byte for byte, and a version
// not older than the registry's. A healthy folder only has its stale
// failure texts cleared; when the registry cannot answer, a healthy folder
// stays healthy and anything else fails with the registry's error.
PluginHealth plugin_install_flow(const InstallSources& from, const DccHost& host, const state::DccStore& store,
                                 DccKind kind, std::string_view version, bool ask_afresh = false);

// Clears last_error of the folder's failed rows; a failure is only logged.
void plugin_repair_ledger(const state::DccStore& store, const std::string& target_dir);

// "dcc.unknown" "unknown dcc 'X'" unless one of the five tokens exactly.
DccKind require_dcc_kind(std::string_view dcc);
// "dcc.target-unresolved" unless 1 to 16 bytes of dot-separated digit runs.
std::string require_dcc_version(std::string_view version);
// "dcc.running" "{app} is running — close it, then uninstall" {app}; when
// the process list could not be read, "dcc.running-unknown" "cannot tell
// whether {app} is running (the process list cannot be read) — close it,
// then uninstall" {app}.
command::CmdError dcc_running_error(DccKind kind, bool unknown = false);

}  // namespace pmf::dcc::install
