#pragma once
// Version texts of detected installations: the version found in a name,
// the managed version key of a row, and the order of renderer versions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dcc/kind.hpp"

namespace pmf::dcc {

// The version inside a text ("Maya 2024 Update 1" gives "2024",
// "houdini 20.0.547" gives "20.0.547"); none without any digit.
std::optional<std::string> extract_version(std::string_view text);

// The first two dotted parts joined by "." ("20.5.332" gives "20.5"), or the
// whole text when it has no ".".
std::string version_major_minor(std::string_view version);

// The managed key of a raw version: trimmed, then the part before the first
// "." (3ds Max, Maya, Cinema 4D) or version_major_minor (Blender, Houdini).
std::string normalize_dcc_version(DccKind kind, std::string_view raw);

// Parts split at ".", blank and "-", each read whole as an unsigned number
// (0 when empty, not all digits or too large); compared part by part, a
// prefix being the smaller.
std::vector<std::uint64_t> version_key(std::string_view version);

}  // namespace pmf::dcc
