/*
 * Parses, judges, writes and compares the JSON marker of a plug-in folder. The same text has two
 * readings: a strict one that yields a full PluginMarker or nothing, and a lenient one that asks
 * only whether the last plugin_version is a non-empty string. A folder counts as whole when the
 * lenient reading passes and the files the marker records still match. Recording an install puts
 * the marker on disk first and the ledger row second, so a row is marked installed only with
 * marker text that was read or written just before.
 */
#include "dcc/marker.hpp"

#include <limits>

#include "dcc/companions.hpp"
#include "dcc/flat_json.hpp"
#include "dcc/marker_files.hpp"
#include "log/log.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/unicode_trim.hpp"

namespace pmf::dcc {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "pmf_desktop_lib::dcc::install";

}  // namespace

std::optional<PluginMarker> parse_plugin_marker(std::string_view text) {
  FlatObject o;
  try {
    o = read_flat_object(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The strict reading refuses a repeated key, while marker_text_health takes the last
  // plugin_version, so a text can be healthy and still give no marker here.
  if (o.repeated_key) return std::nullopt;
  PluginMarker m;
  // Tracks presence, not content: an empty plugin_version still parses here, and only
  // marker_text_health turns it down.
  bool have_version = false;
  using K = FlatMember::Kind;
  for (const auto& f : o.members) {
    if (f.key == "plugin_version" || f.key == "dcc" || f.key == "dcc_version" || f.key == "checksum") {
      if (f.kind != K::string) return std::nullopt;
      if (f.key == "plugin_version")
        m.plugin_version = f.text, have_version = true;
      else if (f.key == "dcc")
        m.dcc = f.text;
      else if (f.key == "dcc_version")
        m.dcc_version = f.text;
      else
        m.checksum = f.text;
    } else if (f.key == "installed_at") {
      // Integers arrive in a signed or an unsigned kind. An unsigned value up to
      // 9223372036854775807 fits the field; one more refuses the whole marker instead of wrapping
      // to a negative time.
      if (f.kind == K::integer)
        m.installed_at = f.i;
      else if (f.kind == K::unsigned_integer &&
               f.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        m.installed_at = static_cast<std::int64_t>(f.u);
      else
        return std::nullopt;
    }
  }
  // Of the five fields only plugin_version is required; the others keep their defaults when
  // absent.
  if (!have_version) return std::nullopt;
  return m;
}

std::optional<PluginMarker> read_plugin_marker(platform::FileSystem& files, const fs::path& folder) {
  try {
    return parse_plugin_marker(files.read_file(folder / std::string(kMarkerFile)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

FolderHealth marker_text_health(std::string_view text) {
  try {
    const FlatObject o = read_flat_object(text);
    const FlatMember* v = o.last("plugin_version");  // the last occurrence counts here
    if (v && v->kind == FlatMember::Kind::string && !v->text.empty()) return FolderHealth::healthy;
  } catch (const std::exception&) {
    // Unreadable text is what a damaged marker is.
  }
  return FolderHealth::damaged;
}

FolderHealth read_marker_version(platform::FileSystem& files, const fs::path& folder) {
  // Only the folder itself decides "missing"; a folder that exists without a readable marker is
  // damaged.
  if (!files.metadata(folder)) return FolderHealth::missing;
  std::string text;
  try {
    text = files.read_file(folder / std::string(kMarkerFile));
  } catch (const std::exception&) {
    return FolderHealth::damaged;
  }
  return marker_text_health(text);
}

bool marker_files_hold(const fs::path& folder, std::string_view marker_text) {
  const MarkerFilesRecord record = read_marker_files(marker_text);
  if (record.kind == MarkerFilesRecord::Kind::invalid) return false;
  // The last argument asks for every recorded file to be hashed, so the cost grows with the size
  // of the plug-in.
  return record.kind == MarkerFilesRecord::Kind::absent || folder_matches_files(folder, record.files, true);
}

bool plugin_folder_whole(platform::FileSystem& files, const fs::path& folder) {
  std::string text;
  try {
    text = files.read_file(folder / std::string(kMarkerFile));
  } catch (const std::exception&) {
    return false;  // no marker to read: not a whole plug-in
  }
  // Both checks use the one text read above, so the health and the file record cannot come from
  // two different states of the marker.
  return marker_text_health(text) == FolderHealth::healthy && marker_files_hold(folder, text);
}

std::string serialize_plugin_marker(const PluginMarker& m, const MarkerFiles& files) {
  util::OrderedJson o;
  o["plugin_version"] = m.plugin_version;
  o["dcc"] = m.dcc;
  o["dcc_version"] = m.dcc_version;
  o["installed_at"] = m.installed_at;
  o["checksum"] = m.checksum;
  std::string text = o.dump(2);
  if (files.empty()) return text;
  // With five members the dump always ends in a line feed and a brace. Cutting these two
  // characters reopens the object after "checksum", and the return below closes first "files",
  // then the object.
  text.resize(text.size() - 2);  // the closing "\n}"
  // Written member by member: an ordered JSON object finds each key by a
  // linear search, so building one would cost the square of the files.
  text += ",\n  \"files\": {";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) text += ',';
    // Paths and digests pass through the JSON writer for quoting and escaping, so a quote in a
    // file name cannot break the text.
    text += util::OrderedJson(files[i].first).dump();
    text += ':';
    text += util::OrderedJson(files[i].second).dump();
  }
  return text + "}\n}";
}

bool write_plugin_marker(const DccHost& host, const state::DccStore& store, const state::LedgerRow& row,
                         const fs::path& folder, std::string_view note, std::int64_t now) {
  const fs::path marker_path = folder / std::string(kMarkerFile);
  const std::string marker_text_path = platform::path_text(marker_path);
  auto& files = host.files();
  std::string text;
  try {
    auto existing = read_plugin_marker(files, folder);
    // Versions are compared by number, so a marker saying "1.2" is kept for a row saying "1.2.0",
    // along with its checksum, install time and file record.
    if (existing && compare_versions(existing->plugin_version, row.plugin_version) == 0) {
      text = util::with_context("read " + marker_text_path, [&] { return files.read_file(marker_path); });
    } else {
      // A fresh marker has an empty checksum and no "files" member, so marker_files_hold accepts
      // it without looking at the folder's files.
      PluginMarker fresh{row.plugin_version, row.dcc, row.dcc_version, host.now(), ""};
      text = serialize_plugin_marker(fresh);
      util::with_context("write " + marker_text_path, [&] { files.write_file_atomic(marker_path, text); });
    }
  } catch (const std::exception& e) {
    const std::string msg =
        "plugin files are in place but the marker could not be written: " + util::error_chain_text(e) +
        " — click Install or Repair";
    log::warn(kLogTarget, msg, {log::text("dcc", row.dcc), log::display("target", row.target_dir)});
    mark_ledger_failed(store, row.id, msg, now);
    return false;
  }
  // A failure here leaves the row's state alone instead of marking it failed, because the marker
  // is already in place: a later call finds the same version and only has to repeat the ledger
  // write.
  try {
    store.ledger_mark_installed(row.id, text, now);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, std::string(note) + " on disk but the ledger write failed; will re-record at the next scan",
              {log::text("dcc", row.dcc), log::display("target", row.target_dir),
               log::display("error", util::error_chain_text(e))});
    return false;
  }
  log::info(
      kLogTarget, note,
      {log::text("dcc", row.dcc), log::display("target", row.target_dir), log::text("version", row.plugin_version)});
  return true;
}

// The loop runs one step past the end so that the last part is closed the way a "." closes the
// others. " 1.10b.x" gives 1, 10, 0, and an empty text gives a single 0.
std::vector<std::uint64_t> parse_version_parts(std::string_view version) {
  const std::string t = util::trim_unicode_ws(version);
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= t.size(); ++i) {
    if (i != t.size() && t[i] != '.') continue;
    std::uint64_t v = 0;
    for (std::size_t j = start; j < i && t[j] >= '0' && t[j] <= '9'; ++j) {
      const std::uint64_t d = static_cast<std::uint64_t>(t[j] - '0');
      // Tested before multiplying, since unsigned arithmetic would wrap unnoticed. For
      // 18446744073709551615 the last step compares 1844674407370955161 with the same bound and
      // passes; a final 6 lowers the bound by one, and the part becomes 0.
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        v = 0;  // a run beyond 64 bits counts 0
        break;
      }
      v = v * 10 + d;
    }
    parts.push_back(v);
    start = i + 1;
  }
  return parts;
}

// Parts compare as numbers from the left, so "1.10" is above "1.9". Equal does not mean the same
// text: "2.0b", "2.0" and "2" all rank alike.
std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto pa = parse_version_parts(a), pb = parse_version_parts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

}  // namespace pmf::dcc
