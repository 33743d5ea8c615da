#pragma once
// Which renderers an installation holds and, where it can be told, their
// versions: a base list from the folder and the environment, completed by
// the uninstall entries and Arnold's Maya module file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dcc/detect/detected.hpp"
#include "dcc/host.hpp"
#include "util/regex.hpp"

namespace pmf::dcc::detect {

// Redshift (by REDSHIFT_COREDATAPATH or the fixed ProgramData folder), then
// per kind: Maya's V-Ray plug-in, Blender's cycles and eevee, Cinema 4D's
// standard and physical, Houdini's karma. No versions.
std::vector<RendererInstall> detect_renderers(const DccHost& host, DccKind kind, const std::filesystem::path& folder);

// The folders the complete list reads besides the installation's own.
struct RendererProbePaths {
  std::optional<std::filesystem::path> program_files;
  std::optional<std::filesystem::path> common_files;
  std::optional<std::filesystem::path> maya_app_dir;
};

// The base list plus V-Ray, Corona and Arnold with their versions (3ds Max,
// Maya, Cinema 4D, when the version begins with a year).
std::vector<RendererInstall> installation_renderers(const DccHost& host, DccKind kind, std::string_view version,
                                                    const std::filesystem::path& install_path,
                                                    const std::vector<UninstallEntry>& entries,
                                                    const RendererProbePaths& paths);

// Name tokens of one lookup: an entry matches when its lower-cased name
// holds a token of every group.
using TokenGroups = std::vector<std::vector<std::string_view>>;

// The trimmed display version of the best entry naming that year (exact
// year before a range, then the greatest version_key, the later on a tie).
std::optional<std::string> year_matched_uninstall_version(const std::vector<UninstallEntry>& entries,
                                                          const TokenGroups& groups, std::uint32_t year);
// The same without the year.
std::optional<std::string> best_uninstall_version(const std::vector<UninstallEntry>& entries,
                                                  const TokenGroups& groups);

// [{"name":"redshift","version":null},...], compact.
std::string serialize_renderer_list(const std::vector<RendererInstall>& list);
// The stored text read back; anything but an array of such records is [].
std::vector<RendererInstall> parse_renderer_list(std::string_view text);

// "(?m)^\+\s+(?:\S+\s+)*?mtoa\s+(\S+)" on an mtoa.mod text.
const util::Regex& mtoa_mod_regex();
// The current renderer of a Maya ASCII scene (group 1).
const util::Regex& maya_scene_renderer_regex();

}  // namespace pmf::dcc::detect
