/*
 * Finds installed host applications, keeps them in the store as a cache and answers the page with
 * views built from that cache. dcc_detect runs the full path: scan and fold in through
 * refresh_detection_cache, finish deferred installs, build the views, then ask for a management
 * run. dcc_detect_cached only reads, and dcc_browse_for_dcc adds one folder without a scan.
 * Refreshes share one process-wide mutex, held from the scan to the last cache write.
 */
#include "dcc/detect/commands.hpp"

#include <mutex>

#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "dcc/detect/renderers.hpp"
#include "dcc/detect/scan.hpp"
#include "dcc/detect/view.hpp"
#include "dcc/versions.hpp"
#include "log/log.hpp"
#include "platform/windows_paths.hpp"
#include "util/error.hpp"

namespace pmf::dcc::detect {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::dcc::detect_cmd";

// A scan that overlapped another would count the other's rows as unseen.
std::mutex& scan_mutex() {
  // One mutex for the whole process, made on first use; the language makes that first use
  // thread-safe.
  static std::mutex mu;
  return mu;
}

std::string task_failure_text(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return std::string("the task ended by a fault: ") + e.what();
  } catch (...) {
    return "the task ended by an unknown fault";
  }
}

// Failures end here as warnings, so a deferred install that cannot finish does not cost the page
// its scan result.
void run_deferred_pass(const DeferredPass& pass, const DccHost& host, const state::DccStore& store) {
  if (!pass) return;
  try {
    const std::uint64_t applied = pass(host, store);
    if (applied > 0) log::info(kLogTarget, "scan: deferred plugin installs finished", {log::num("applied", applied)});
  } catch (const util::Error& e) {
    log::warn(kLogTarget, "scan: applying deferred installs failed",
              {log::display("error", util::error_chain_text(e))});
  } catch (...) {
    // Takes whatever is not a util::Error, thrown values that are no std::exception included;
    // task_failure_text rethrows the exception to get at its text.
    log::warn(kLogTarget, "scan: deferred-install task panicked",
              {log::display("error", task_failure_text(std::current_exception()))});
  }
}

util::OrderedJson cached_views(const api::ApiClient* api, const state::DccStore& store, const DccHost& host) {
  return write_installation_views(detect_dcc_plugins(api, store, host, store.list_dcc_installations()));
}

}  // namespace

std::size_t refresh_detection_cache(const state::DccStore& store, const DccHost& host, bool count_unseen) {
  // Held over the upserts and the unseen count as well as the scan, and released on return, so
  // dcc_detect runs its follow-ups without it.
  std::lock_guard serial(scan_mutex());
  std::vector<DetectedInstallation> found;
  // Only the scan is turned into dcc_scan_join. Nothing has been written by then; a store failure
  // further down travels on unchanged and may leave some rows already updated.
  try {
    found = scan_dcc_installations(host);
  } catch (...) {
    throw command::CmdError(command::Code::dcc_scan_join, task_failure_text(std::current_exception()));
  }
  // Read once, so that the rows found carry the same time that mark_unseen gets below; a fresh
  // reading per row would break that match.
  const std::int64_t scan_time = host.now();
  for (const auto& d : found) store.upsert_dcc_installation(row_from_detected(d, scan_time), scan_time, false);
  if (!count_unseen) return found.size();
  // A blocked scan looks the same as an empty machine. Counting it would push known installations
  // towards being hidden, so the counts stay as they are and the answer is 0.
  if (found.empty()) {
    log::warn(kLogTarget, "dcc scan found nothing — cache left as is (blocked scan or empty box)",
              {log::num("scan", scan_time)});
  } else if (const std::int64_t hidden = store.mark_unseen(scan_time); hidden > 0) {
    log::info(kLogTarget, "dcc scan: rows unseen for 2 scans hidden",
              {log::num("hidden", hidden), log::num("scan", scan_time)});
  }
  return found.size();
}

