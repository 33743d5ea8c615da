/*
 * Installs, updates and repairs a plug-in from a registry release. Both flows ask the registry,
 * resolve the target folder and use ReleaseInstall to download the archive and run the staged
 * install; the repair first judges the existing folder and downloads nothing when it is healthy. A
 * CmdError from the download or the install gains the app's name on its way out. The other
 * functions check the DCC token and version the page sends, tidy the ledger after a healthy
 * verdict and build the error for a running DCC.
 */
#include "dcc/install/install_flow.hpp"

#include "dcc/flat_json.hpp"
#include "dcc/install/pause_points.hpp"
#include "dcc/install/registry_download.hpp"
#include "dcc/marker.hpp"
#include "dcc/running.hpp"
#include "dcc/targets.hpp"
#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "state/app_settings.hpp"
#include "util/error.hpp"

namespace pmf::dcc::install {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "pmf_desktop_lib::dcc::install_cmd";

// Turns a failure to resolve the folders into the dcc_target error, with the whole cause chain as
// its text. The platform is fixed to windows here, not taken from the host.
PluginTarget targets_or_fail(const DccHost& host, DccKind kind, std::string_view version,
                             std::string_view plugin_version) {
  try {
    return plugin_target_dirs(host, kind, version, "windows", plugin_version);
  } catch (const std::exception& e) {
    throw command::CmdError(command::Code::dcc_target, util::error_chain_text(e));
  }
}

// A stored limit: a whole number from 1 up, else the default.
std::uint64_t limit_setting(const state::AppSettingsStore& settings, std::string_view key, std::uint64_t fallback) {
  std::optional<std::string> text;
  try {
    text = settings.get_app_setting(key);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "plugin size limit unreadable — default used",
              {log::text("key", key), log::display("error", util::error_chain_text(e))});
    return fallback;
  }
  if (!text) return fallback;
  std::uint64_t n = 0;
  // Nineteen digits fit in 64 unsigned bits even as 9999999999999999999, so the sum below cannot
  // wrap. Longer texts are refused, including 20-digit values that would still fit.
  bool ok = !text->empty() && text->size() <= 19;
  // One character other than a digit spoils the whole value, so "+5", "1e9" and " 12" all fall
  // back to the default.
  for (char c : *text) {
    if (c < '0' || c > '9')
      ok = false;
    else if (ok)
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Zero must not get through: expansion_bound takes a ratio of 0 as having no ratio limit at all.
  if (!ok || n == 0) {
    log::warn(kLogTarget, "plugin size limit not a positive whole number — default used", {log::text("key", key)});
    return fallback;
  }
  return n;
}

ExtractLimits limits_of(const state::AppSettingsStore& settings) {
  const ExtractLimits defaults;
  ExtractLimits l;
  l.max_total_bytes = limit_setting(settings, kMaxExpandedBytesSetting, defaults.max_total_bytes);
  l.max_ratio = limit_setting(settings, kMaxExpansionRatioSetting, defaults.max_ratio);
  return l;
}

// Called from a destructor, so it uses the overload that reports through ec instead of throwing. A
// file that was never created is not an error.
void remove_archive(const fs::path& archive) {
  std::error_code ec;
  fs::remove(archive, ec);
  if (ec)
    log::warn(kLogTarget, "downloaded plugin archive not removed",
              {log::display("path", platform::path_text(archive)), log::display("error", ec.message())});
}

// Removes the archive once the install has finished with it, whatever the outcome.
struct ArchiveRemoval {
  const fs::path& archive;
  ~ArchiveRemoval() { remove_archive(archive); }
};

// The failure with the app its text names: {app} joins the params a
// failure of ours already carries.
command::CmdError naming_app(command::CmdError e, DccKind kind) {
  // Params already present are kept, and an "app" among them is overwritten. Params that are
  // absent or not an object are replaced by a new object holding only the app.
  util::Json params = e.params && e.params->is_object() ? *e.params : util::Json::object();
  params["app"] = std::string(dcc_display_name(kind));
  return std::move(e).with_params(std::move(params));
}

// One install of a release into one target: what every step reads, and the
// steps. The archive is downloaded, then the running check and the staged
// install run, whose failure becomes the page's error.
struct ReleaseInstall {
  const state::AppSettingsStore& settings;
  const DccHost& host;
  const state::DccStore& store;
  DccKind kind;
  std::string_view version;
  const api::PluginRelease& rel;
  // request moves this out, so run may be called only once on an object.
  PluginTarget target;
  // The repair leaves this and confirm at true, so it does not stop to ask about the support
  // window.
  bool in_window = true;
  bool confirm = true;

