#pragma once
// What every shell needs of the generated configuration: the windows to
// build and the page's origin served from the embedded asset table with the
// completed content-security policy.
#include "config/app_config.hpp"
#include "platform/desktop.hpp"

namespace pmf::app {

// The shell's window description of one window table entry.
platform::WindowConfig window_config(const config::WindowSettings& settings);

// Requests of the page's origin answered from the table (fallback chain
// included); HTML pages carry `policy` completed with the table's hashes.
// The table is constant data: the source may be called from any thread.
platform::PageAssetSource page_asset_source(const config::AssetTable& table, std::string policy);

// The options of the application's desktop: identifier, product name, the
// "--hidden" launch argument of start at log-on, the windows created at
// start, the launch and the page's origin.
platform::DesktopOptions desktop_options(const config::GeneratedContext& context, std::vector<std::string> launch_args);

}  // namespace pmf::app
