/*
 * Turns a DCC kind and version into the folder the plug-in goes to and the loader texts that point
 * at it, reading known folders, the environment and directory entries but writing nothing.
 * plugin_target_dirs is the centre: it resolves the base folders, cuts the version to the length
 * each DCC uses in its folder names, and calls the Maya, Cinema 4D and Houdini helpers for their
 * special cases. The two functions at the end work back from a finished plug-in folder, one by
 * walking its path on disk, the other by resolving the 3ds Max target again and comparing.
 */
#include "dcc/targets.hpp"

#include <algorithm>

#include "dcc/versions.hpp"
#include "platform/windows_paths.hpp"
#include "util/json.hpp"
#include "util/unicode_case.hpp"
#include "util/unicode_trim.hpp"
#include "util/utf8.hpp"

namespace pmf::dcc {

namespace {

namespace fs = std::filesystem;

std::string prefs_text(const std::string& year, const std::vector<std::string>& seen) {
  if (seen.empty()) return "Cinema 4D " + year + " prefs not found — launch C4D once first";
  std::string list;
  for (const auto& s : seen) list += (list.empty() ? "" : ", ") + s;
  return "Cinema 4D " + year + " GUI prefs dir not found — only non-GUI prefs seen (" + list +
         "); launch the Cinema 4D " + year + " GUI once, then retry";
}

// Accepts lower-case digits only, so callers pass a name that unicode_lower has already folded.
bool is_hex8(std::string_view s) {
  if (s.size() != 8) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Each part must be relative: appending an absolute path with /= would discard the base.
fs::path join(fs::path base, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) base /= std::string(p);
  return base;
}

}  // namespace

// The base class is initialised first, so prefs_text reads y and s before the members move them
// away.
PrefsMissing::PrefsMissing(std::string y, std::vector<std::string> s)
    : util::Error(prefs_text(y, s)), year(std::move(y)), seen(std::move(s)) {}

fs::path maya_app_dir(const fs::path& documents, const std::optional<std::string>& value) {
  if (value) {
    // The lossy copy serves the blank test and the message; the returned path is built from the
    // raw value, so bytes that are not valid UTF-8 are not altered.
    const std::string text = util::utf8_lossy(*value);
    if (!util::trim_unicode_ws(text).empty()) {
      if (!platform::is_absolute_native(*value))
        throw util::Error("MAYA_APP_DIR is a relative path (" + text +
                          ") — Maya and this app would resolve it differently; set it to an absolute folder");
      return fs::path(*value);
    }
  }
  return documents / "maya";
}

// Matches names in lower case and takes one pass for the answer. Only when that finds nothing does
// a second listing collect the near misses for the exception.
fs::path find_c4d_prefs_dir(platform::FileSystem& files, const fs::path& maxon, std::string_view year) {
  const std::string h = "maxon cinema 4d " + std::string(year) + "_";
  const std::string e = "maxon cinema 4d " + std::string(year);
  std::vector<platform::DirEntry> entries;
  try {
    entries = files.list(maxon);
  } catch (const std::exception&) {
    // A folder that cannot be listed holds no preferences folder.
  }
  std::optional<platform::DirEntry> best;
  std::optional<fs::path> plain;
  for (const auto& entry : entries) {
    const std::string l = util::unicode_lower(util::utf8_lossy(entry.full.filename().native()));
    // starts_with comes first because substr throws when the name is shorter than h. For 2024,
    // "..._1A2B3C4D" matches, while "..._1A2B3C4D_x" leaves ten characters and counts as a near
    // miss below.
    if (l.starts_with(h) && is_hex8(std::string_view(l).substr(h.size()))) {
      // On equal times the greater path wins, so the choice does not depend on the listing order.
      if (!best || entry.modified > best->modified || (entry.modified == best->modified && entry.full > best->full))
        best = entry;
    } else if (l == e) {
      plain = entry.full;
    }
  }
  if (best) return best->full;
  if (plain) return *plain;
  std::vector<std::string> seen;
  try {
    for (const auto& entry : files.list(maxon)) {
      if (!entry.is_dir || entry.is_symlink) continue;
      const std::string name = util::utf8_lossy(entry.full.filename().native());
      const std::string l = util::unicode_lower(name);
      if (l.starts_with(h) && !is_hex8(std::string_view(l).substr(h.size()))) seen.push_back(name);
    }
  } catch (const std::exception&) {
    // A folder that cannot be listed holds none of them.
  }
  // Sorted before the cut, so the same six names are reported whatever order the folder lists them
  // in.
  std::sort(seen.begin(), seen.end());
  if (seen.size() > 6) seen.resize(6);
  throw PrefsMissing(std::string(year), std::move(seen));
}

// Writes one block per platform. The last word of its first line is a path relative to the folder
// of the .mod file, so it must stay equal to the plug-in folder's name in plugin_target_dirs.
std::string maya_module_text(std::string_view plugin_version) {
  std::string out;
  for (const char* platform : {"win64", "mac", "linux"}) {
    out += "+ PLATFORM:";
    out += platform;
    out += " PloverManticSubmit ";
    out += plugin_version;
    out += " PloverManticSubmit-maya\n";
    out += "PYTHONPATH +:= .\n";
    out += "MAYA_SCRIPT_PATH +:= scripts\n";
  }
  return out;
}

std::string houdini_package_text(const fs::path& plugin_dir, std::string_view mm) {
  std::string f = util::utf8_lossy(plugin_dir.native());
  std::replace(f.begin(), f.end(), '\\', '/');
  // Encoded as JSON strings: the same bytes as a plain insertion for every
  // Windows path, and still JSON where a name holds a quote or a backslash.
  const std::string fj = util::Json(f).dump();
  // dump adds the surrounding quotes, so the template below has none around fj and vj. An mm of
  // "20.5" becomes ">= 20.5" in quotes.
  const std::string vj = util::Json(">= " + std::string(mm)).dump();
  return "{\n  \"env\": [{ \"PMF_PLUGIN\": " + fj + " }],\n  \"path\": " + fj + ",\n  \"houdini_version\": " + vj +
         ",\n  \"load_package_once\": true\n}\n";
}

PluginTarget plugin_target_dirs(const DccHost& host, DccKind kind, std::string_view version, std::string_view os,
                                std::string_view plugin_version) {
  if (os != "windows") throw util::Error("no plug-in target for the operating system '" + std::string(os) + "'");
  using platform::KnownFolderId;
  const auto home = host.folders->folder(KnownFolderId::profile);
  // Checked before the fallbacks below because value_or evaluates its argument even when the
  // folder is known, and both arguments dereference home.
  if (!home) throw util::Error("no home dir");
  const fs::path documents = host.folders->folder(KnownFolderId::documents).value_or(*home / "Documents");
  const fs::path roaming = host.folders->folder(KnownFolderId::roaming_app_data).value_or(*home);
  // Without a dot, find gives npos and the whole version is kept. "2024.1.0" gives major "2024"
  // and mm "2024.1"; an empty version gives two empty texts, which the 3ds Max case never reads.
  const std::string major(version.substr(0, version.find('.')));
  const std::string mm = version_major_minor(version);
  PluginTarget t;
  switch (kind) {
    case DccKind::max3ds:
      t.plugin_dir = join(roaming, {"Autodesk", "ApplicationPlugins", "PloverManticSubmit.bundle"});
      // Beside ApplicationPlugins rather than in it, so a half-staged bundle is not in the folder
      // Autodesk applications scan for plug-ins.
      t.work_dir = join(roaming, {"Autodesk", ".pmf-install-work"});
      t.bundle_root = "PloverManticSubmit.bundle";
      t.shared_install = true;
      break;
    case DccKind::maya: {
      const fs::path a = maya_app_dir(documents, platform::env_raw(host.env, "MAYA_APP_DIR"));
      t.plugin_dir = a / "modules" / "PloverManticSubmit-maya";
      // The module file must be a sibling of plugin_dir, because its text names that folder
      // relatively.
      t.pointers.push_back({a / "modules" / "PloverManticSubmit.mod", maya_module_text(plugin_version)});
      t.bundle_root = "PloverManticSubmit-maya";
      t.shared_install = true;
      break;
    }
    case DccKind::blender:
      t.plugin_dir = join(roaming, {"Blender Foundation", "Blender", mm, "extensions", "user_default", "pmf"});
      break;
    // The one kind whose target depends on a directory listing; PrefsMissing passes through to the
    // caller.
    case DccKind::cinema4d:
      t.plugin_dir = find_c4d_prefs_dir(host.files(), roaming / "Maxon", major) / "plugins" / "PloverManticFarm";
      break;
    case DccKind::houdini: {
      // Version "20.5.332" gives "houdini20.5", and both the plug-in and its package file go under
      // it.
      const fs::path base = documents / ("houdini" + mm);
      t.plugin_dir = base / "pmf_plugin";
      t.pointers.push_back({base / "packages" / "pmf.json", houdini_package_text(t.plugin_dir, mm)});
      break;
    }
  }
  return t;
}

}  // namespace pmf::dcc