  InstallOutcome run() {
    // A key of this download alone: two installs of one release never share
    // an archive file, and the start's sweep leaves this one alone.
    const ArchiveRunKey key;
    const fs::path archive = plugin_archive_path(host, kind, rel.version, version, key.text());
    // Declared after archive, so it is destroyed while the path it refers to still exists, and
    // before the download, so a partial file is removed too.
    const ArchiveRemoval removal{archive};
    fetch(archive);
    try {
      return staged_plugin_install(host, store, request(archive));
    } catch (const command::CmdError& e) {
      // Only a CmdError is given the app's name; other exceptions pass through unchanged.
      throw naming_app(e, kind);
    }
  }

  void fetch(const fs::path& archive) const {
    try {
      plugin_download(rel.url, archive);
    } catch (const command::CmdError& e) {
      throw naming_app(e, kind);
    }
    install_pause_point("fetched");
  }

  StagedInstallRequest request(const fs::path& archive) {
    StagedInstallRequest req;
    // The limits are read for each install, so a changed setting takes effect with the next one.
    req.limits = limits_of(settings);
    req.expected_sha256 = rel.sha256;
    req.dcc_version = std::string(version);
    req.plugin_version = rel.version;
    req.archive = archive;
    req.kind = kind;
    req.target = std::move(target);
    req.in_support_window = in_window;
    req.confirm = confirm;
    // Asked after the download, which may take long, so the answer describes the moment the staged
    // install begins.
    req.dcc_running = is_dcc_running(*host.processes, dcc_process_fragments(kind));
    return req;
  }
};

// The repair's verdict on a folder, against the registry's version (none:
// the registry could not answer, and an intact folder is healthy).
PluginHealth judge_folder(platform::FileSystem& files, const fs::path& dir, std::optional<std::string_view> latest) {
  // The tests run from coarse to fine, and the first that fails decides: no folder is missing, an
  // unusable marker or files that do not match it are corrupt, and only an intact folder has its
  // version compared. A damaged old install is therefore Corrupt, not Outdated.
  if (!files.metadata(dir)) return PluginHealth::missing;
  std::string version;
  std::string text;
  try {
    text = files.read_file(dir / std::string(kMarkerFile));
    const FlatObject o = read_flat_object(text);
    const FlatMember* v = o.last("plugin_version");
    // A plugin_version that is absent, empty or not a string gives nothing to compare, so the
    // marker counts as damaged.
    if (!v || v->kind != FlatMember::Kind::string || v->text.empty()) return PluginHealth::corrupt;
    version = v->text;
  } catch (const std::exception&) {
    return PluginHealth::corrupt;
  }
  // Works on the marker text already read, so the version and the file check come from the same
  // content.
  if (!marker_files_hold(dir, text)) return PluginHealth::corrupt;
  // With 1.5.0 as the latest, an installed 1.4.0 is outdated, while 1.5.0 and a newer 1.6.0 are
  // healthy.
  return latest && compare_versions(version, *latest) < 0 ? PluginHealth::outdated : PluginHealth::healthy;
}

}  // namespace

std::string_view plugin_health_name(PluginHealth h) {
  switch (h) {
    case PluginHealth::healthy:
      return "Healthy";
    case PluginHealth::missing:
      return "Missing";
    case PluginHealth::corrupt:
      return "Corrupt";
    case PluginHealth::outdated:
      return "Outdated";
  }
  // Reached only for a value outside the enumeration. Without a default case, compilers can warn
  // when a new verdict has no name here.
  return "";
}

InstallOutcome install_or_update_plugin(const InstallSources& from, const DccHost& host, const state::DccStore& store,
                                        DccKind kind, std::string_view version, bool confirm, bool ask_afresh) {
  const api::PluginRelease rel = plugin_registry_check(from.api, kind, ask_afresh);
  install_pause_point("looked up");
  PluginTarget target = targets_or_fail(host, kind, version, rel.version);
  // A version outside the window is not refused here; the answer travels with confirm in the
  // staged request.
  const bool in_window = parse_dcc_version(kind, version);
  return ReleaseInstall{.settings = from.settings,
                        .host = host,
                        .store = store,
                        .kind = kind,
                        .version = version,
                        .rel = rel,
                        .target = std::move(target),
                        .in_window = in_window,
                        .confirm = confirm}
      .run();
}

