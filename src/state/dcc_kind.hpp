#pragma once
// The five known 3D programs, their wire tokens and the built-in support
// windows of the farm's plug-in.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace pmf::state {

enum class DccKind { max3ds, maya, blender, cinema4d, houdini };

// Byte-exact match of "3dsmax", "maya", "blender", "cinema4d", "houdini".
std::optional<DccKind> dcc_from_token(std::string_view token);
std::string_view dcc_token(DccKind kind);

// Four leading ASCII digits, whatever follows ("2024.1 Update" reads 2024).
std::optional<std::uint32_t> parse_dcc_year(std::string_view text);
// Leading digits of the first and second "."-separated parts.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_major_minor(std::string_view text);

// True when the text reads as a version of that kind inside its window.
bool parse_dcc_version(DccKind kind, std::string_view text);

}  // namespace pmf::state
