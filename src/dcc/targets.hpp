#pragma once
// Where the farm's plug-in lives for one DCC version, and which loader
// files make the DCC load it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dcc/host.hpp"
#include "dcc/kind.hpp"
#include "util/error.hpp"

namespace pmf::dcc {

struct PointerFile {
  std::filesystem::path path;
  std::string text;  // the whole file, UTF-8
  bool operator==(const PointerFile&) const = default;
};

struct PluginTarget {
  std::filesystem::path plugin_dir;
  std::vector<PointerFile> pointers;              // Maya's module, Houdini's package
  std::optional<std::filesystem::path> work_dir;  // 3ds Max: staging and backup live here
  std::optional<std::string> bundle_root;         // the archive's single top folder (3ds Max, Maya)
  bool shared_install = false;                    // one folder serves every version (3ds Max, Maya)
  bool clear_quarantine = false;
};

// Cinema 4D of that year has no preferences folder yet. The text names the
// GUI preferences when `seen` lists non-GUI ones.
class PrefsMissing : public util::Error {
 public:
  PrefsMissing(std::string year, std::vector<std::string> seen);
  const std::string year;
  const std::vector<std::string> seen;  // sorted, at most 6
};

// The target of one DCC version on `os` (every caller passes "windows").
// The plug-in version enters the Maya module text only. Throws Error ("no
// home dir", a relative MAYA_APP_DIR) or PrefsMissing.
PluginTarget plugin_target_dirs(const DccHost& host, DccKind kind, std::string_view version, std::string_view os,
                                std::string_view plugin_version);

// MAYA_APP_DIR when set, not blank and absolute; Documents/maya when unset
// or blank. Throws Error for a relative MAYA_APP_DIR.
std::filesystem::path maya_app_dir(const std::filesystem::path& documents, const std::optional<std::string>& value);

// The newest "maxon cinema 4d {year}_XXXXXXXX" folder in `maxon`, else the
// plain "maxon cinema 4d {year}" one. Throws PrefsMissing.
std::filesystem::path find_c4d_prefs_dir(platform::FileSystem& fs, const std::filesystem::path& maxon,
                                         std::string_view year);

// The loader texts, byte for byte.
std::string maya_module_text(std::string_view plugin_version);
std::string houdini_package_text(const std::filesystem::path& plugin_dir, std::string_view mm);

}  // namespace pmf::dcc

namespace pmf::dcc {

// The file that stands where a folder of the plug-in's path goes: the
// topmost of the folder's parents, or the folder itself, that is there and
// is no folder (links followed). None when each is a folder or not there yet.
std::optional<std::filesystem::path> file_in_place_of_folder(platform::FileSystem& fs,
                                                             const std::filesystem::path& plugin_dir);

// The work folder of a plug-in folder when it is the 3ds Max target of
// this host (the only kind that has one); none otherwise.
std::optional<std::filesystem::path> work_dir_of_folder(const DccHost& host, const std::filesystem::path& plugin_dir);

}  // namespace pmf::dcc
