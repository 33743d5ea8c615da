#pragma once
// The plug-in folder of one installation as it stands: where it is, the
// version its marker names, its health, and whether a deferred install
// waits for it. Blocking; writes nothing.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dcc/host.hpp"
#include "dcc/kind.hpp"
#include "dcc/last_error_code.hpp"
#include "dcc/marker.hpp"
#include "state/dcc_store.hpp"

namespace pmf::dcc {

struct PluginDirProbe {
  std::optional<std::filesystem::path> target;
  std::optional<std::string> reason;             // why no folder resolved
  std::optional<std::string> installed_version;  // the marker's plugin_version
  std::optional<LastErrorCode> error_code;       // a missing Cinema 4D preferences folder
  bool deferred_pending = false;
  bool shared_install = false;
  FolderHealth health = FolderHealth::missing;
};

// Never fails: a target that does not resolve becomes `reason` (with a
// message key for missing Cinema 4D preferences). Healthy: a marker naming
// a version, and every file its record names (when it has one) present.
PluginDirProbe check_dcc_prefs(const DccHost& host, DccKind kind, std::string_view version, std::string_view os,
                               std::string_view latest_version,
                               const std::shared_ptr<const std::vector<state::LedgerRow>>& deferred_rows);

}  // namespace pmf::dcc
