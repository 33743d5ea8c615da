/*
 * Builds zip archives byte by byte in memory, together with the contents and name fields that go
 * into them. Each entry's local header and body go straight to the output while its directory
 * record collects in a second string, which is appended after the last entry and closed by the end
 * record. Both headers of an entry are filled from the same computed values, so they agree even
 * when the checksum is spoiled on request. Failures of zlib surface as exceptions; no state
 * outlives a call.
 */
#include "zip_writer.hpp"

#include <zlib.h>

#include <stdexcept>

#include "crypto.hpp"

namespace farm_emu {
namespace {

// Zip numbers are little-endian, so the low byte goes first: 0x0800 is written as 00 08. Bits
// above the sixteenth are dropped.
void put16(std::string& s, unsigned v) {
  s.push_back(char(v & 0xff));
  s.push_back(char((v >> 8) & 0xff));
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// The negative window bits make zlib emit a bare deflate stream without its own header and
// trailer, the form a zip entry holds.
std::string raw_deflate(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // Sized to zlib's worst case so that one Z_FINISH call can complete the stream; any result but
  // Z_STREAM_END throws.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  return out;
}

}  // namespace

std::string write_zip(const std::vector<ZipEntrySpec>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    // XOR with a nonzero constant guarantees a checksum that differs from the real one.
    const std::uint32_t crc = crc32_of(e.data) ^ (e.bad_crc ? 0x5a5a5a5au : 0u);
    const std::string body = e.deflate ? raw_deflate(e.data) : e.data;
    std::string extra;
    for (const auto& [id, data] : e.extra) {
      put16(extra, id);
      put16(extra, static_cast<unsigned>(data.size()));
      extra += data;
    }
    const unsigned method = e.deflate ? 8 : 0;
    // Taken before the local header is appended, because the directory record must point at that
    // header's first byte; the first entry gets 0.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    const unsigned flags = e.utf8_flag ? 0x0800 : 0;
    put16(out, flags);
    put16(out, method);
    put16(out, 0);
    put16(out, 0x21);  // 1980-01-01
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(body.size()));
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    put16(out, static_cast<unsigned>(e.name.size()));
    put16(out, static_cast<unsigned>(extra.size()));
    out += e.name;
    out += extra;
    out += body;
    put32(central, 0x02014b50);
    // The high byte 3 marks a Unix host, which tells readers to look for a file mode in the upper
    // half of the external attributes. For example, mode 0100755 (0x81ED) becomes 0x81ED0000
    // below.
    put16(central, e.unix_mode ? (3u << 8) | 20u : 20u);
    put16(central, 20);
    put16(central, flags);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(body.size()));
    put32(central, static_cast<std::uint32_t>(e.data.size()));
    put16(central, static_cast<unsigned>(e.name.size()));
    put16(central, static_cast<unsigned>(extra.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    const bool folder = !e.name.empty() && e.name.back() == '/';
    put32(central, e.unix_mode ? *e.unix_mode << 16 : (folder ? 0x10u : 0x20u));
    put32(central, offset);
    central += e.name;
    central += extra;
  }
  // Must be read before the directory is appended. With no entries it is 0 and the archive is just
  // the 22-byte end record.
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<unsigned>(entries.size()));
  put16(out, static_cast<unsigned>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<ZipEntrySpec> entries;
  for (const auto& [name, data] : files) entries.push_back({name, data, false, 0100755u, {}, false, false});
  return write_zip(entries);
}

// The checksum covers the name as stored in the header, so a reader can ignore the Unicode name
// once the two no longer match. Pass the same bytes as the entry's name.
std::pair<std::uint16_t, std::string> unicode_path_field(const std::string& stored, const std::string& unicode) {
  std::string data(1, '\1');
  put32(data, crc32_of(stored));
  data += unicode;
  return {0x7075, data};
}

std::string generated_bytes(std::uint64_t size, bool text, std::uint64_t seed) {
  static const char* const kWords[] = {"render ", "frame ",   "scene ", "plugin ", "maya ",  "shader ", "light ",
                                       "camera ", "texture ", "node\n", "farm ",   "queue ", "mesh ",   "bake "};
  // The generator would stay at zero forever from a zero state; adding 1 makes seed 0 start at 1.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    if (text) {
      out += kWords[next() % (sizeof kWords / sizeof *kWords)];
    } else {
      const std::uint64_t v = next();
      out.append(reinterpret_cast<const char*>(&v), 8);
    }
  }
  // Cuts the overshoot of the last piece: 10 binary bytes are produced as 16, then trimmed.
  out.resize(size);
  return out;
}

}  // namespace farm_emu
