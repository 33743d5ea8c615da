#pragma once
// The page's row of one cached installation: the row itself, its details,
// the state of the farm's plug-in in it and whether the program runs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dcc/detect/detected.hpp"
#include "dcc/host.hpp"
#include "dcc/last_error_code.hpp"
#include "dcc/marker.hpp"
#include "state/dcc_store.hpp"
#include "util/json.hpp"

namespace pmf::api {
class ApiClient;
}

namespace pmf::dcc::detect {

enum class PluginState {
  up_to_date,
  update_available,
  not_installed,
  waiting_restart,
  needs_repair,
  unsupported,
  unmanaged
};
std::string_view plugin_state_text(PluginState s);
std::string_view folder_health_text(dcc::FolderHealth h);

struct InstallationDetail {
  std::string raw_version;
  std::string source_tier;
  std::string install_path;
  std::vector<RendererInstall> renderers;
};

struct PluginStatus {
  PluginState state = PluginState::unsupported;
  bool installable = false;
  std::optional<std::string> installed_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> last_error;
  bool managed = true;
  std::optional<std::string> plugin_dir;
  bool shared_install = false;
  bool registry_unreachable = false;
  // Of those, the farm answered that it cannot serve the list now (a 5xx,
  // 408 or 429): it is busy, and the list is asked again by itself.
  bool registry_busy = false;
  // What stands at plugin_dir: none when no folder resolved. Tells a
  // plug-in removed (nothing there) from a broken one when neither reads.
  std::optional<dcc::FolderHealth> folder;
  std::optional<LastErrorCode> last_error_code;
};

struct DccInstallationView {
  state::DccInstallationRow row;
  InstallationDetail detail;
  PluginStatus plugin;
  bool dcc_running = false;
};

// The state of a row whose folder resolved, by the first rule that holds.
struct StateInputs {
  bool is_supported, managed, deferred_pending;
  std::optional<std::string> installed_version;
  dcc::FolderHealth health;
  bool has_last_error;
  std::optional<std::string> latest_version;
};
PluginState decide_plugin_state(const StateInputs& in);

// One view per row, ordered by dcc, version (compare_versions) and install
// path. Reads the process list once, the plug-in registry once per kind,
// the ledger and each plug-in folder; writes nothing. Throws CmdError when
// the pending deferred installs cannot be read. `ask_afresh`: the registry
// is asked past its cache (what a user's own action shows). No `farm`
// client: no latest version, as when the registry is unreachable.
std::vector<DccInstallationView> detect_dcc_plugins(const api::ApiClient* farm, const state::DccStore& ledger,
                                                    const DccHost& host, std::vector<state::DccInstallationRow> rows,
                                                    bool ask_afresh = false);

util::OrderedJson write_installation_view(const DccInstallationView& v);
util::OrderedJson write_installation_views(const std::vector<DccInstallationView>& views);

}  // namespace pmf::dcc::detect
