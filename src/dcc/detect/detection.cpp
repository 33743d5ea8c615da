/*
 * Collects installed DCC applications from the registry, the uninstall entries, the folders under
 * Program Files and PATH, and appends one record per find to a shared list. Each source function
 * takes the host and that list, and skips what it cannot open or read, so one broken entry costs
 * only itself. Duplicates across sources are expected here; scan.cpp sorts and removes them.
 * Renderers are filled in last, once each record has its version and install path, from one
 * uninstall list and one set of probe folders shared by all records.
 */
#include "dcc/detect/detection.hpp"

#include <functional>

#include "dcc/detect/renderers.hpp"
#include "dcc/targets.hpp"
#include "dcc/versions.hpp"
#include "platform/windows_paths.hpp"
#include "util/unicode_case.hpp"
#include "util/utf8.hpp"

namespace pmf::dcc::detect {

namespace {

namespace fs = std::filesystem;
using platform::RegistryKey;

// On 64-bit Windows the WOW6432Node branch holds the entries of 32-bit installers, so both roots
// are read. A product registered in both is reported twice.
constexpr std::string_view kUninstallRoots[] = {
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
    "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
};

// None means the value is absent or has no text form; callers use that to try another value name
// or to drop the entry.
std::optional<std::string> read_text(RegistryKey& key, std::string_view name) {
  auto v = key.value(name);
  if (!v) return std::nullopt;
  return platform::registry_value_text(v->type, v->data);
}

// Each readable subkey name that is valid UTF-16, in index order.
void for_each_subkey(RegistryKey& key, const std::function<void(const std::string&)>& fn) {
  for (std::uint32_t i = 0;; ++i) {
    auto s = key.subkey_at(i);
    if (s.kind == platform::RegSubkey::Kind::end) return;
    // An unreadable name skips one index and does not end the walk. Names with broken UTF-16 are
    // dropped because a lossy conversion would alter them, and callers reopen the subkey by this
    // very name.
    if (s.kind == platform::RegSubkey::Kind::error || !util::is_valid_utf16(s.name)) continue;
    fn(util::utf16_to_utf8_lossy(s.name));
  }
}

// The parts must be relative: with operator/= an absolute part would replace the base instead of
// extending it.
fs::path join(fs::path base, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) base /= std::string(p);
  return base;
}

// An absent file gives none, so a record can stay in the list without an executable.
std::optional<fs::path> if_exists(const DccHost& host, fs::path p) {
  if (host.files().exists(p)) return p;
  return std::nullopt;
}

std::string lossy_name(const fs::path& p) { return util::utf8_lossy(p.filename().native()); }

void maya_registry(const DccHost& host, std::vector<DetectedInstallation>& out) {
  auto root = open_hklm_key(host, "SOFTWARE\\Autodesk\\Maya");
  if (!root) return;
  for_each_subkey(*root, [&](const std::string& n) {
    // The extracted version serves only as a filter for subkeys that are not releases; the record
    // keeps the whole subkey name as its version.
    if (!extract_version(n)) return;
    auto k = open_hklm_key(host, "SOFTWARE\\Autodesk\\Maya\\" + n + "\\Setup\\InstallPath");
    if (!k) return;
    auto loc = read_text(*k, "MAYA_INSTALL_LOCATION");
    if (!loc) return;
    auto rec =
        new_detected_installation(DccKind::maya, n, platform::trim_trailing_backslashes(*loc), SourceTier::registry);
    rec.executable = if_exists(host, join(rec.install_path, {"bin", "maya.exe"}));
    out.push_back(std::move(rec));
  });
}

// Subkeys carry the internal release number, and the record gets the product year: "26.0" has the
// head "26", and 26 + 1998 gives "2024". Only the leading digits before the first "." count.
void max_registry(const DccHost& host, std::vector<DetectedInstallation>& out) {
  auto root = open_hklm_key(host, "SOFTWARE\\Autodesk\\3dsMax");
  if (!root) return;
  for_each_subkey(*root, [&](const std::string& n) {
    std::string_view head = std::string_view(n).substr(0, n.find('.'));
    std::size_t d = 0;
    std::uint64_t num = 0;
    while (d < head.size() && head[d] >= '0' && head[d] <= '9') {
      num = num * 10 + static_cast<std::uint64_t>(head[d] - '0');
      // Tested after every digit, so the 64-bit accumulator cannot overflow however long the digit
      // run is.
      if (num > 0xFFFFFFFFull) return;  // beyond 32 bits
      ++d;
    }
    // Names without leading digits and releases below 10 are dropped; 10 is the first one kept and
    // becomes "2008".
    if (d == 0 || num < 10) return;
    auto k = open_hklm_key(host, "SOFTWARE\\Autodesk\\3dsMax\\" + n);
    if (!k) return;
    auto dir = read_text(*k, "Installdir");
    // The second spelling is read only when the first yields no text.
    if (!dir) dir = read_text(*k, "InstallDir");
    if (!dir) return;
    auto rec = new_detected_installation(DccKind::max3ds, std::to_string(num + 1998),
                                         platform::trim_trailing_backslashes(*dir), SourceTier::registry);
    rec.executable = if_exists(host, rec.install_path / "3dsmax.exe");
    out.push_back(std::move(rec));
  });
}

void houdini_registry(const DccHost& host, std::vector<DetectedInstallation>& out) {
  auto root = open_hklm_key(host, "SOFTWARE\\Side Effects Software\\Houdini");
  if (!root) return;
  for_each_subkey(*root, [&](const std::string& n) {
    auto v = extract_version(n);
    if (!v) return;
    auto k = open_hklm_key(host, "SOFTWARE\\Side Effects Software\\Houdini\\" + n);
    if (!k) return;
    auto loc = read_text(*k, "InstallLocation");
    if (!loc) loc = read_text(*k, "InstallDir");
    if (!loc) return;
    // Unlike the Maya scan, this stores the extracted version; the full subkey name is needed only
    // to open the key.
    auto rec = new_detected_installation(DccKind::houdini, *v, platform::trim_trailing_backslashes(*loc),
                                         SourceTier::registry);
    rec.executable = if_exists(host, join(rec.install_path, {"bin", "houdinifx.exe"}));
    // houdinifx.exe is preferred, and houdini.exe is looked for only when it is missing.
    if (!rec.executable) rec.executable = if_exists(host, join(rec.install_path, {"bin", "houdini.exe"}));
    out.push_back(std::move(rec));
  });
}

// Every uninstall entry's key, both roots in order.
void for_each_uninstall_key(const DccHost& host, const std::function<void(RegistryKey&)>& fn) {
  // Each key is closed as soon as its callback returns, so a callback must copy what it needs and
  // not keep the reference. A root that cannot be opened does not stop the other one.
  for (auto root_path : kUninstallRoots) {
    auto root = open_hklm_key(host, root_path);
    if (!root) continue;
    for_each_subkey(*root, [&](const std::string& s) {
      auto k = open_hklm_key(host, std::string(root_path) + "\\" + s);
      if (k) fn(*k);
    });
  }
}

// Turns uninstall entries into records without an executable. An entry needs a recognised name, a
// version and an install location; lacking one of them, it is left out.
void uninstall_entries(const DccHost& host, std::vector<DetectedInstallation>& out) {
  for_each_uninstall_key(host, [&](RegistryKey& k) {
    const std::string name = read_text(k, "DisplayName").value_or("");
    const std::string l = util::unicode_lower(name);
    DccKind kind;
    // Blender and Cinema 4D may appear anywhere in the name, but Maya must open it, so a plug-in
    // called "MtoA for Autodesk Maya 2024" is not taken for Maya itself.
    if (l.find("blender") != std::string::npos)
      kind = DccKind::blender;
    else if (l.find("cinema 4d") != std::string::npos)
      kind = DccKind::cinema4d;
    else if (l.starts_with("autodesk maya"))
      kind = DccKind::maya;
    else
      return;
    const std::string dv = read_text(k, "DisplayVersion").value_or("");
    const std::string loc = read_text(k, "InstallLocation").value_or("");
    auto v = extract_version(dv);
    // The display version is preferred; the name is the fallback for entries whose version field
    // is missing or holds no version.
    if (!v) v = extract_version(name);
    if (!v) return;
    std::string path = platform::trim_trailing_backslashes(loc);
    // Checked after trimming, since an empty path would give a record that points nowhere.
    if (path.empty()) return;
    out.push_back(new_detected_installation(kind, *v, path, SourceTier::uninstall));
  });
}

// The environment variable wins over the fixed path. With neither, the caller skips every Program
// Files scan.
std::optional<fs::path> program_files(const DccHost& host) {
  if (auto v = platform::env_unicode(host.env, "ProgramFiles")) return fs::path(*v);
  return platform::windows_fixed_path("C:\\Program Files", host.env);
}

// Cinema 4D folders lie directly in Program Files, not in a vendor folder, so this lists that
// folder itself. Names containing "_" are passed over, and a failed listing adds nothing.
void cinema4d_folders(const DccHost& host, const fs::path& pf, std::vector<DetectedInstallation>& out) {
  std::vector<platform::DirEntry> entries;
  try {
    entries = host.files().list(pf);
  } catch (const std::exception&) {
    return;
  }
  for (const auto& e : entries) {
    const std::string l = util::unicode_lower(lossy_name(e.full));
    if (l.size() < 15 || !l.starts_with("maxon cinema 4d") || l.find('_') != std::string::npos) continue;
    auto v = extract_version(l);
    if (!v) continue;
    auto rec = new_detected_installation(DccKind::cinema4d, *v, e.full, SourceTier::filesystem);
    rec.executable = if_exists(host, e.full / "Cinema 4D.exe");
    out.push_back(std::move(rec));
  }
}

// The folder without trailing separators or "." components, so that parent
// and name are the folder's own.
fs::path without_trailing_separators(const std::string& d) {
  const auto sep = [](char c) { return c == '/' || c == fs::path::preferred_separator; };
  std::string s = d;
  // Alternates between the two kinds of ending until neither is left: "C:\Maya2024\bin\.\" loses
  // its separator, then "\.", leaving "C:\Maya2024\bin". A ".." ending stays, because the
  // character before its last dot is not a separator.
  for (;;) {
    while (s.size() > 1 && sep(s.back())) s.pop_back();
    if (s.size() < 3 || s.back() != '.' || !sep(s[s.size() - 2])) break;
    s.resize(s.size() - 2);
  }
  return fs::path(s);
}

// Looks for each known executable in every PATH folder. One folder can yield several records, for
// instance when both Houdini executables are there; houdinifx.exe comes first in the table and so
// stays ahead of houdini.exe in the later stable sort.
void path_dirs(const DccHost& host, std::vector<DetectedInstallation>& out) {
  auto path = platform::env_unicode(host.env, "PATH");
  if (!path) return;
  static constexpr std::pair<std::string_view, DccKind> kExes[] = {
      {"maya.exe", DccKind::maya},         {"3dsmax.exe", DccKind::max3ds},   {"blender.exe", DccKind::blender},
      {"houdinifx.exe", DccKind::houdini}, {"houdini.exe", DccKind::houdini},
  };
  for (const auto& d_text : platform::split_path_list(*path)) {
    const fs::path d = without_trailing_separators(d_text);
    for (auto [exe, kind] : kExes) {
      const fs::path file = d / std::string(exe);
      if (!host.files().exists(file)) continue;
      fs::path root = d;
      // A bin folder stands for its parent: "C:\Maya2024\bin" gives the root "C:\Maya2024", whose
      // name then supplies the version. The parent must be non-empty, or the record would lose its
      // path.
      if (platform::is_bin_component(platform::folder_name(d.native())) && !d.parent_path().empty())
        root = d.parent_path();
      auto v = extract_version(platform::folder_name(util::utf8_lossy(root.native())));
      // A root name without a version still gives a record, marked "unknown"; such a record later
      // gets only the base renderer list.
      auto rec = new_detected_installation(kind, v.value_or("unknown"), root, SourceTier::path);
      rec.executable = file;
      out.push_back(std::move(rec));
    }
  }
}

std::vector<UninstallEntry> uninstall_entry_list(const DccHost& host) {
  std::vector<UninstallEntry> list;
  for_each_uninstall_key(host, [&](RegistryKey& k) {
    auto name = read_text(k, "DisplayName");
    // Keeps the rule that display_name is never empty, while a missing version is stored as "".
    if (!name || name->empty()) return;
    list.push_back(UninstallEntry{*name, read_text(k, "DisplayVersion").value_or("")});
  });
  return list;
}

RendererProbePaths probe_paths(const DccHost& host) {
  RendererProbePaths p;
  p.program_files = program_files(host);
  if (auto v = platform::env_unicode(host.env, "CommonProgramFiles"))
    p.common_files = fs::path(*v);
  else
    p.common_files = platform::windows_fixed_path("C:\\Program Files\\Common Files", host.env);
  // The known folder comes first, then USERPROFILE, then the default profile; the last two get
  // "Documents" appended.
  std::optional<fs::path> documents = host.folders->folder(platform::KnownFolderId::documents);
  if (!documents) {
    std::optional<fs::path> profile;
    if (auto v = platform::env_unicode(host.env, "USERPROFILE"))
      profile = fs::path(*v);
    else
      profile = platform::windows_fixed_path("C:\\Users\\Default", host.env);
    if (profile) documents = *profile / "Documents";
  }
  auto maya_env = platform::env_raw(host.env, "MAYA_APP_DIR");
  try {
    // Without a Documents folder only an absolute MAYA_APP_DIR can answer.
    p.maya_app_dir = dcc::maya_app_dir(documents.value_or(fs::path()), maya_env);
    // With an empty Documents path a relative result would resolve against the working directory,
    // so it is discarded.
    if (!documents && !p.maya_app_dir->is_absolute()) p.maya_app_dir.reset();
  } catch (const std::exception&) {
    p.maya_app_dir.reset();
  }
  return p;
}

}  // namespace

