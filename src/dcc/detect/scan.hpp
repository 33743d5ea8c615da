#pragma once
// The detection scan: detection, then each version turned into its managed
// key, ordered, de-duplicated and tested against the support windows; and
// the cache row of a found installation.
#include <cstdint>
#include <vector>

#include "dcc/detect/detected.hpp"
#include "dcc/host.hpp"
#include "state/dcc_store.hpp"

namespace pmf::dcc::detect {

// Sorted by kind token, version text, source rank and the raw version's
// length (longest first); one entry per kind and version.
std::vector<DetectedInstallation> scan_dcc_installations(const DccHost& host);
// The sorting, de-duplication and support test of a detected list.
std::vector<DetectedInstallation> normalize_scan(std::vector<DetectedInstallation> found);

state::DccInstallationRow row_from_detected(const DetectedInstallation& d, std::int64_t scan_time);

}  // namespace pmf::dcc::detect
