/*
 * Decodes 8-bit, non-interlaced RGBA PNG data into tightly packed rows, top row first.
 * decode_png_rgba walks the chunks and checks their checksums, joins the image data, has
 * inflate_exact unpack it to the size the header implies, and then undoes each row's filter.
 * Malformed or unsupported input throws util::Error, so no partial image is returned.
 */
#include "config/png_decode.hpp"

#include <zlib.h>

#include <cstring>
#include <string>

#include "util/error.hpp"

namespace pmf::config {
namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Bounds the unpacked data to (8192 * 4 + 1) * 8192 = 268,443,648 bytes, which fits zlib's 32-bit
// counters.
constexpr std::uint32_t kMaxSide = 8192;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Picks the neighbour closest to a + b - c; ties prefer a, then b, as the format requires. With
// a=10, b=20, c=12 the estimate is 18, the distances are 8, 2 and 6, and b wins.
int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

std::vector<unsigned char> inflate_exact(const std::vector<unsigned char>& in, std::size_t size) {
  std::vector<unsigned char> out(size);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw util::Error("inflateInit failed");
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int r = inflate(&z, Z_FINISH);
  const std::size_t produced = out.size() - z.avail_out;
  // Runs before the check, so the zlib state is freed on failure too.
  inflateEnd(&z);
  if (r != Z_STREAM_END || produced != size) throw util::Error("PNG image data is corrupt or has the wrong size");
  return out;
}

}  // namespace

RgbaImage decode_png_rgba(std::span<const unsigned char> png) {
  if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0) throw util::Error("not a PNG file");
  RgbaImage img;
  std::vector<unsigned char> idat;
  bool have_header = false, have_end = false;
  std::size_t pos = 8;
  while (!have_end) {
    // A chunk has 12 bytes besides its data: length, type and checksum, 4 each. pos never passes
    // the end, so the subtraction cannot wrap.
    if (png.size() - pos < 12) throw util::Error("PNG file is cut short");
    const std::uint32_t len = be32(png.data() + pos);
    if (len > png.size() - pos - 12) throw util::Error("PNG file is cut short");
    const unsigned char* type = png.data() + pos + 4;
    const unsigned char* data = type + 4;
    // The checksum covers the type and the data but not the length field.
    const uLong crc = crc32(crc32(0, nullptr, 0), type, len + 4);
    if (crc != be32(data + len)) throw util::Error("PNG chunk checksum mismatch");
    const std::string name(reinterpret_cast<const char*>(type), 4);
    if (name == "IHDR") {
      if (len != 13) throw util::Error("PNG header has the wrong length");
      img.width = be32(data);
      img.height = be32(data + 4);
      const int depth = data[8], colour = data[9], interlace = data[12];
      if (depth != 8 || colour != 6 || data[10] != 0 || data[11] != 0 || interlace != 0) {
        throw util::Error("unsupported PNG format (bit depth " + std::to_string(depth) + ", colour type " +
                          std::to_string(colour) + ", interlace " + std::to_string(interlace) +
                          "); need 8-bit RGBA, not interlaced");
      }
      if (img.width == 0 || img.height == 0 || img.width > kMaxSide || img.height > kMaxSide) {
        throw util::Error("PNG image size out of range");
      }
      have_header = true;
    } else if (name == "IDAT") {
      if (!have_header) throw util::Error("PNG image data before its header");
      // One zlib stream may be split over several chunks, so the pieces are joined before
      // unpacking.
      idat.insert(idat.end(), data, data + len);
    } else if (name == "IEND") {
      have_end = true;
    }
    pos += std::size_t{len} + 12;
  }
  if (!have_header || idat.empty()) throw util::Error("PNG file has no image data");

  // Each packed row has one filter byte in front: a 32x32 image has a stride of 128 and unpacks to
  // 129 * 32 = 4128 bytes.
  const std::size_t stride = std::size_t{img.width} * 4;
  const std::vector<unsigned char> raw = inflate_exact(idat, (stride + 1) * img.height);
  img.rgba.resize(stride * img.height);
  for (std::uint32_t y = 0; y < img.height; ++y) {
    const unsigned char* src = raw.data() + y * (stride + 1);
    unsigned char* row = img.rgba.data() + y * stride;
    // Filters refer to decoded bytes, so this points into the output and rows must run from the
    // top. Neighbours outside the image count as 0.
    const unsigned char* up = y ? row - stride : nullptr;
    const int filter = src[0];
    ++src;
    for (std::size_t x = 0; x < stride; ++x) {
      const int a = x >= 4 ? row[x - 4] : 0;
      const int b = up ? up[x] : 0;
      const int c = (up && x >= 4) ? up[x - 4] : 0;
      int pred = 0;
      switch (filter) {
        case 0:
          pred = 0;
          break;
        case 1:
          pred = a;
          break;
        case 2:
          pred = b;
          break;
        case 3:
          pred = (a + b) / 2;
          break;
        case 4:
          pred = paeth(a, b, c);
          break;
        default:
          throw util::Error("PNG row has an unknown filter type " + std::to_string(filter));
      }
      // The sum wraps modulo 256 by design: 250 + 10 gives 4.
      row[x] = static_cast<unsigned char>(src[x] + pred);
    }
  }
  return img;
}

}  // namespace pmf::config
