#pragma once
// The marker file pmf_plugin_info.json in every installed plug-in folder,
// the folder's health judged from it, and the one order of versions.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dcc/host.hpp"
#include "state/dcc_store.hpp"

namespace pmf::dcc {

inline constexpr std::string_view kMarkerFile = "pmf_plugin_info.json";

struct PluginMarker {
  std::string plugin_version;
  std::string dcc;
  std::string dcc_version;
  std::int64_t installed_at = 0;
  std::string checksum;
  bool operator==(const PluginMarker&) const = default;
};

// The files a staged install placed in the folder: each path below it ("/"
// between components) with the lower-case SHA-256 of its bytes.
using MarkerFiles = std::vector<std::pair<std::string, std::string>>;

enum class FolderHealth { healthy, missing, damaged };

// The folder's marker (untrusted input), or none when it cannot be read or
// decoded: not UTF-8, a byte-order mark, not one JSON object, a key given
// twice, a field of the wrong type, no plugin_version. Never fails.
std::optional<PluginMarker> read_plugin_marker(platform::FileSystem& fs, const std::filesystem::path& folder);
std::optional<PluginMarker> parse_plugin_marker(std::string_view text);

// missing: the folder cannot be read; damaged: no marker whose last
// plugin_version is a non-empty string; else healthy.
FolderHealth read_marker_version(platform::FileSystem& fs, const std::filesystem::path& folder);
FolderHealth marker_text_health(std::string_view text);

// The files the marker records stand below the folder with the bytes
// recorded; a marker without the record vouches for itself, an invalid
// record for nothing.
bool marker_files_hold(const std::filesystem::path& folder, std::string_view marker_text);
// A whole plug-in stands in the folder: a healthy marker whose files hold.
// Never fails.
bool plugin_folder_whole(platform::FileSystem& fs, const std::filesystem::path& folder);

// Pretty JSON, two spaces, keys in field order, no final newline. Throws
// the JSON writer's error (text that is not UTF-8). With files, a sixth
// member "files" follows on one line: {"path":"sha256",...} in their order
// (readers of the five fields skip it).
std::string serialize_plugin_marker(const PluginMarker& m, const MarkerFiles& files = {});

// Records that the row's plug-in files are in place in `folder`: keeps a
// same-version marker, else writes a fresh one (atomically), then marks the
// row installed. True only when both happened; otherwise logs, and marks
// the row failed when the marker could not be written.
bool write_plugin_marker(const DccHost& host, const state::DccStore& store, const state::LedgerRow& row,
                         const std::filesystem::path& folder, std::string_view note, std::int64_t now);

// Trimmed, split at ".", each part its leading digits as u64 (0 when none
// or too large); missing positions count 0.
std::vector<std::uint64_t> parse_version_parts(std::string_view version);
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace pmf::dcc
