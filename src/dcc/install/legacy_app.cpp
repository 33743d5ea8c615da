/*
 * Finds what the former application left on the machine, removes its plug-in files and can start
 * its uninstaller. A scan probes the user's folders first and turns to the registry only when they
 * hold no uninstaller. The page's commands each begin with a fresh scan, so they share no stored
 * result and take no paths from the page. Clean-up works on the scan's plug-in items, records each
 * failure as an outcome instead of stopping, and scans again to report what is left.
 */
#include "dcc/install/legacy_app.hpp"

#include <algorithm>
#include <system_error>

#include "command/cmd_error.hpp"
#include "dcc/install/legacy.hpp"
#include "platform/windows_paths.hpp"
#include "util/error.hpp"
#include "util/unicode_case.hpp"
#include "util/unicode_trim.hpp"
#include "util/utf8.hpp"

namespace pmf::dcc::install {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSearch = "PloverMantic App";
constexpr std::string_view kUninstaller = "Uninstall PloverMantic App.exe";
// The lower-case form of kUninstaller, compared with the lowered file name of a registry command;
// the two must change together.
constexpr std::string_view kUninstallerLower = "uninstall plovermantic app.exe";
constexpr std::string_view kUninstallKeys[] = {
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
    "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
};

// A base folder only when it is known and absolute: a relative one would
// be resolved against whatever the working folder is.
std::optional<fs::path> absolute_or_none(std::optional<fs::path> p) {
  if (!p || p->empty() || !platform::is_absolute_native(p->native())) return std::nullopt;
  return p;
}

std::optional<fs::path> local_app_data(const DccHost& host) {
  // Only an unset or empty variable falls through to the known folder; one that holds a relative
  // path gives none.
  if (auto v = platform::env_unicode(host.env, "LOCALAPPDATA"); v && !v->empty()) return absolute_or_none(fs::path(*v));
  return absolute_or_none(host.folders->folder(platform::KnownFolderId::local_app_data));
}

bool is_folder(platform::FileSystem& files, const fs::path& p) {
  auto m = files.metadata(p);
  return m && m->is_dir;
}
bool is_file(platform::FileSystem& files, const fs::path& p) {
  auto m = files.metadata(p);
  return m && m->is_file;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Skips UTF-8 continuation bytes (10xxxxxx), so valid text is counted in code points: "é" is the
  // two bytes C3 A9 and counts as one.
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

void scan_max(platform::FileSystem& files, const fs::path& base, std::vector<LegacyItem>& out) {
  for (const auto& v : list_subfolders(files, base / "Autodesk" / "3dsMax")) {
    const std::string name = util::utf8_lossy(v.filename().native());
    // The suffix alone is 8 characters, so "2024 - 64bit" (12) passes and a plain "2024" does not.
    if (char_count(name) < 8 || !name.ends_with(" - 64bit")) continue;
    for (const auto& l : list_subfolders(files, v)) {
      const fs::path startup = l / "scripts" / "startup";
      if (is_folder(files, startup / "plovermantic"))
        out.push_back({LegacyItemKind::max_startup_dir, startup / "plovermantic"});
      if (is_file(files, startup / "plover_mantic_bootstrap.ms"))
        out.push_back({LegacyItemKind::max_startup_file, startup / "plover_mantic_bootstrap.ms"});
      // This folder lies outside startup but has the same kind, since clean_one treats both alike
      // and removes the whole tree.
      if (is_folder(files, l / "scripts" / "pmf_3ds_max"))
        out.push_back({LegacyItemKind::max_startup_dir, l / "scripts" / "pmf_3ds_max"});
    }
  }
}

void scan_maya(platform::FileSystem& files, const fs::path& documents, std::vector<LegacyItem>& out) {
  for (const auto& m : list_subfolders(files, documents / "maya")) {
    const fs::path scripts = m / "scripts";
    if (is_folder(files, scripts / "plovermantic"))
      out.push_back({LegacyItemKind::maya_scripts_dir, scripts / "plovermantic"});
    try {
      const std::string text = files.read_file(scripts / "userSetup.mel");
      // Only a complete begin and end pair is reported. Text that is not valid UTF-8 is left out,
      // as clean_user_setup would refuse to rewrite it.
      if (util::is_valid_utf8(text) && find_legacy_block(text, 0))
        out.push_back({LegacyItemKind::maya_user_setup_block, scripts / "userSetup.mel"});
    } catch (const std::exception&) {
      // No readable userSetup.mel: no block of the old plug-in in it.
    }
  }
}

std::optional<fs::path> uninstaller_from_registry(const DccHost& host) {
  if (!host.reg_tool) return std::nullopt;
  for (std::string_view key : kUninstallKeys) {
    std::optional<std::string> out;
    try {
      // With /s reg descends into the subkeys, and /f with /d matches the search text against
      // value data only, not against key or value names.
      out = host.reg_tool->run({"query", std::string(key), "/s", "/f", std::string(kSearch), "/d"});
    } catch (const std::exception&) {
      // A key that cannot be queried names no uninstaller; the next key is asked.
    }
    if (!out) continue;
    // The per-user key is asked first and a match there wins; the machine-wide key is queried only
    // without one.
    if (auto found = uninstaller_from_reg_output(*out)) return fs::path(*found);
  }
  return std::nullopt;
}

std::string text(const fs::path& p) { return platform::path_text(p); }

// "userSetup.mel" -> "userSetup.mel.pmf-legacy-bak".
fs::path backup_of(const fs::path& mel) {
  fs::path b = mel;
  // The call drops ".mel" first, which is why the backup extension spells it out again.
  b.replace_extension(std::string(kLegacyBackupExtension));
  return b;
}

// The order protects the script: a failed read or backup throws before the script itself is
// touched. The backup holds the text exactly as read, blocks included, and a later run replaces
// it.
void clean_user_setup(platform::FileSystem& files, const fs::path& p) {
  const std::string before = util::with_context("read " + text(p), [&] {
    std::string t = files.read_file(p);
    if (!util::is_valid_utf8(t)) throw util::Error("stream did not contain valid UTF-8");
    return t;
  });
  util::with_context("write backup " + text(backup_of(p)), [&] { files.write_file_atomic(backup_of(p), before); });
  // A temporary file renamed over it: a failed write leaves the script whole.
  util::with_context("write " + text(p), [&] { files.write_file_atomic(p, without_legacy_blocks(before)); });
}

// Handles one item or throws with the step and path as context; cleanup_legacy_items turns the
// throw into a failed outcome.
void clean_one(platform::FileSystem& files, const LegacyItem& item) {
  switch (item.kind) {
    case LegacyItemKind::max_startup_dir:
    case LegacyItemKind::maya_scripts_dir:
      util::with_context("remove " + text(item.path), [&] { files.remove_all(item.path); });
      break;
    case LegacyItemKind::max_startup_file:
      util::with_context("remove " + text(item.path), [&] { files.remove_file(item.path); });
      break;
    case LegacyItemKind::maya_user_setup_block:
      clean_user_setup(files, item.path);
      break;
  }
}

}  // namespace

std::string_view legacy_item_kind_text(LegacyItemKind k) {
  switch (k) {
    case LegacyItemKind::max_startup_dir:
      return "max_startup_dir";
    case LegacyItemKind::max_startup_file:
      return "max_startup_file";
    case LegacyItemKind::maya_scripts_dir:
      return "maya_scripts_dir";
    case LegacyItemKind::maya_user_setup_block:
      return "maya_user_setup_block";
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return "";
}

std::vector<fs::path> list_subfolders(platform::FileSystem& files, const fs::path& folder) {
  std::vector<fs::path> out;
  try {
    for (const auto& e : files.list(folder))
      if (e.is_dir) out.push_back(e.full);
  } catch (const std::exception&) {
    // A folder that cannot be listed has no subfolders to look in.
  }
  // Directory listings promise no order; sorting keeps the scan's items, and so the clean-up, in
  // the same order from run to run.
  std::stable_sort(out.begin(), out.end(),
                   [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return out;
}

LegacyScan find_legacy_app(const DccHost& host) {
  auto& files = host.files();
  LegacyScan scan;
  const auto local = local_app_data(host);
  const auto documents = absolute_or_none(host.folders->folder(platform::KnownFolderId::documents));
  if (local) {
    for (std::string_view name : {"PloverMantic App", "plovermantic", "plover-mantic-app"}) {
      const fs::path c = *local / "Programs" / std::string(name) / std::string(kUninstaller);
      if (is_file(files, c)) {
        scan.app_uninstaller = c;
        break;
      }
    }
    scan_max(files, *local, scan.plugin_markers);
  }
  if (documents) scan_maya(files, *documents, scan.plugin_markers);
  // Asked last, so a machine with the uninstaller in one of the usual folders needs no run of the
  // reg tool.
  if (!scan.app_uninstaller) scan.app_uninstaller = uninstaller_from_registry(host);
  return scan;
}

// Goes line by line and answers the first command whose file name matches. From UninstallString
// REG_SZ "C:\Apps\X.exe" /S it takes C:\Apps\X.exe out of the quotes and compares x.exe; the
// answer keeps its folder and letter case.
std::optional<std::string> uninstaller_from_reg_output(std::string_view output) {
  const std::string all = util::utf8_lossy(output);
  std::string_view rest = all;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // On a last line without a break nl is npos: substr takes all that is left, and the next step
    // empties rest, which ends the loop.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string t = util::trim_unicode_ws(line);
    constexpr std::string_view kName = "UninstallString";
    // The name must open the trimmed line, so a QuietUninstallString entry is skipped.
    if (char_count(t) < kName.size() || !t.starts_with(kName)) continue;
    const std::string_view after = std::string_view(t).substr(kName.size());
    const auto sz = after.find("REG_SZ");
    // A line typed REG_EXPAND_SZ does not match on its type, as "REG_SZ" is not a part of that
    // word.
    if (sz == std::string_view::npos) continue;
    const std::string value = util::trim_unicode_ws(after.substr(sz + 6));
    std::string command;
    if (!value.empty() && value.front() == '"') {
      const auto close = value.find('"', 1);
      // An opening quote that is never closed leaves the command's end unknown, so the line is
      // dropped.
      if (close == std::string::npos) continue;
      command = value.substr(1, close - 1);
    } else {
      // Unquoted, the command runs to the first " /": C:\My Apps\x.exe /S gives C:\My Apps\x.exe
      // with its inner space kept. Without such a switch the whole value is taken.
      command = value.substr(0, value.find(" /"));
    }
    command = util::trim_unicode_ws(command);
    const auto slash = command.find_last_of("\\/");
    const std::string file = slash == std::string::npos ? command : command.substr(slash + 1);
    if (util::unicode_lower(file) == kUninstallerLower) return command;
  }
  return std::nullopt;
}

std::string without_legacy_blocks(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (auto b = find_legacy_block(text, at)) {
    // Copies what lies between the blocks: with one block from 10 to 50 in 80 bytes, bytes 0 to 10
    // are kept here and 50 to 80 after the loop. Each round resumes past the last block, so the
    // loop ends.
    out.append(text.substr(at, b->first - at));
    at = b->second;
  }
  out.append(text.substr(at));
  return out;
}

std::vector<LegacyCleanupOutcome> cleanup_legacy_items(const DccHost& host, const std::vector<LegacyItem>& items) {
  // Points into the caller's list, which must stay unchanged during the loop; each outcome holds
  // its own copy of the item.
  std::vector<const LegacyItem*> work;
  for (const auto& i : items)
    if (i.kind == LegacyItemKind::maya_user_setup_block) work.push_back(&i);
  for (const auto& i : items)
    if (i.kind != LegacyItemKind::maya_user_setup_block) work.push_back(&i);
  std::vector<LegacyCleanupOutcome> out;
  for (const auto* i : work) {
    LegacyCleanupOutcome o{*i, true, {}};
    try {
      clean_one(host.files(), *i);
    } catch (const std::exception& e) {
      o.ok = false;
      o.error = util::error_chain_text(e);
    }
    out.push_back(std::move(o));
  }
  return out;
}

util::OrderedJson serialize_legacy_item(const LegacyItem& item) {
  util::OrderedJson o;
  o["kind"] = legacy_item_kind_text(item.kind);
  o["path"] = item.path.native();
  return o;
}

util::OrderedJson serialize_legacy_scan(const LegacyScan& scan) {
  util::OrderedJson o;
  // The key is present either way, with null when no uninstaller was found.
  o["app_uninstaller"] =
      scan.app_uninstaller ? util::OrderedJson(scan.app_uninstaller->native()) : util::OrderedJson(nullptr);
  util::OrderedJson markers = util::OrderedJson::array();
  for (const auto& m : scan.plugin_markers) markers.push_back(serialize_legacy_item(m));
  o["plugin_markers"] = std::move(markers);
  return o;
}

namespace {
// The writer refuses a path that is not valid Unicode: checked here, where
// the answer is built, rather than when it is sent.
util::OrderedJson checked(util::OrderedJson j) {
  (void)j.dump();
  return j;
}
}  // namespace

util::OrderedJson dcc_legacy_scan(const DccHost& host) { return checked(serialize_legacy_scan(find_legacy_app(host))); }

void dcc_legacy_open_uninstaller(const DccHost& host) {
  const LegacyScan scan = find_legacy_app(host);
  if (!scan.app_uninstaller)
    throw command::cmd_error_new(command::Code::dcc_legacy_not_found,
                                 "no legacy PloverMantic App uninstaller was found — it may already be gone");
  const std::string path = text(*scan.app_uninstaller);
  auto refused = [&](const std::string& why) {
    return command::cmd_error_new(command::Code::dcc_legacy_spawn_failed,
                                  "could not launch the legacy uninstaller at " + path + ": " + why);
  };
  // Only a path from the registry can fail here, as those found on disk were built on an absolute
  // base.
  if (!platform::is_absolute_native(scan.app_uninstaller->native())) throw refused("not an absolute path");
  try {
    host.spawner->spawn_detached({scan.app_uninstaller->native()});
  } catch (const std::system_error& e) {
    throw refused(e.code().message());
  } catch (const std::exception& e) {
    throw refused(e.what());
  }
}

util::OrderedJson dcc_legacy_cleanup(const DccHost& host) {
  const LegacyScan before = find_legacy_app(host);
  const auto outcomes = cleanup_legacy_items(host, before.plugin_markers);
  util::OrderedJson results = util::OrderedJson::array();
  for (const auto& o : outcomes) {
    util::OrderedJson r;
    r["marker"] = serialize_legacy_item(o.marker);
    r["ok"] = o.ok;
    // Present on success too, as an empty string.
    r["error"] = o.error;
    results.push_back(std::move(r));
  }
  util::OrderedJson answer;
  answer["results"] = std::move(results);
  // Reads the disk again rather than subtracting the successes, so an item that could not be
  // removed and still stands appears both as a failed result and in the report.
  answer["report"] = serialize_legacy_scan(find_legacy_app(host));
  return checked(std::move(answer));
}

}  // namespace pmf::dcc::install
