/*
 * Turns cached installation rows into the page's views and writes those views as JSON.
 * detect_dcc_plugins first gathers what the rows share (running programs, registry answers,
 * pending deferred installs), then probes the plug-in folder of each row of a known kind and lets
 * decide_plugin_state judge the findings. A failed registry lookup, process list or probe costs
 * only its own part of the answer, so the page still gets a view for the row; a failure to read
 * the pending installs ends the call.
 */
#include "dcc/detect/view.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "api/endpoints.hpp"
#include "api/errors.hpp"
#include "command/cmd_error.hpp"
#include "dcc/detect/renderers.hpp"
#include "dcc/marker.hpp"
#include "dcc/probe.hpp"
#include "dcc/running.hpp"
#include "dcc/targets.hpp"
#include "log/log.hpp"
#include "util/error.hpp"

namespace pmf::dcc::detect {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::dcc::detect_cmd";
using dcc::FolderHealth;

// The registry's answer for one kind in this call.
struct Latest {
  // Empty both when the registry has no release and when the lookup failed; `unreachable` tells
  // the two apart.
  std::optional<std::string> version;
  bool unreachable = false;
  bool busy = false;
};

// The farm answered the lookup, and said it cannot serve it now (a 5xx,
// 408 or 429): a busy farm, not one that cannot be reached.
bool farm_busy(const std::exception& e) {
  // A FarmAnswerError in the chain decides alone. Only without one is a CmdError asked, by the
  // integer `status` in its params; a missing or non-integer status counts as not busy.
  if (const auto* answer = util::find_in_chain<api::FarmAnswerError>(e)) return answer->cannot_serve();
  const auto* refused = util::find_in_chain<command::CmdError>(e);
  if (!refused || !refused->params || !refused->params->is_object()) return false;
  const auto status = refused->params->find("status");
  return status != refused->params->end() && status->is_number_integer() &&
         api::cannot_serve_status(status->get<int>());
}

Latest look_up_latest(const api::ApiClient* farm, std::string_view key, bool ask_afresh) {
  try {
    // A missing client is thrown into the same catch as a failed request, so the caller gets
    // unreachable true and busy false, as a plain util::Error carries no farm answer.
    if (!farm) throw util::Error("no farm API client");
    auto rel = api::plugin_latest_version(*farm, std::string(key), ask_afresh);
    return Latest{rel ? std::optional(rel->version) : std::nullopt, false};
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "plugin registry unreachable — state read-back proceeds without latest_version",
              {log::text("software", key), log::display("error", util::error_chain_text(e))});
    return Latest{std::nullopt, true, farm_busy(e)};
  }
}

std::set<std::string> running_set(const DccHost& host, const std::vector<state::DccInstallationRow>& rows) {
  std::vector<dcc::DccProcessSpec> specs;
  std::set<std::string> seen;
  for (const auto& r : rows) {
    auto k = dcc_from_token(r.dcc);
    // Two rows with the same token give one spec. The answer is by token too, so every version of
    // a running program shows as running.
    if (k && seen.insert(r.dcc).second) specs.push_back(dcc::dcc_process_spec(*k));
  }
  try {
    return dcc::running_dcc_tokens(*host.processes, specs);
  } catch (...) {
    return {};  // nothing shows as running
  }
}

PluginDirProbe probe(const DccHost& host, DccKind kind, const std::string& version, const std::string& latest,
                     const std::shared_ptr<const std::vector<state::LedgerRow>>& deferred) {
  try {
    return dcc::check_dcc_prefs(host, kind, version, "windows", latest, deferred);
  } catch (...) {
    // The caller gets a result that carries only a reason, so one faulty folder costs one row and
    // not the whole list.
    dcc::PluginDirProbe p;
    p.reason = "plugin dir probe panicked";
    return p;
  }
}

// A failed install's stored text begins with its code: the page words it
// by that code, naming the app (and the folder to act on, last).
std::optional<LastErrorCode> stored_failure_code(platform::FileSystem& files, const std::optional<std::string>& text,
                                                 DccKind kind, const std::string& plugin_dir) {
  using command::Code;
  // Other codes are dropped here, and the view then carries only the stored text in last_error.
  static constexpr Code kCodes[] = {Code::dcc_bundle_damaged, Code::dcc_bundle_refused, Code::dcc_bundle_too_large,
                                    Code::dcc_folder_denied,  Code::dcc_disk_full,      Code::dcc_install_failed,
                                    Code::dcc_file_in_the_way};
  if (!text) return std::nullopt;
  // The code ends at the first ": ", so "abc: d: e" gives "abc"; text without that mark has no
  // code.
  const std::size_t colon = text->find(": ");
  if (colon == std::string::npos) return std::nullopt;
  const std::optional<Code> code = command::code_from_text(std::string_view(*text).substr(0, colon));
  if (!code || std::find(std::begin(kCodes), std::end(kCodes), *code) == std::end(kCodes)) return std::nullopt;
  LastErrorCode c{command::code_string(*code), util::OrderedJson::object()};
  c.params["app"] = std::string(dcc_display_name(kind));
  if (*code == Code::dcc_folder_denied || *code == Code::dcc_disk_full)
    c.params["path"] = platform::path_text(std::filesystem::path(plugin_dir).parent_path());
  if (*code == Code::dcc_file_in_the_way)
    c.params["path"] = platform::path_text(file_in_place_of_folder(files, plugin_dir).value_or(plugin_dir));
  return c;
}

}  // namespace