util::OrderedJson dcc_detect(const api::ApiClient* api, const state::DccStore& store, const DccHost& host,
                             const ScanFollowUps& follow_ups) {
  (void)refresh_detection_cache(store, host, true);
  // Runs before the views are built, so that they are made after any deferred plug-in has been put
  // in place.
  run_deferred_pass(follow_ups.deferred_pass, host, store);
  auto views = detect_dcc_plugins(api, store, host, store.list_dcc_installations(), true);
  // Asked for last: the views are already made and do not wait for the run. If building them
  // throws, no run is requested.
  if (follow_ups.request_auto_manage) follow_ups.request_auto_manage(dcc::AutoManageTrigger::after_scan);
  return write_installation_views(views);
}

util::OrderedJson dcc_detect_cached(context::AppContext& ctx, const DccHost& host) {
  return cached_views(ctx.api.get(), ctx.dcc_store, host);
}

util::OrderedJson dcc_browse_for_dcc(context::AppContext& ctx, const DccHost& host, const std::string& dcc,
                                     const std::string& path, std::optional<bool> must_exist) {
  // The token, the folder and the version are checked before anything is stored, so a refusal up
  // to that point leaves the cache untouched.
  const auto kind = dcc_from_token(dcc);
  if (!kind) throw command::CmdError(command::Code::dcc_unknown, "unknown dcc '" + dcc + "'");
  // Left out counts as false: the path is then not looked up here, and a folder that is not there
  // can still be stored.
  if (must_exist.value_or(false)) {
    const auto meta = host.files().metadata(path);
    if (!meta)
      throw command::CmdError(command::Code::dcc_folder_missing, "there is no folder '" + path + "'")
          .with_params(util::Json{{"path", path}});
    if (!meta->is_dir)
      throw command::CmdError(command::Code::dcc_not_a_folder, "'" + path + "' is a file, not the app's folder")
          .with_params(util::Json{{"path", path}});
  }
  // Only the last folder name is searched for a version; one that stands higher up in the path is
  // not considered.
  const std::string name = platform::folder_name(path);
  const auto raw = extract_version(name);
  if (!raw) throw command::CmdError(command::Code::dcc_version_unparsed, "can't parse a version from '" + name + "'");
  DetectedInstallation rec = new_detected_installation(*kind, *raw, path, SourceTier::filesystem);
  rec.version = normalize_dcc_version(*kind, rec.raw_version);
  rec.renderers = detect_renderers(host, *kind, path);
  rec.is_supported = parse_dcc_version(*kind, rec.raw_version);
  const std::int64_t now = host.now();
  const state::DccInstallationRow row = row_from_detected(rec, now);
  // The last argument pins the row, where a scan passes false.
  ctx.dcc_store.upsert_dcc_installation(row, now, true);
  auto views = detect_dcc_plugins(ctx.api.get(), ctx.dcc_store, host, ctx.dcc_store.list_dcc_installations());
  // The views cover the whole list, so the new one is picked by application, version and path
  // together; two of them could fit another row. The row is already stored by now, and the throw
  // below does not take it back.
  for (const auto& v : views)
    if (v.row.dcc == row.dcc && v.row.version == row.version && v.row.install_path == row.install_path)
      return write_installation_view(v);
  throw command::CmdError(command::Code::dcc_browse_lost, "browsed row not listed after upsert");
}

util::OrderedJson dcc_farm_support() {
  util::OrderedJson rows = util::OrderedJson::array();
  for (DccKind k : kAllDccKinds) {
    const SupportWindow w = support_window(k);
    util::OrderedJson r;
    r["dcc"] = kind_token(k);
    // The escaped bytes are an en dash in UTF-8: floor "2022" and ceiling "2025" would read "2022
    // – 2025". The two bounds also go out alone, so the page need not split this text.
    r["accepts"] = std::string(w.floor) + " \xE2\x80\x93 " + std::string(w.ceiling);
    r["floor"] = w.floor;
    r["ceiling"] = w.ceiling;
    r["floor_owner"] = w.floor_owner;
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace pmf::dcc::detect