// A verdict other than healthy is returned only after the reinstall ran without an exception. The
// install's own outcome is dropped, so the caller cannot tell from the result whether it was
// deferred.
PluginHealth plugin_install_flow(const InstallSources& from, const DccHost& host, const state::DccStore& store,
                                 DccKind kind, std::string_view version, bool ask_afresh) {
  std::optional<api::PluginRelease> rel;
  std::exception_ptr registry_error;
  try {
    rel = plugin_registry_check(from.api, kind, ask_afresh);
  } catch (...) {
    // Held back rather than thrown, because an intact folder can be confirmed without the
    // registry. The error is rethrown only when the folder turns out to need a repair, which would
    // need a release.
    registry_error = std::current_exception();
  }
  auto& files = host.files();
  if (!rel) {
    // Only the plug-in folder of this target is used, since there is no release to install.
    const PluginTarget t = targets_or_fail(host, kind, version, "");
    if (judge_folder(files, t.plugin_dir, std::nullopt) != PluginHealth::healthy)
      std::rethrow_exception(registry_error);
    plugin_repair_ledger(store, platform::path_text(t.plugin_dir));
    return PluginHealth::healthy;
  }
  PluginTarget t = targets_or_fail(host, kind, version, rel->version);
  const PluginHealth health = judge_folder(files, t.plugin_dir, rel->version);
  if (health == PluginHealth::healthy) {
    plugin_repair_ledger(store, platform::path_text(t.plugin_dir));
    return health;
  }
  (void)ReleaseInstall{.settings = from.settings,
                       .host = host,
                       .store = store,
                       .kind = kind,
                       .version = version,
                       .rel = *rel,
                       .target = std::move(t)}
      .run();
  return health;
}

// Tidying only: a ledger failure is logged and swallowed, so it cannot turn a healthy verdict into
// a failed repair. Nothing is logged when no row was cleared.
void plugin_repair_ledger(const state::DccStore& store, const std::string& target_dir) {
  try {
    const std::int64_t cleared = store.ledger_clear_failed_errors(target_dir);
    if (cleared > 0)
      log::info(kLogTarget, "repair: dir healthy — stale failed ledger row(s) cleared",
                {log::display("dir", target_dir), log::num("cleared", cleared)});
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "repair: could not clear stale failed ledger row",
              {log::display("dir", target_dir), log::display("error", util::error_chain_text(e))});
  }
}

DccKind require_dcc_kind(std::string_view dcc) {
  auto k = dcc_from_token(dcc);
  if (!k) throw command::cmd_error_new(command::Code::dcc_unknown, "unknown dcc '" + std::string(dcc) + "'");
  return *k;
}

std::string require_dcc_version(std::string_view version) {
  // Accepts up to 16 characters of digit groups separated by single dots. The flag run tells
  // whether a digit has been seen since the last dot: 2026 and 4.4 pass, .4 and 4..4 fail at a
  // dot, and 4. fails after the loop because run is false again.
  bool ok = !version.empty() && version.size() <= 16;
  bool run = false;
  for (char c : version) {
    if (c == '.') {
      ok = ok && run;
      run = false;
    } else if (c >= '0' && c <= '9') {
      run = true;
    } else {
      ok = false;
    }
  }
  if (!ok || !run)
    throw command::cmd_error_new(command::Code::dcc_target_unresolved,
                                 "'" + std::string(version) + "' is not a DCC version (expected e.g. 2026 or 4.4)");
  return std::string(version);
}

// Two codes let the page tell a running DCC from one whose state cannot be read. Both texts speak
// of uninstalling, so they do not suit an install. The app param matches the one naming_app adds.
command::CmdError dcc_running_error(DccKind kind, bool unknown) {
  const std::string app_name(dcc_display_name(kind));
  if (unknown)
    return command::CmdError(command::Code::dcc_running_unknown,
                             "cannot tell whether " + app_name +
                                 " is running (the process list cannot be read) — close it, "
                                 "then uninstall")
        .with_params(util::Json{{"app", app_name}});
  return command::CmdError(command::Code::dcc_running, app_name + " is running — close it, then uninstall")
      .with_params(util::Json{{"app", app_name}});
}

}  // namespace pmf::dcc::install
