// What the start function hands the desktop shell from the configuration.
#include <gtest/gtest.h>

#include "app/page_origin.hpp"
#include "config/app_config.hpp"
#include "config/embedded_assets.hpp"
#include "config/png_decode.hpp"

TEST(DesktopOptions, CarryTheDefaultWindowIconAndTheMainWindow) {
  const auto generated = pmf::config::generate_app_config(pmf::config::embedded_asset_table());
  const auto o = pmf::app::desktop_options(generated, {"pmf-desktop", "--hidden"});
  ASSERT_TRUE(o.window_icon) << "the embedded icon did not reach the shell";
  // The expected pixels are decoded from the same embedded PNG, so a redrawn icon needs no change
  // here as long as it stays 32 by 32.
  const auto png = pmf::config::decode_png_rgba(pmf::config::embedded_window_icon_png());
  EXPECT_EQ(o.window_icon->width, 32);
  EXPECT_EQ(o.window_icon->height, 32);
  EXPECT_EQ(o.window_icon->pixels, std::vector<std::uint8_t>(png.rgba.begin(), png.rgba.end()));
  // The program name stays in the list as its first element.
  EXPECT_EQ(o.launch_args, (std::vector<std::string>{"pmf-desktop", "--hidden"}));
  ASSERT_EQ(o.windows.size(), 1u);
  EXPECT_EQ(o.windows[0].label, "main");
  EXPECT_FALSE(o.windows[0].visible);
  EXPECT_FALSE(o.windows[0].decorations);

  // Without an icon the shell keeps the system's.
  auto bare = generated;
  // Only the icon is taken out of the copy, so a window_icon that is still set would have to come
  // from somewhere other than the configuration.
  bare.default_window_icon.reset();
  EXPECT_FALSE(pmf::app::desktop_options(bare, {}).window_icon);
}
