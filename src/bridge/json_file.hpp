#pragma once
// Reading and writing the small JSON documents that plug-ins and the bridge
// exchange through files (outside input: written by other programs).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/json.hpp"

namespace pmf::bridge {

// Deepest nesting a file document may have.
inline constexpr int kMaxFileJsonDepth = 128;
// The largest file a plug-in writes that is read (sidecars, confirmation
// files); a larger one is not read at all.
inline constexpr std::uint64_t kMaxSidecarBytes = std::uint64_t(64) << 20;

// Exactly one JSON document: white space only after it, no byte-order mark,
// nested at most kMaxFileJsonDepth levels; of two equal keys in one object
// the later wins. None for anything else.
std::optional<util::Json> parse_json_document(std::string_view text);

// parse_json_document of the whole file; none when it is missing, cannot be
// read (a folder, a FIFO or anything but a regular file, no permission,
// larger than kMaxSidecarBytes) or is not such a document. Blocking.
std::optional<util::Json> read_json_file(const std::filesystem::path& path);

// The same, keeping the members in the order the file writes them (a
// repeated key keeps its first place and its later value).
std::optional<util::OrderedJson> parse_ordered_json_document(std::string_view text);
std::optional<util::OrderedJson> read_ordered_json_file(const std::filesystem::path& path);

// Writes `text` to `path` through a unique temporary file in the same
// folder (owner-only, fsync, rename over `path`), so that a reader sees the
// old document or the new one, never a part. Throws pmf::util::Error.
void write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace pmf::bridge
