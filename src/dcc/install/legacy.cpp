/*
 * Removes old loader files from per-language DCC folders and, separately, locates marker-delimited
 * blocks in a script's text. The sweep collects its candidates first, then deletes them, and logs
 * the failures together at the end. The text search works on byte offsets: one function finds
 * markers that open a line, the other pairs a begin with its end, and a caller steps through a
 * text by passing the last end as the next start.
 */
#include "dcc/install/legacy.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "util/error.hpp"
#include "util/unicode_trim.hpp"

namespace pmf::dcc::install {

namespace {
namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "pmf_desktop_lib::dcc::install";

std::vector<platform::DirEntry> folders_in(platform::FileSystem& files, const fs::path& p) {
  std::vector<platform::DirEntry> out;
  try {
    for (auto& e : files.list(p))
      if (e.is_dir) out.push_back(std::move(e));
  } catch (const std::exception&) {
    // A folder that cannot be listed holds nothing to clean up.
  }
  return out;
}
}  // namespace

void sweep_legacy_max_loaders(const DccHost& host) {
  using platform::KnownFolderId;
  auto base = host.folders->folder(KnownFolderId::local_app_data);
  if (!base) base = host.folders->folder(KnownFolderId::profile);
  if (!base) return;  // never a relative folder
  auto& files = host.files();
  const fs::path root = *base / "Autodesk" / "3dsMax";
  try {
    (void)files.list(root);
  } catch (const std::exception&) {
    return;
  }
  std::vector<fs::path> found;
  for (const auto& version : folders_in(files, root))
    for (const auto& lang : folders_in(files, version.full))
      for (fs::path c : {lang.full / "scripts" / "startup" / "pmf.ms", lang.full / "scripts" / "pmf"})
        if (files.exists(c)) found.push_back(std::move(c));
  if (found.empty()) return;
  std::sort(found.begin(), found.end());
  std::vector<std::pair<fs::path, std::string>> failures;
  for (const auto& p : found) {
    try {
      auto meta = files.metadata(p);
      if (meta && meta->is_dir)
        files.remove_all(p);
      else
        files.remove_file(p);
    } catch (const std::exception& e) {
      failures.emplace_back(p, e.what());
    }
  }
  for (const auto& [p, err] : failures)
    log::warn(kLogTarget, "B2521: could not remove pre-0.1.8 Max loader (Max may be open); will retry next install",
              {log::display("path", platform::path_text(p)), log::display("error", err)});
  // Counts the candidates found, including those whose removal failed above.
  log::info(kLogTarget, "B2521: swept pre-0.1.8 Max loaders", {log::num("candidates", found.size())});
}

std::optional<std::size_t> find_marker_line(std::string_view text, std::string_view marker, std::size_t from) {
  std::size_t at = from;
  while (at <= text.size()) {
    std::size_t d = text.find(marker, at);
    if (d == std::string_view::npos) return std::nullopt;
    // A marker counts only at offset 0 or right after '\n'; one behind an indent or other text is
    // passed over.
    if (d == 0 || text[d - 1] == '\n') return d;
    at = d + marker.size();
  }
  return std::nullopt;
}

std::optional<std::pair<std::size_t, std::size_t>> find_legacy_block(std::string_view text, std::size_t from) {
  std::size_t start = from;
  for (;;) {
    auto b = find_marker_line(text, kLegacyBegin, start);
    if (!b) return std::nullopt;
    const std::size_t after = *b + kLegacyBegin.size();
    const std::size_t next_begin = find_marker_line(text, kLegacyBegin, after).value_or(text.size());
    auto e = find_marker_line(text, kLegacyEnd, after);
    // For begin A, begin B, end: the end found for A lies past B, so A is given up and B pairs
    // with it. Otherwise a cut from A would take the script text between A and B along.
    if (!e || *e >= next_begin) {
      start = after;  // this begin marker has no end of its own
      continue;
    }
    std::size_t end = *e + kLegacyEnd.size();
    // A '\r' counts as blank, so a CRLF goes with the block. When other text follows the marker,
    // or no line break does, the end stays right behind the marker.
    if (auto k = text.find('\n', end);
        k != std::string_view::npos && util::trim_unicode_ws(text.substr(end, k - end)).empty())
      end = k + 1;
    return std::pair(*b, end);
  }
}

}  // namespace pmf::dcc::install
