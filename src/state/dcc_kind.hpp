#pragma once
// The five known 3D programs, the tokens each peer names them by and the
// built-in support windows of the farm's plug-in.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace pmf::state {

enum class DccKind { max3ds, maya, blender, cinema4d, houdini };

inline constexpr std::array<DccKind, 5> kAllDccKinds = {DccKind::max3ds, DccKind::maya, DccKind::blender,
                                                        DccKind::cinema4d, DccKind::houdini};

// The kind's own token, as stored, sent to the page and named in plug-in
// markers, the install ledger and package names: "3dsmax", "maya",
// "blender", "cinema4d", "houdini".
std::string_view kind_token(DccKind kind);
// Byte-exact match of a kind_token.
std::optional<DccKind> dcc_from_token(std::string_view token);
// The farm's create endpoints and the render queue's rows: "3dsmax", "maya",
// "blend", "c4d", "houdini".
std::string_view farm_token(DccKind kind);
// The plug-in registry's name: "3dsmax", "maya", "blender", "c4d", "houdini".
std::string_view registry_key(DccKind kind);
// "3ds Max", "Maya", "Blender", "Cinema 4D", "Houdini".
std::string_view dcc_display_name(DccKind kind);

// Four leading ASCII digits, whatever follows ("2024.1 Update" reads 2024).
std::optional<std::uint32_t> parse_dcc_year(std::string_view text);
// Leading digits of the first and second "."-separated parts.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_major_minor(std::string_view text);

// True when the text reads as a version of that kind inside its window.
bool parse_dcc_version(DccKind kind, std::string_view text);

// One kind's window as the page shows it ("2023", "4.2", ...).
struct SupportWindow {
  std::string_view floor;
  std::string_view ceiling;
  std::string_view floor_owner;  // "farm" or "plugin"
};
SupportWindow support_window(DccKind kind);

}  // namespace pmf::state
