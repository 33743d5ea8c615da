/*
 * Builds small PNG images in memory and feeds them to the icon decoder. encode_png turns raw
 * pixels into filtered rows, compresses them with zlib and wraps the result in chunks through
 * chunk and put32; a round trip must give back the same bytes. Damaged variants of such an image
 * must be refused with an error. The last two tests turn to the icon built into the program and to
 * the loader, which logs a warning and gives none when the bytes cannot be read.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "config/embedded_assets.hpp"
#include "config/png_decode.hpp"
#include "log_capture.hpp"
#include "util/error.hpp"

namespace {

using pmf::config::decode_png_rgba;
using Bytes = std::vector<unsigned char>;

// PNG stores integers with the highest byte first, so 13 goes out as 00 00 00 0D.
void put32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(v >> s));
}

// The length counts the data alone, while the CRC covers type and data together, which is why both
// are joined in body first. The type must have at least four characters.
void chunk(Bytes& out, const char* type, const Bytes& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// Picks the neighbour nearest to a + b - c. The tests with <= settle ties in the order left,
// above, upper left, and the reader must use the same order. With a=10, b=20, c=15, p is 15, the
// distances are 5, 5 and 0, and c wins.
int paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

// Encodes RGBA rows, row y with filter type y % 5, so the reader meets all five.
Bytes encode_png(std::uint32_t w, std::uint32_t h, const Bytes& rgba, int colour_type = 6) {
  // Rows have four bytes per pixel whatever colour_type says; the argument changes the header byte
  // alone.
  const std::size_t stride = w * 4;
  Bytes raw;
  for (std::uint32_t y = 0; y < h; ++y) {
    const int f = static_cast<int>(y % 5);
    raw.push_back(static_cast<unsigned char>(f));
    for (std::size_t x = 0; x < stride; ++x) {
      const int cur = rgba[y * stride + x];
      // Neighbours outside the image count as 0, in the first pixel of a row as well as in the
      // first row.
      const int a = x >= 4 ? rgba[y * stride + x - 4] : 0;
      const int b = y ? rgba[(y - 1) * stride + x] : 0;
      const int c = (y && x >= 4) ? rgba[(y - 1) * stride + x - 4] : 0;
      const int pred = f == 0 ? 0 : f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : paeth(a, b, c);
      // The difference wraps modulo 256: 3 - 5 is stored as 254, and the reader's 254 + 5 wraps
      // back to 3.
      raw.push_back(static_cast<unsigned char>(cur - pred));
    }
  }
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  Bytes z(zlen);
  // compress lowers zlen from the upper bound to the real size, so the resize has to come after
  // it.
  compress(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()));
  z.resize(zlen);

  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, static_cast<unsigned char>(colour_type), 0, 0, 0});
  chunk(png, "IHDR", ihdr);
  // An ancillary chunk between header and image data, which the reader has to step over.
  chunk(png, "tEXt", Bytes{'a', 0, 'b'});
  // Image data split over two chunks.
  chunk(png, "IDAT", Bytes(z.begin(), z.begin() + z.size() / 2));
  chunk(png, "IDAT", Bytes(z.begin() + z.size() / 2, z.end()));
  chunk(png, "IEND", {});
  return png;
}

TEST(PngIcon, DecodesEveryFilterType) {
  std::mt19937 rng(11);
  // Eleven rows run through the five filters twice and start a third round with filter 0.
  const std::uint32_t w = 13, h = 11;
  Bytes rgba(w * h * 4);
  for (auto& b : rgba) b = static_cast<unsigned char>(rng());
  const auto img = decode_png_rgba(encode_png(w, h, rgba));
  EXPECT_EQ(img.width, w);
  EXPECT_EQ(img.height, h);
  EXPECT_EQ(img.rgba, rgba);
}

TEST(PngIcon, RefusesWhatItCannotRead) {
  const Bytes good = encode_png(4, 4, Bytes(64, 7));
  // Twenty bytes take away the 12-byte IEND chunk and, before it, the CRC and last four data bytes
  // of the second IDAT.
  Bytes cut(good.begin(), good.end() - 20);
  Bytes bad_crc = good;
  // The signature takes 8 bytes and IHDR's length, type and data 4 + 4 + 13, so its CRC fills
  // bytes 29 to 32 and byte 30 lies inside it.
  bad_crc[30] ^= 1;
  const Bytes rgb = encode_png(4, 4, Bytes(64, 7), 2);
  for (const Bytes& b : {Bytes{}, Bytes{1, 2, 3}, cut, bad_crc, rgb}) {
    EXPECT_THROW(decode_png_rgba(b), pmf::util::Error);
  }
  // The loop above has already shown that this input throws; here the message must also name the
  // refused colour type.
  try {
    decode_png_rgba(rgb);
  } catch (const pmf::util::Error& e) {
    EXPECT_NE(std::string(e.what()).find("colour type 2"), std::string::npos) << e.what();
  }
}

TEST(PngIcon, EmbeddedIconIsThe32PixelRgbaImage) {
  const auto img = decode_png_rgba(pmf::config::embedded_window_icon_png());
  ASSERT_EQ(img.width, 32u);
  ASSERT_EQ(img.height, 32u);
  ASSERT_EQ(img.rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(img.rgba[3], 0);  // rounded corner: transparent
  // Row 16, column 16 gives byte offset 2112, and the alpha value sits three bytes further on.
  const std::size_t centre = (16 * 32 + 16) * 4;
  EXPECT_EQ(img.rgba[centre + 3], 255);
}

TEST(PngIcon, UnreadableIconLogsTheWarningOnceAndGivesNone) {
  pmf::config::test::LogCapture log;
  const Bytes broken = {0x89, 'P', 'N', 'G'};
  EXPECT_FALSE(pmf::config::load_default_window_icon(broken));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].first, pmf::config::test::LogLevel::warn);
  EXPECT_EQ(log.lines()[0].second,
            "failed to load the default window icon from the application icon resource: not a PNG file");
}

}  // namespace
