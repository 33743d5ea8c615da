/*
 * Reduces the raw finds to one record per kind and version, and converts a record into its cache
 * row. Versions are normalised first, then sorted, so that duplicates become neighbours and the
 * best one stands first. The support flag is set last, on the survivors.
 */
#include "dcc/detect/scan.hpp"

#include <algorithm>

#include "dcc/detect/detection.hpp"
#include "dcc/detect/renderers.hpp"
#include "dcc/versions.hpp"

namespace pmf::dcc::detect {

std::vector<DetectedInstallation> normalize_scan(std::vector<DetectedInstallation> list) {
  for (auto& d : list) d.version = normalize_dcc_version(d.kind, d.raw_version);
  std::stable_sort(list.begin(), list.end(), [](const DetectedInstallation& a, const DetectedInstallation& b) {
    const auto ka = kind_token(a.kind), kb = kind_token(b.kind);
    if (ka != kb) return ka < kb;
    if (a.version != b.version) return a.version < b.version;
    // The source outranks detail: a registry "2024" beats an uninstall "2024.2" when both
    // normalise alike. Within one source the longer raw text wins.
    if (a.source_tier != b.source_tier) return a.source_tier < b.source_tier;
    return a.raw_version.size() > b.raw_version.size();
  });
  std::vector<DetectedInstallation> out;
  for (auto& d : list) {
    // Compares only with the last kept record, which relies on the sort above. A dropped duplicate
    // passes nothing on to the kept one.
    if (!out.empty() && out.back().kind == d.kind && out.back().version == d.version) continue;
    out.push_back(std::move(d));
  }
  for (auto& d : out) d.is_supported = parse_dcc_version(d.kind, d.raw_version);
  return out;
}

std::vector<DetectedInstallation> scan_dcc_installations(const DccHost& host) {
  return normalize_scan(detect_installations(host));
}

state::DccInstallationRow row_from_detected(const DetectedInstallation& d, std::int64_t scan_time) {
  state::DccInstallationRow r;
  r.dcc = std::string(kind_token(d.kind));
  r.version = d.version;
  r.install_path = platform::path_text(d.install_path);
  if (d.executable) r.executable = platform::path_text(*d.executable);
  r.os = d.os;
  r.source_tier = std::string(source_tier_token(d.source_tier));
  r.renderers_json = serialize_renderer_list(d.renderers);
  r.active_renderer = d.active_renderer;
  r.is_supported = d.is_supported;
  r.raw_version = d.raw_version;
  r.last_seen_at = scan_time;
  r.hidden = false;
  r.pinned = false;
  r.managed = true;
  return r;
}

}  // namespace pmf::dcc::detect
