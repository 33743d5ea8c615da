#pragma once
// Unpacks a plug-in bundle (untrusted input) into a staging folder. Every
// entry must be a safe relative Windows path, no link entries, no Unicode
// Path fields, no two names landing on one file; with a bundle root the
// whole archive must sit in that one top folder, which is stripped. No
// write ever goes through a link under the staging folder. Blocking.
//
// Failures are pmf::Error chains: "open zip P", "read zip archive", "zip
// local and central headers disagree", "zip entry N", "entry N (name) is a
// symlink", "entry N (name) carries a UnicodePath field", "unsafe path: ...",
// "entry N (name) lands on the same path as an earlier entry", "create P",
// the two root failures, "zip-slip: P is a symlink under the target", or a
// bare cause for folder, copy and CRC/size failures. Names, links,
// collisions and root problems are refused before the staging folder is
// created; later failures leave what was written so far (discarding it is
// the caller's business).
//
// A bundle that would expand past the limits is refused with the CmdError
// "dcc.bundle-too-large": on its declared sizes before anything is written,
// or on the bytes counted while inflating as soon as they pass the limits.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pmf::dcc::install {

// Far beyond any real plug-in, far below a full disk.
inline constexpr std::uint64_t kDefaultMaxExpandedBytes = 2ull << 30;  // 2 GiB
inline constexpr std::uint64_t kDefaultMaxExpansionRatio = 100;
// Expanding to no more than this is never refused for its ratio: a tiny
// archive of a few highly compressible files is no threat.
inline constexpr std::uint64_t kRatioFloorBytes = 1ull << 20;

struct ExtractLimits {
  std::uint64_t max_total_bytes = kDefaultMaxExpandedBytes;
  // Total expanded bytes per byte of the archive file.
  std::uint64_t max_ratio = kDefaultMaxExpansionRatio;
};

// Every file written, in archive order: its path below the staging folder
// ("/" between components) and the lower-case SHA-256 of its bytes.
using BundleFiles = std::vector<std::pair<std::string, std::string>>;

// Over an archive already open for reading (the descriptor stays the
// caller's; the archive is read from its start).
BundleFiles extract_plugin_bundle(int archive_fd, const std::filesystem::path& staging,
                                  const std::optional<std::string>& bundle_root, const ExtractLimits& limits = {});
// Opens the file first ("open zip P").
BundleFiles extract_plugin_bundle(const std::filesystem::path& bundle, const std::filesystem::path& staging,
                                  const std::optional<std::string>& bundle_root, const ExtractLimits& limits = {});

}  // namespace pmf::dcc::install