std::unique_ptr<platform::RegistryKey> open_hklm_key(const DccHost& host, std::string_view path) {
  return host.registry->open(platform::RegHive::local_machine, path);
}

// The prefix must be given in lower case, since it is compared with lower-cased names. The
// executable parts are joined to the found folder; if that file is missing, the record is still
// added.
void scan_vendor_folder(const DccHost& host, std::vector<DetectedInstallation>& out, const fs::path& folder,
                        std::string_view prefix, DccKind kind, std::initializer_list<std::string_view> executable) {
  std::vector<platform::DirEntry> entries;
  try {
    entries = host.files().list(folder);
  } catch (const std::exception&) {
    return;
  }
  for (const auto& e : entries) {
    const std::string l = util::unicode_lower(lossy_name(e.full));
    if (!l.starts_with(prefix)) continue;
    auto v = extract_version(l);
    if (!v) continue;
    auto rec = new_detected_installation(kind, *v, e.full, SourceTier::filesystem);
    rec.executable = if_exists(host, join(e.full, executable));
    out.push_back(std::move(rec));
  }
}

// Sources run from most to least confident. Append order also matters later: the sort is stable,
// so among records equal in every sort field the earlier one survives.
std::vector<DetectedInstallation> detect_installations(const DccHost& host) {
  std::vector<DetectedInstallation> out;
  maya_registry(host, out);
  max_registry(host, out);
  houdini_registry(host, out);
  uninstall_entries(host, out);
  if (auto pf = program_files(host)) {
    scan_vendor_folder(host, out, *pf / "Autodesk", "maya", DccKind::maya, {"bin", "maya.exe"});
    scan_vendor_folder(host, out, *pf / "Autodesk", "3ds max", DccKind::max3ds, {"3dsmax.exe"});
    scan_vendor_folder(host, out, *pf / "Blender Foundation", "blender", DccKind::blender, {"blender.exe"});
    scan_vendor_folder(host, out, *pf / "Side Effects Software", "houdini", DccKind::houdini, {"bin", "houdinifx.exe"});
    cinema4d_folders(host, *pf, out);
  }
  path_dirs(host, out);
  // Read once and passed to every lookup, so the uninstall keys are not walked again for each
  // installation.
  const auto entries = uninstall_entry_list(host);
  const auto paths = probe_paths(host);
  for (auto& rec : out)
    rec.renderers = installation_renderers(host, rec.kind, rec.version, rec.install_path, entries, paths);
  return out;
}

std::string_view source_tier_token(SourceTier t) {
  switch (t) {
    case SourceTier::registry:
      return "registry";
    case SourceTier::uninstall:
      return "uninstall";
    case SourceTier::filesystem:
      return "filesystem";
    case SourceTier::path:
      return "path";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

DetectedInstallation new_detected_installation(DccKind kind, std::string version, fs::path install_path,
                                               SourceTier tier) {
  DetectedInstallation d;
  d.kind = kind;
  // The copy must come before the move in the next statement, which leaves the parameter's content
  // unspecified.
  d.raw_version = version;
  d.version = std::move(version);
  d.install_path = std::move(install_path);
  d.source_tier = tier;
  return d;
}

}  // namespace pmf::dcc::detect
