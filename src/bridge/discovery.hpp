#pragma once
// The discovery file `bridge.json` through which plug-ins find the bridge:
// its port and per-start token, readable by the user alone. Never deleted;
// a successful start replaces it, a failed one leaves the previous file.
#include <cstdint>
#include <filesystem>
#include <string>

#include "bridge/system.hpp"

namespace pmf::bridge {

struct BridgeDiscovery {
  std::uint16_t port = 0;
  std::string token;
  std::uint32_t pid = 0;
  std::uint64_t started_at = 0;  // Unix seconds; 0 before 1970
  std::string version;
};

// Pretty JSON, two-space indent, keys port, token, pid, started_at,
// version; no line break after the closing brace. Throws on text that is
// not UTF-8.
std::string serialize_discovery(const BridgeDiscovery& d);

// Creates `data_dir` ("create state dir {}"), removes the temporary files
// that earlier processes, gone since, left there, writes a temporary file of a
// fresh name, `bridge.json.tmp-<pid>-<n>`, exclusively and owner-only
// ("write {}"), renames it over `bridge.json` ("rename {} -> {}"; the
// temporary file is removed when that fails). A failure before the rename
// leaves the old file in place.
void write_discovery_file(BridgeSystem& sys, const std::filesystem::path& data_dir, const BridgeDiscovery& d);

}  // namespace pmf::bridge