namespace pmf::dcc {

// Walks from the root downwards, so the first entry that is no folder is also the topmost. With a
// file at C:\a\b, the path C:\a\b\c returns C:\a\b.
std::optional<std::filesystem::path> file_in_place_of_folder(platform::FileSystem& fs,
                                                             const std::filesystem::path& plugin_dir) {
  std::filesystem::path at;
  for (const auto& part : plugin_dir) {
    at /= part;
    // The drive and root steps ("C:", then "C:\") are passed over without asking the disk.
    if (at == at.root_path()) continue;
    const auto meta = fs.metadata(at);
    if (!meta) return std::nullopt;  // nothing there: the rest is not there either
    if (!meta->is_dir) return at;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> work_dir_of_folder(const DccHost& host, const std::filesystem::path& plugin_dir) {
  try {
    // The empty versions are enough because the 3ds Max paths contain no version. A version in
    // those paths would break this lookup.
    const PluginTarget t = plugin_target_dirs(host, DccKind::max3ds, "", "windows", "");
    if (platform::same_path_text(platform::path_text(t.plugin_dir), platform::path_text(plugin_dir))) return t.work_dir;
  } catch (const std::exception&) {
    // No target resolved: the folder has no work folder of its own.
  }
  return std::nullopt;
}

}  // namespace pmf::dcc
