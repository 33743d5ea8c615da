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
#include <filesystem>
#include <optional>
#include <string>

namespace pmf::dcc::install {

// Over an archive already open for reading (the descriptor stays the
// caller's; the archive is read from its start).
void extract_plugin_bundle(int archive_fd, const std::filesystem::path& staging,
                           const std::optional<std::string>& bundle_root);
// Opens the file first ("open zip P").
void extract_plugin_bundle(const std::filesystem::path& bundle, const std::filesystem::path& staging,
                           const std::optional<std::string>& bundle_root);

}  // namespace pmf::dcc::install
