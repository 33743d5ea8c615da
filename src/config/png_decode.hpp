#pragma once
// A small PNG reader for our own icons: 8-bit RGBA, not interlaced. Anything
// else is refused with a pmf::util::Error naming what is wrong.
#include <cstdint>
#include <span>
#include <vector>

namespace pmf::config {

// Rows top first, 4 bytes a pixel: red, green, blue, alpha.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<unsigned char> rgba;
};

RgbaImage decode_png_rgba(std::span<const unsigned char> png);

}  // namespace pmf::config
