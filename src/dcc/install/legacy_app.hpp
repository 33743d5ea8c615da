#pragma once
// What the former desktop application left behind: its own uninstaller
// (found in the per-user programs folder or through "reg" in the uninstall
// keys) and its plug-in files in the 3ds Max and Maya user folders; and
// their clean-up. The scan only reads. Folders whose base is unknown are
// never probed, so nothing relative to the working folder is reported or
// removed. Blocking.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dcc/host.hpp"
#include "util/json.hpp"

namespace pmf::dcc::install {

enum class LegacyItemKind { max_startup_dir, max_startup_file, maya_scripts_dir, maya_user_setup_block };
std::string_view legacy_item_kind_text(LegacyItemKind k);

struct LegacyItem {
  LegacyItemKind kind;
  std::filesystem::path path;
  bool operator==(const LegacyItem&) const = default;
};

struct LegacyScan {
  std::optional<std::filesystem::path> app_uninstaller;
  std::vector<LegacyItem> plugin_markers;
};

struct LegacyCleanupOutcome {
  LegacyItem marker;
  bool ok = false;
  std::string error;
};

inline constexpr std::string_view kLegacyBackupExtension = ".mel.pmf-legacy-bak";

// Immediate subfolders (links followed), sorted by path; none for a folder
// that cannot be read.
std::vector<std::filesystem::path> list_subfolders(platform::FileSystem& fs, const std::filesystem::path& folder);

// Never fails.
LegacyScan find_legacy_app(const DccHost& host);

// The uninstaller named by an UninstallString REG_SZ line of reg's output
// (untrusted input), taken as written; none without one.
std::optional<std::string> uninstaller_from_reg_output(std::string_view output);

// Handles each item (the userSetup.mel blocks first, then the rest in
// order) and answers one outcome per item; a failure never stops the loop.
std::vector<LegacyCleanupOutcome> cleanup_legacy_items(const DccHost& host, const std::vector<LegacyItem>& items);
// The text with every complete legacy block cut out.
std::string without_legacy_blocks(std::string_view text);

// JSON forms; a path that is not valid Unicode makes the writer throw.
util::OrderedJson serialize_legacy_item(const LegacyItem& item);
util::OrderedJson serialize_legacy_scan(const LegacyScan& scan);

// --- the page's commands ---
util::OrderedJson dcc_legacy_scan(const DccHost& host);
// Starts the uninstaller found by a fresh scan, without arguments and
// without waiting: "dcc.legacy-not-found", or "dcc.legacy-spawn-failed" also
// for a path that is not absolute (a relative one would be searched for).
void dcc_legacy_open_uninstaller(const DccHost& host);
// {"results": [...], "report": the scan after}.
util::OrderedJson dcc_legacy_cleanup(const DccHost& host);

}  // namespace pmf::dcc::install
