#include "dcc/probe.hpp"

#include "command/cmd_error.hpp"
#include "dcc/companions.hpp"
#include "dcc/marker_files.hpp"
#include "dcc/targets.hpp"
#include "util/error.hpp"

namespace pmf::dcc {

PluginDirProbe check_dcc_prefs(const DccHost& host, DccKind kind, std::string_view version, std::string_view os,
                               std::string_view latest_version,
                               const std::shared_ptr<const std::vector<state::LedgerRow>>& deferred_rows) {
  PluginDirProbe p;
  PluginTarget t;
  try {
    t = plugin_target_dirs(host, kind, version, os, latest_version);
  } catch (const PrefsMissing& e) {
    p.reason = util::error_chain_text(e);
    LastErrorCode code;
    if (!e.seen.empty()) {
      code.code = command::code_string(command::Code::dcc_gui_prefs_missing);
      code.params["seen"] = e.seen;
      code.params["year"] = e.year;
    } else {
      code.code = command::code_string(command::Code::dcc_prefs_missing);
      code.params["year"] = e.year;
    }
    p.error_code = std::move(code);
    return p;
  } catch (const std::exception& e) {
    p.reason = util::error_chain_text(e);
    return p;
  }
  p.target = t.plugin_dir;
  p.shared_install = t.shared_install;
  // One read of the marker serves the installed version and the health.
  auto& files = host.files();
  if (files.metadata(t.plugin_dir)) {
    p.health = FolderHealth::damaged;
    try {
      const std::string text = files.read_file(t.plugin_dir / std::string(kMarkerFile));
      if (auto m = parse_plugin_marker(text)) p.installed_version = m->plugin_version;
      p.health = marker_text_health(text);
      // A file the install recorded and that is gone is a damaged plug-in,
      // whatever the marker says (the bytes are the repair's to check).
      if (p.health == FolderHealth::healthy) {
        const MarkerFilesRecord record = read_marker_files(text);
        if (record.kind == MarkerFilesRecord::Kind::invalid ||
            (record.kind == MarkerFilesRecord::Kind::valid && !folder_matches_files(t.plugin_dir, record.files, false)))
          p.health = FolderHealth::damaged;
      }
    } catch (const std::exception&) {
      // An unreadable marker leaves the folder damaged, as set above.
    }
  }
  p.deferred_pending = deferred_rows && has_deferred_row(t.plugin_dir, *deferred_rows);
  return p;
}

}  // namespace pmf::dcc
