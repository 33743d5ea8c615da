/*
 * Translates the generated configuration into the structures that the desktop shell takes.
 * desktop_options gathers them: it converts the window entries to be created at start and attaches
 * a callback that answers the page's requests from the asset table, with no value for a request
 * the table cannot serve.
 */
#include "app/page_origin.hpp"

#include <cmath>

#include "config/asset_table.hpp"

namespace pmf::app {

platform::WindowConfig window_config(const config::WindowSettings& s) {
  platform::WindowConfig w;
  w.label = s.label;
  w.title = s.title;
  w.url = s.url;
  // Sizes are rounded to the nearest whole number, halves away from zero: 800.5 becomes 801.
  w.width = static_cast<int>(std::lround(s.width));
  w.height = static_cast<int>(std::lround(s.height));
  // A minimum that is not configured is passed on as 0.
  w.min_width = s.min_width ? static_cast<int>(std::lround(*s.min_width)) : 0;
  w.min_height = s.min_height ? static_cast<int>(std::lround(*s.min_height)) : 0;
  w.resizable = s.resizable;
  w.decorations = s.decorations;
  w.visible = s.visible;
  w.center = s.center;
  return w;
}

platform::PageAssetSource page_asset_source(const config::AssetTable& table, std::string policy) {
  // Table and policy are captured by value, because the shell calls this after the function has
  // returned.
  return [table, policy = std::move(policy)](std::string_view path) -> std::optional<platform::PageResource> {
    // The shell injects no scripts of its own: no nonces to add.
    auto served = config::serve_request(table, path, policy, {});
    if (!served) return std::nullopt;
    return platform::PageResource{std::move(served->asset.bytes), std::string(served->mime_type),
                                  std::move(served->csp)};
  };
}

platform::DesktopOptions desktop_options(const config::GeneratedContext& context,
                                         std::vector<std::string> launch_args) {
  platform::DesktopOptions o;
  o.identifier = context.config.identifier;
  o.product_name = context.config.product_name;
  o.autostart_args = {"--hidden"};
  for (const auto& w : context.config.windows) {
    // Entries not marked for creation are left out of the start windows.
    if (w.create) o.windows.push_back(window_config(w));
  }
  o.launch_args = std::move(launch_args);
  o.assets = page_asset_source(context.assets, context.config.security.csp);
  if (const auto& icon = context.default_window_icon) {
    o.window_icon = platform::RgbaImage{static_cast<int>(icon->width), static_cast<int>(icon->height),
                                        std::vector<std::uint8_t>(icon->rgba.begin(), icon->rgba.end())};
  }
  return o;
}

}  // namespace pmf::app
