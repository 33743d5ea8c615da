#pragma once
// Defined by the generated source of the pmf_assets library (tools/embed_assets).
#include <span>
#include <string_view>

#include "config/asset_table.hpp"

namespace pmf::config {

// The page's asset table: constants only, no allocation.
AssetTable embedded_asset_table();
// Every key of the table, sorted (for checks against the built page folder).
std::span<const std::string_view> embedded_asset_keys();
// The bundle's 32x32 RGBA PNG icon (default window icon, tray).
std::span<const unsigned char> embedded_window_icon_png();

}  // namespace pmf::config
