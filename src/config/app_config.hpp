#pragma once
// The generated application configuration: everything fixed at build time that
// the desktop shell needs before the first window exists. Built once, on the
// start function's configuration thread, then read-only.
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/asset_table.hpp"
#include "config/png_decode.hpp"

namespace pmf::config {

inline constexpr const char* kProductName = "Plover Mantic";
inline constexpr const char* kIdentifier = "com.plovermanticfarm.desktop";
inline constexpr const char* kMainWindowLabel = "main";

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
};

struct PackageIdentity {
  std::string name;     // "Plover Mantic"
  std::string version;  // "0.1.50"
  SemVer semver;
  std::string authors;
  std::string description;
  std::string package_name;  // "pmf-desktop"
};

enum class TitleBarStyle { visible };

// One window of the window table. Sizes are logical pixels.
struct WindowSettings {
  std::string label;
  std::string url;  // page served from the asset table
  std::string title;
  double width = 0, height = 0;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool create = false;   // created when the event loop is ready
  bool visible = false;  // shown at creation
  bool decorations = false;
  bool resizable = false, maximizable = false, minimizable = false, closable = false;
  bool focus = false, focusable = false;
  bool shadow = false;
  bool drag_drop_enabled = false;
  bool transparent = false, fullscreen = false, maximized = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false, content_protected = false;
  bool incognito = false, zoom_hotkeys_enabled = false, browser_extensions_enabled = false;
  bool javascript_disabled = false;
  bool use_https_scheme = false;
  bool allow_link_preview = false, general_autofill = false;
  std::optional<std::string> theme;  // none: follows the system
  TitleBarStyle title_bar_style = TitleBarStyle::visible;
  std::optional<bool> devtools, background_throttling, prevent_overflow;
  std::optional<std::string> background_color;
  std::optional<std::string> user_agent, proxy_url, additional_browser_args, data_directory, window_classname, parent;
};

struct SecuritySettings {
  std::string csp;
  std::optional<std::string> dev_csp;  // none: the same policy everywhere
  bool csp_completion = true;          // add hashes and nonces when serving HTML
  bool freeze_prototype = false;
  bool isolation = false;
  bool asset_protocol_enabled = false;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;                // base64 of the minisign public-key text
  std::string windows_install_mode;  // "passive"
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  bool with_global_script_object = false;
  std::string dev_url;        // development page server
  std::string frontend_dist;  // built page folder, relative to the configuration
  std::vector<std::string> bundle_icons;
  UpdaterSettings updater;  // the one plug-in with settings
};

// The compiled page permission tables; built by the page permission set.
struct PagePermissionTables;

struct GeneratedContext {
  AppConfig config;
  AssetTable assets;
  std::optional<RgbaImage> default_window_icon;
  PackageIdentity package;
  // Slot for the page permission tables; null until that set is built here.
  std::shared_ptr<const PagePermissionTables> page_permissions;
};

std::string content_security_policy();
UpdaterSettings updater_settings();
WindowSettings main_window_settings();
PackageIdentity package_identity();
AppConfig app_config();

// {"updater": {"endpoints": [...], "pubkey": "...", "windows": {"installMode": "passive"}}}
nlohmann::json plugin_settings(const AppConfig& config);

// The default window icon from PNG bytes; on failure logs the warning and
// answers nothing.
std::optional<RgbaImage> load_default_window_icon(std::span<const unsigned char> png);

GeneratedContext generate_app_config(AssetTable assets);

// "https://" + host + "/api/v2"; host is the build's API host unless the
// environment variable PMF_API_HOST (the local farm, host:port) is set.
std::string api_base();

}  // namespace pmf::config