std::string_view plugin_state_text(PluginState s) {
  switch (s) {
    case PluginState::up_to_date:
      return "up_to_date";
    case PluginState::update_available:
      return "update_available";
    case PluginState::not_installed:
      return "not_installed";
    case PluginState::waiting_restart:
      return "waiting_restart";
    case PluginState::needs_repair:
      return "needs_repair";
    case PluginState::unsupported:
      return "unsupported";
    case PluginState::unmanaged:
      return "unmanaged";
  }
  return "";
}

std::string_view folder_health_text(FolderHealth h) {
  switch (h) {
    case FolderHealth::healthy:
      return "healthy";
    case FolderHealth::missing:
      return "missing";
    case FolderHealth::damaged:
      return "damaged";
  }
  return "";
}

// The order of the tests matters, as several can hold at once: an unmanaged row with a damaged
// folder is `unmanaged`, and a failed update gives needs_repair before update_available is
// considered.
PluginState decide_plugin_state(const StateInputs& in) {
  if (!in.is_supported) return PluginState::unsupported;
  if (!in.managed) return PluginState::unmanaged;
  // Must come before the version test, or a first install that waits for a restart would read as
  // not_installed.
  if (in.deferred_pending) return PluginState::waiting_restart;
  // Holds for a damaged folder with no readable version too; the view's `folder` field still tells
  // it from a removed one.
  if (!in.installed_version) return PluginState::not_installed;
  if (in.health == FolderHealth::missing) return PluginState::not_installed;
  if (in.health == FolderHealth::damaged) return PluginState::needs_repair;
  if (in.has_last_error) return PluginState::needs_repair;
  // An unknown latest version offers no update; registry_unreachable in the view tells whether the
  // lookup failed.
  if (!in.latest_version) return PluginState::up_to_date;
  // Only a strictly older version counts, so an installed version newer than the registry's is up
  // to date.
  if (dcc::compare_versions(*in.installed_version, *in.latest_version) < 0) return PluginState::update_available;
  return PluginState::up_to_date;
}

std::vector<DccInstallationView> detect_dcc_plugins(const api::ApiClient* farm, const state::DccStore& ledger,
                                                    const DccHost& host, std::vector<state::DccInstallationRow> rows,
                                                    bool ask_afresh) {
  const std::set<std::string> running = running_set(host, rows);

  std::map<std::string, Latest> latest;
  for (const auto& r : rows) {
    auto k = dcc_from_token(r.dcc);
    if (!k) continue;
    const std::string key(registry_key(*k));
    // The test keeps look_up_latest from running again, since its call is evaluated before emplace
    // can find the key. Failures are kept too, so a farm that is down is asked once per key and
    // not once per row.
    if (!latest.count(key)) latest.emplace(key, look_up_latest(farm, key, ask_afresh));
  }

  auto deferred = std::make_shared<const std::vector<state::LedgerRow>>(ledger.ledger_pending_deferred());

  std::map<std::string, std::optional<std::string>> last_errors;  // per plug-in folder, this call only
  std::vector<DccInstallationView> views;
  views.reserve(rows.size());
  for (auto& row : rows) {
    DccInstallationView v;
    v.detail =
        InstallationDetail{row.raw_version, row.source_tier, row.install_path, parse_renderer_list(row.renderers_json)};
    v.dcc_running = running.count(row.dcc) > 0;
    PluginStatus& p = v.plugin;
    p.managed = row.managed;
    const auto kind = dcc_from_token(row.dcc);
    // An unknown token has no entry in `latest`, where at() would throw, so its view is finished
    // here.
    if (!kind) {
      p.state = PluginState::unsupported;
      v.row = std::move(row);
      views.push_back(std::move(v));
      continue;
    }
    const Latest& l = latest.at(std::string(registry_key(*kind)));
    p.latest_version = l.version;
    p.registry_unreachable = l.unreachable;
    p.registry_busy = l.busy;
    const auto pr = probe(host, *kind, row.version, l.version.value_or(""), deferred);
    if (!pr.target) {
      log::debug(kLogTarget, "no plugin target on this host",
                 {log::text("dcc", row.dcc), log::text("version", row.version),
                  log::display("error", pr.reason.value_or(""))});
      // decide_plugin_state is not used without a folder: an unmanaged but supported row reads
      // not_installed here, and `managed` alone tells the rest. `installable` stays false.
      p.state = row.is_supported ? PluginState::not_installed : PluginState::unsupported;
      p.last_error = pr.reason;
      p.last_error_code = pr.error_code;
    } else {
      const std::string dir = platform::path_text(*pr.target);
      auto found = last_errors.find(dir);
      if (found == last_errors.end()) {
        // An empty result is stored as well, so a folder whose ledger cannot be read is tried and
        // logged once, and its state is decided as if no install had failed.
        std::optional<std::string> err;
        try {
          auto latest_row = ledger.ledger_latest_for_target(dir);
          // Only the newest entry counts, so a success after a failure clears the error. A failed
          // entry without text leaves `err` empty and does not lead to needs_repair.
          if (latest_row && latest_row->state == state::LedgerState::failed) err = latest_row->last_error;
        } catch (const std::exception& e) {
          log::warn(kLogTarget, "plugin ledger unreadable — last_error unknown",
                    {log::display("dir", dir), log::display("error", util::error_chain_text(e))});
        }
        found = last_errors.emplace(dir, std::move(err)).first;
      }
      p.installable = true;
      p.installed_version = pr.installed_version;
      p.last_error = found->second;
      // Worked out per row and not kept with the text, because rows of different kinds that share
      // a folder need their own app name.
      p.last_error_code = stored_failure_code(host.files(), found->second, *kind, dir);
      p.plugin_dir = dir;
      p.shared_install = pr.shared_install;
      p.folder = pr.health;
      p.state = decide_plugin_state(StateInputs{row.is_supported, row.managed, pr.deferred_pending,
                                                pr.installed_version, pr.health, found->second.has_value(), l.version});
    }
    // Moved last, since the steps above still read the row.
    v.row = std::move(row);
    views.push_back(std::move(v));
  }
  std::stable_sort(views.begin(), views.end(), [](const DccInstallationView& a, const DccInstallationView& b) {
    if (a.row.dcc != b.row.dcc) return a.row.dcc < b.row.dcc;
    if (auto c = dcc::compare_versions(a.row.version, b.row.version); c != 0) return c < 0;
    return a.row.install_path < b.row.install_path;
  });
  return views;
}

