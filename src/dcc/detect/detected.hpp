#pragma once
// One installation found by detection, where it was found, and the
// renderers inside it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dcc/kind.hpp"

namespace pmf::dcc::detect {

// Most confident first; the scan sorts by this rank.
enum class SourceTier { registry, uninstall, filesystem, path };
std::string_view source_tier_token(SourceTier t);

struct RendererInstall {
  std::string name;
  std::optional<std::string> version;
  bool operator==(const RendererInstall&) const = default;
};

// One uninstall-registry entry, kept for the renderer lookups.
struct UninstallEntry {
  std::string display_name;     // never empty
  std::string display_version;  // "" when absent
};

struct DetectedInstallation {
  DccKind kind = DccKind::maya;
  std::string version;
  std::string raw_version;
  std::filesystem::path install_path;
  std::optional<std::filesystem::path> executable;
  std::vector<RendererInstall> renderers;
  std::optional<std::string> active_renderer;
  std::string os = "windows";
  bool is_supported = false;
  SourceTier source_tier = SourceTier::registry;
};

// raw_version a copy of the version; no renderers, executable or active
// renderer; os "windows"; not supported (the scan decides).
DetectedInstallation new_detected_installation(DccKind kind, std::string version, std::filesystem::path install_path,
                                               SourceTier tier);

}  // namespace pmf::dcc::detect
