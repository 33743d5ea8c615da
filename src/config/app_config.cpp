/*
 * Builds in code the configuration that the desktop shell starts from. generate_app_config gathers
 * it: app_config collects the window, the security policy and the updater settings from their own
 * builders, then the package identity and the decoded window icon are set beside it. The builders
 * share no mutable state, so their order is free. A version text that does not parse throws out of
 * generate_app_config, while an icon that cannot be decoded only leaves its field empty. api_base
 * stands apart and reads the environment on each call.
 */
#include "config/app_config.hpp"

#include <charconv>
#include <cstdlib>

#include "config/embedded_assets.hpp"
#include "log/log.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace pmf::config {
namespace {

// base64 of updater_pubkey.txt (the minisign public key; its secret half is
// kept off the repository).
constexpr const char* kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTA2QkVBNDBEODE4NUMyQQpSV1FxWEJqWVFPcH"
    "JvRTM4d1dlSzhuNTZtbjhnL2lHRVZxLzdvZUJtV25jUUh2cWlxRVNsS0RWUAo=";

// Joins pieces with one allocation (and keeps g++ 12's bogus -Warray-bounds
// on literal concatenation quiet).
std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out.append(p);
  return out;
}

// Accepts exactly three unsigned decimal numbers parted by dots: "0.1.50" gives 0, 1 and 50. "0.1"
// fails for want of a second dot, "1.2.3-beta" fails on the text left over, and a number beyond 64
// bits fails in from_chars.
SemVer parse_semver(std::string_view v) {
  SemVer out;
  std::uint64_t* parts[] = {&out.major, &out.minor, &out.patch};
  const char* p = v.data();
  const char* end = v.data() + v.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc() || next == p) throw util::Error("bad version text: " + std::string(v));
    p = next;
    if (i < 2) {
      // The end test has to come first, since a view has no terminator that *p could read.
      if (p == end || *p != '.') throw util::Error("bad version text: " + std::string(v));
      ++p;
    }
  }
  if (p != end) throw util::Error("bad version text: " + std::string(v));
  return out;
}

}  // namespace

// The pieces are joined without separators, so the spaces and semicolons inside the literals
// matter. Keep a script-src directive here: complete_csp extends it by name, and would otherwise
// add a new one without 'self'.
std::string content_security_policy() {
  return concat({"default-src 'self'; script-src 'self'; connect-src 'self' ipc: http://ipc.localhost ", "https://*.",
                 PMF_WEB_DOMAIN, " https://*.s3-accelerate.amazonaws.com https://*.s3.ap-southeast-1.amazonaws.com; ",
                 "img-src 'self' data: asset: https://asset.localhost"});
}

UpdaterSettings updater_settings() {
  UpdaterSettings u;
  // The double-brace parts are placeholders and are copied as they stand. The host is the build's
  // default, so PMF_API_HOST, which api_base obeys, does not redirect this endpoint.
  u.endpoints.push_back(concat({"https://", PMF_API_HOST_DEFAULT, "/api/v2",
                                "/updates/{{target}}/{{arch}}?current_version={{current_version}}"}));
  u.pubkey = kUpdaterPubkey;
  u.windows_install_mode = "passive";
  return u;
}

// Fields not set here keep the struct's defaults, so the window has no maximum size and no fixed
// position.
WindowSettings main_window_settings() {
  WindowSettings w;
  w.label = kMainWindowLabel;
  w.url = "index.html";
  w.title = kProductName;
  w.width = 1280;
  w.height = 820;
  w.min_width = 880;
  w.min_height = 560;
  w.create = true;
  w.visible = false;      // the setup shows it unless the start is hidden
  w.decorations = false;  // the page draws its own title bar
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.focus = w.focusable = true;
  w.shadow = true;
  w.drag_drop_enabled = true;
  w.allow_link_preview = true;
  w.general_autofill = true;
  return w;
}

PackageIdentity package_identity() {
  PackageIdentity p;
  p.name = kProductName;
  p.version = PMF_VERSION;
  // Parsed from the stored text, so the numbers and the string cannot disagree.
  p.semver = parse_semver(p.version);
  p.authors = "Plover Mantic Farm";
  p.description = "Plover Mantic Farm desktop client (V2)";
  p.package_name = "pmf-desktop";
  return p;
}

AppConfig app_config() {
  AppConfig c;
  c.product_name = kProductName;
  c.version = PMF_VERSION;
  c.identifier = kIdentifier;
  c.windows.push_back(main_window_settings());
  c.security.csp = content_security_policy();
  c.dev_url = "http://localhost:1420/";
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.updater = updater_settings();
  return c;
}

nlohmann::json plugin_settings(const AppConfig& config) {
  // A brace list made only of pairs that start with a string becomes a JSON object, while the
  // endpoints vector becomes an array.
  const util::Json updater = {{"endpoints", config.updater.endpoints},
                              {"pubkey", config.updater.pubkey},
                              {"windows", {{"installMode", config.updater.windows_install_mode}}}};
  return util::Json{{"updater", updater}};
}

std::optional<RgbaImage> load_default_window_icon(std::span<const unsigned char> png) {
  try {
    return decode_png_rgba(png);
  } catch (const std::exception& e) {
    log::warn("pmf_desktop_lib::config", "failed to load the default window icon from the application icon resource: " +
                                             util::error_chain_text(e));
    return std::nullopt;
  }
}

GeneratedContext generate_app_config(AssetTable assets) {
  GeneratedContext ctx;
  ctx.config = app_config();
  // Copies only views of the table; the constant data behind them must outlive the context.
  ctx.assets = assets;
  ctx.default_window_icon = load_default_window_icon(embedded_window_icon_png());
  ctx.package = package_identity();
  return ctx;
}

std::string api_base() {
  const char* host = std::getenv("PMF_API_HOST");
  // A variable that is set but empty counts as unset. Any other value is used unchanged, so it
  // must not carry a scheme.
  const std::string_view h = (host && *host) ? host : PMF_API_HOST_DEFAULT;
  return concat({"https://", h, "/api/v2"});
}

}  // namespace pmf::config