util::OrderedJson write_installation_view(const DccInstallationView& v) {
  auto opt = [](const std::optional<std::string>& s) { return s ? util::OrderedJson(*s) : util::OrderedJson(nullptr); };
  const auto& r = v.row;
  util::OrderedJson o;
  o["dcc"] = r.dcc;
  o["version"] = r.version;
  o["install_path"] = r.install_path;
  o["executable"] = opt(r.executable);
  o["os"] = r.os;
  o["source_tier"] = r.source_tier;
  o["renderers_json"] = r.renderers_json;
  o["active_renderer"] = opt(r.active_renderer);
  o["is_supported"] = r.is_supported;
  o["raw_version"] = r.raw_version;
  o["last_seen_at"] = r.last_seen_at;
  o["hidden"] = r.hidden;
  o["pinned"] = r.pinned;
  o["managed"] = r.managed;
  util::OrderedJson d;
  d["raw_version"] = v.detail.raw_version;
  d["source_tier"] = v.detail.source_tier;
  d["install_path"] = v.detail.install_path;
  // Set first, so that an installation without renderers gives [] and not null.
  d["renderers"] = util::OrderedJson::array();
  for (const auto& x : v.detail.renderers) {
    util::OrderedJson e;
    e["name"] = x.name;
    e["version"] = opt(x.version);
    d["renderers"].push_back(std::move(e));
  }
  o["detail"] = std::move(d);
  const auto& p = v.plugin;
  util::OrderedJson s;
  s["state"] = plugin_state_text(p.state);
  s["installable"] = p.installable;
  s["installed_version"] = opt(p.installed_version);
  s["latest_version"] = opt(p.latest_version);
  s["last_error"] = opt(p.last_error);
  s["managed"] = p.managed;
  s["plugin_dir"] = opt(p.plugin_dir);
  s["shared_install"] = p.shared_install;
  s["registry_unreachable"] = p.registry_unreachable;
  s["registry_busy"] = p.registry_busy;
  s["folder"] = p.folder ? util::OrderedJson(folder_health_text(*p.folder)) : util::OrderedJson(nullptr);
  // Unlike the other optional fields, this key is left out when there is no code.
  if (p.last_error_code) s["last_error_code"] = write_last_error_code(*p.last_error_code);
  o["plugin"] = std::move(s);
  o["dcc_running"] = v.dcc_running;
  return o;
}

util::OrderedJson write_installation_views(const std::vector<DccInstallationView>& views) {
  util::OrderedJson a = util::OrderedJson::array();
  for (const auto& v : views) a.push_back(write_installation_view(v));
  return a;
}

}  // namespace pmf::dcc::detect
